"""Speech-model downloads in the real application, against the HTTPS stand-in through ZUVO_TEST_ENDPOINTS."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes"))
from zuvo_harness import XSession, ZuvoApp, wait_until, zuvo_binary  # noqa: E402
from download_server import DownloadServer  # noqa: E402

CATALOGUE = os.path.join(HERE, "..", "..", "..", "src", "models", "models.json")
GOOD, WRONG, SLOW = "stt-stream-zipformer-en-20m", "stt-final-whisper-tiny-en", "stt-final-whisper-base-en"


def make_archive(path, files):
    with tarfile.open(path, "w:bz2") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class DownloadsInTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run last first, and also when a later step here fails.
        cls.dir = tempfile.mkdtemp(prefix="zuvo-dl-app-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        good = os.path.join(cls.dir, "good.tar.bz2")
        digest = make_archive(good, {"model/tokens.txt": b"a 0\n", "model/encoder.onnx": os.urandom(300_000)})
        slow = os.path.join(cls.dir, "slow.tar.bz2")
        slow_digest = make_archive(slow, {"model/encoder.onnx": os.urandom(2_000_000)})
        cls.server = DownloadServer({
            "/good.tar.bz2": {"file": good},
            "/wrong.tar.bz2": {"file": good},
            "/slow.tar.bz2": {"file": slow, "answers": [{"chunkDelayMs": 200}]},
        })
        cls.addClassCleanup(cls.server.close)
        with open(CATALOGUE) as f:
            doc = json.load(f)
        for m in doc["models"]:
            if m["id"] == GOOD:
                m["url"], m["sha256"] = "https://downloads.zuvo.test/good.tar.bz2", digest
            elif m["id"] == WRONG:
                m["url"], m["sha256"] = "https://downloads.zuvo.test/wrong.tar.bz2", "0" * 64
            elif m["id"] == SLOW:
                m["url"], m["sha256"] = "https://downloads.zuvo.test/slow.tar.bz2", slow_digest
        cls.catalogue = os.path.join(cls.dir, "models.json")
        with open(cls.catalogue, "w") as f:
            json.dump(doc, f)
        cls.digest = digest
        endpoints = cls.server.endpoints_file(
            cls.dir, catalogue=cls.catalogue,
            connect_to=[f"downloads.zuvo.test:443:127.0.0.1:{cls.server.https_port}"])
        cls.app = ZuvoApp(env={"ZUVO_TEST_ENDPOINTS": endpoints})
        cls.addClassCleanup(cls.app.close)

    def listen(self, label="chat"):
        self.app.page(label).execute(
            "window.__dl = []; window.__ZUVO__.listen('download:progress', (e) => window.__dl.push(JSON.stringify(e.payload)));")

    def start(self, model, label="chat"):
        self.app.page(label).execute(
            "window.__done = null; window.__ZUVO__.invoke('download_model', {id: arguments[0]})"
            ".then((v) => { window.__done = {ok: true, value: v}; }, (e) => { window.__done = {ok: false, error: e}; });",
            model)

    def finished(self, label="chat"):
        return wait_until(lambda: self.app.page(label).execute("return window.__done"), timeout=60, what="download_model")

    def installed(self, model):
        listed = self.app.invoke("list_models")
        self.assertTrue(listed["ok"], listed)
        return next(m for m in listed["value"] if m["id"] == model)["installed"]

    def test_a_replacement_catalogue_model_installs_with_its_progress_on_the_page(self):
        self.assertFalse(self.installed(GOOD))
        self.listen()
        self.start(GOOD)
        self.assertEqual(self.finished(), {"ok": True, "value": None})
        texts = wait_until(lambda: (d := self.app.page("chat").execute("return window.__dl")) and len(d) >= 2 and d,
                           what="progress events")
        seen = [json.loads(e) for e in texts]
        size = os.path.getsize(os.path.join(self.dir, "good.tar.bz2"))
        self.assertEqual(list(seen[0]), ["id", "received", "total"])
        self.assertEqual(seen[-2], {"id": GOOD, "received": size, "total": size})
        self.assertEqual(list(seen[-1]), ["id", "received", "total", "phase"])
        self.assertEqual(seen[-1], {"id": GOOD, "received": 0, "total": None, "phase": "unpacking"})
        received = [e["received"] for e in seen[:-1]]
        self.assertEqual(received, sorted(received))
        self.assertTrue(self.installed(GOOD))
        self.assertTrue(os.path.exists(os.path.join(self.app.data, "models", GOOD, ".complete")))

    def test_a_digest_mismatch_is_told_with_its_text(self):
        answer = self.app.invoke("download_model", {"id": WRONG})
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith(
            "The downloaded file is corrupted (expected checksum " + "0" * 64 + ", got "), answer)
        self.assertFalse(self.installed(WRONG))

    def test_a_cancel_from_the_page(self):
        self.start(SLOW)
        part = os.path.join(self.app.data, "models", "downloads", "slow.tar.bz2.part")
        wait_until(lambda: os.path.exists(part) and os.path.getsize(part) > 0, what="the download to begin")
        self.assertEqual(self.app.invoke("cancel_download", {"id": SLOW}, label="mascot"), {"ok": True, "value": None})
        self.assertEqual(self.finished(), {"ok": False, "error": "The download was cancelled."})
        self.assertTrue(os.path.exists(part))
        self.assertFalse(self.installed(SLOW))


class SeamNeedsAutomation(unittest.TestCase):
    def test_the_seam_is_read_only_with_automation(self):
        x = XSession()
        try:
            folder = tempfile.mkdtemp(prefix="zuvo-seam-")
            bad = os.path.join(folder, "endpoints.json")
            with open(bad, "w") as f:
                f.write('{"not_a_member": 1}')
            env = x.env()
            env.update({"HOME": folder, "ZUVO_DATA_DIR": os.path.join(folder, "data"), "XDG_RUNTIME_DIR": folder,
                        "ZUVO_TEST_ENDPOINTS": bad, "NO_AT_BRIDGE": "1"})
            env.pop("ZUVO_AUTOMATION", None)
            os.chmod(folder, 0o700)
            quiet = subprocess.Popen([zuvo_binary()], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            time.sleep(3)
            self.assertIsNone(quiet.poll(), "without ZUVO_AUTOMATION the seam file is never read")
            quiet.terminate()
            out = quiet.communicate(timeout=30)[0]
            self.assertNotIn("test endpoints", out)

            env["ZUVO_AUTOMATION"] = "1"
            loud = subprocess.run([zuvo_binary()], env=env, capture_output=True, text=True, timeout=60)
            self.assertNotEqual(loud.returncode, 0)
            self.assertIn(f"test endpoints from {bad} replace the outside addresses", loud.stdout + loud.stderr)
            self.assertIn("unknown member `not_a_member`", loud.stdout + loud.stderr)
        finally:
            x.close()


if __name__ == "__main__":
    unittest.main()
