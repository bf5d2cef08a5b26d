"""The model pull and the model server installer as the pages reach them in the real application."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes"))
from zuvo_harness import ZuvoApp, wait_until  # noqa: E402
from download_server import DownloadServer  # noqa: E402

FAKE_OLLAMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes", "fake_ollama.js")

# Collects every ollama:pull payload as JSON text (member order kept).
LISTEN = """
window.__pulls = [];
window.__ZUVO__.listen('ollama:pull', (e) => window.__pulls.push(JSON.stringify(e.payload)));
"""

PULL_SCRIPT = {"pull": {
    "qwen3:4b": [{"status": "pulling manifest"},
                 {"status": "pulling 3f2a", "digest": "sha256:3f2a", "total": 2000, "completed": 0},
                 {"status": "pulling 3f2a", "digest": "sha256:3f2a", "total": 2000, "completed": 2000},
                 {"status": "success"}],
    "held:1": {"chunks": [{"line": {"status": "pulling manifest"}}, {"pauseMs": 60000}]},
}}


class FakeOllamaOnTheFixedPort:
    """The stand-in model server on 127.0.0.1:11434 (the test holds the ollama_port lock)."""

    def __init__(self, script):
        self.dir = tempfile.mkdtemp(prefix="zuvo-fake-ollama-")
        path = os.path.join(self.dir, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        env = dict(os.environ, OLLAMA_HOST="127.0.0.1:11434", FAKE_OLLAMA_SCRIPT=path)
        self.proc = subprocess.Popen(["node", FAKE_OLLAMA, "serve"], env=env, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening"):
            raise RuntimeError(f"the stand-in did not start: {line!r}")

    def close(self):
        self.proc.kill()
        self.proc.wait()


class PullInTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeOllamaOnTheFixedPort(PULL_SCRIPT)
        try:
            cls.app = ZuvoApp()
        except Exception:
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.server.close()

    def pulls(self, label):
        return self.app.page(label).execute("return window.__pulls")

    def test_payloads_reach_every_page_in_order_and_a_running_tag_is_refused_then_cancelled(self):
        app = self.app
        for label in ("mascot", "chat"):
            app.page(label).execute(LISTEN)
        self.assertEqual(app.invoke("ollama_pull", {"tag": "qwen3:4b"}, label="chat"), {"ok": True, "value": None})
        expected = ['{"status":"pulling manifest","completed":null,"total":null}',
                    '{"status":"pulling 3f2a","completed":0,"total":2000}',
                    '{"status":"pulling 3f2a","completed":2000,"total":2000}',
                    '{"status":"success","completed":null,"total":null}']
        for label in ("mascot", "chat"):
            wait_until(lambda: len(self.pulls(label)) >= 4, what=f"four payloads in {label}")
            self.assertEqual(self.pulls(label), expected)

        chat = app.page("chat")
        chat.execute("""
            window.__held = null;
            window.__ZUVO__.invoke('ollama_pull', {tag: 'held:1'}).then(
              (v) => { window.__held = {ok: true, value: v}; }, (e) => { window.__held = {ok: false, error: String(e)}; });
        """)
        wait_until(lambda: len(self.pulls("chat")) >= 5, what="the held pull's first payload")
        self.assertEqual(app.invoke("ollama_pull", {"tag": "held:1"}, label="chat"),
                         {"ok": False, "error": "'held:1' is already downloading"})
        self.assertEqual(app.invoke("ollama_cancel_pull", {"tag": "held:1"}, label="chat"), {"ok": True, "value": None})
        held = wait_until(lambda: app.page("chat").execute("return window.__held"), timeout=10, what="the cancelled pull's answer")
        self.assertEqual(held, {"ok": False, "error": "The download was cancelled."})


# Collects every download:progress payload as JSON text.
LISTEN_PROGRESS = """
window.__progress = [];
window.__ZUVO__.listen('download:progress', (e) => window.__progress.push(JSON.stringify(e.payload)));
"""


def write_release(path):
    """A .tar.zst shaped like the server's release: bin/ollama runs the stand-in's serve."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data, mode=0o755):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
        add("./bin/ollama", f"#!/bin/sh\nFAKE_OLLAMA_SCRIPT= exec node '{FAKE_OLLAMA}' \"$@\"\n".encode())
        add("./lib/ollama/libggml-base.so.0.0.0", os.urandom(600_000))
        link = tarfile.TarInfo("./lib/ollama/libggml-base.so.0")
        link.type, link.linkname = tarfile.SYMTYPE, "libggml-base.so.0.0.0"
        tar.addfile(link)
    subprocess.run(["zstd", "-q", "-o", path], input=raw.getvalue(), check=True)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class InstallInTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zuvo-install-")
        archive = os.path.join(cls.dir, "ollama-linux-amd64.tar.zst")
        digest = write_release(archive)
        cls.downloads = DownloadServer({"/release.tar.zst": {"file": archive, "answers": [{"chunkDelayMs": 40}]}})
        endpoints = cls.downloads.endpoints_file(
            cls.dir, model_server_archive={"url": cls.downloads.url("/release.tar.zst"), "sha256": digest})
        try:
            cls.app = ZuvoApp(env={"ZUVO_TEST_ENDPOINTS": endpoints})
        except Exception:
            cls.downloads.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.downloads.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_install_reports_to_the_page_and_the_server_is_then_installed(self):
        app = self.app
        chat = app.page("chat")
        chat.execute(LISTEN_PROGRESS)
        link = os.path.join(app.home, ".local", "bin", "ollama")
        self.assertEqual(app.invoke("ollama_install", {"consent": True}, label="chat"), {"ok": True, "value": link})
        def installing_seen():
            seen = app.page("chat").execute("return window.__progress")
            return seen if seen and '"installing"' in seen[-1] else None
        events = [json.loads(t) for t in wait_until(installing_seen, what="the installing phase on the page")]
        self.assertTrue(all(e["id"] == "ollama-installer" for e in events), events)
        phases = [e["phase"] for e in events if "phase" in e]
        self.assertEqual(phases, ["unpacking", "verifying", "installing"])
        progress = [e for e in events if "phase" not in e]
        self.assertGreaterEqual(len(progress), 2, events)
        self.assertEqual(progress[-1]["received"], progress[-1]["total"])
        self.assertEqual(events[:len(progress)], progress, "every progress update comes before the phases")
        self.assertEqual(os.readlink(link), "../opt/ollama/bin/ollama")
        self.assertEqual(app.invoke("ollama_status", label="chat"),
                         {"ok": True, "value": {"state": "installed", "path": link}})
        self.assertEqual(app.invoke("ollama_install", {"consent": False}, label="chat"),
                         {"ok": False, "error": "Installing Ollama needs your permission first."})


if __name__ == "__main__":
    unittest.main()
