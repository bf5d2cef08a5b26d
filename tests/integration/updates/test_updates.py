"""Updates in the real application: the release check, the download with its progress and the
hand-over to xdg-open, against the release stand-in through the test seam for outside addresses."""

import json
import os
import subprocess
import sys
import tempfile
import shutil
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
from zuvo_harness import ZuvoApp, process_gone, wait_until  # noqa: E402
from download_server import DownloadServer  # noqa: E402

LATEST = "/repos/rudozediziviz/zuvo/releases/latest"
ASSET = "/rudozediziviz/zuvo/releases/download/v9.0.0/zuvo_9.0.0_amd64.deb"
SIZE = 2_000_000

LISTEN = """
window.__progress = [];
window.__ZUVO__.listen('update:progress', (e) => window.__progress.push(e.payload));
"""


def fake_xdg_open(folder):
    """The fake-program kit's xdg-open in `folder`/bin, answering success."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(folder, "table.json"), "w") as f:
        json.dump({"xdg-open": [{"exit": 0}]}, f)
    wrapper = os.path.join(bin_dir, "xdg-open")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec node '{os.path.join(ROOT, 'tests', 'fakes', 'fake_program.js')}' '{folder}' xdg-open \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return bin_dir


def calls(folder):
    try:
        with open(os.path.join(folder, "calls.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


class UpdatesInTheRealApplication(unittest.TestCase):
    def test_check_download_and_hand_over(self):
        digest = subprocess.run(["node", os.path.join(ROOT, "tests", "fakes", "download_server.js"), "digest", str(SIZE), "3"],
                                capture_output=True, text=True, check=True).stdout.strip()
        tmp = tempfile.mkdtemp(prefix="zuvo-updates-")
        srv = DownloadServer()
        app = None
        try:
            release = {"tag_name": "v9.0.0", "html_url": srv.https_base + "/rudozediziviz/zuvo/releases/tag/v9.0.0",
                       "body": "<img src=x onerror=alert(1)>",
                       "assets": [{"name": "zuvo_9.0.0_amd64.deb", "size": SIZE, "browser_download_url": srv.https_base + ASSET,
                                   "digest": "sha256:" + digest}]}
            srv.set_script({LATEST: {"text": json.dumps(release)},
                            ASSET: {"generate": {"size": SIZE, "seed": 3}, "answers": [{"chunkDelayMs": 20}]}})
            kit = os.path.join(tmp, "kit")
            bin_dir = fake_xdg_open(kit)
            endpoints = srv.endpoints_file(tmp, release_api_base=srv.https_base, release_site=srv.https_base)
            app = ZuvoApp(env={"ZUVO_TEST_ENDPOINTS": endpoints, "PATH": bin_dir + ":" + os.environ["PATH"]})
            app.page("mascot").execute(LISTEN)

            check = app.invoke("check_for_update")
            self.assertEqual(check, {"ok": True, "value": {
                "status": "available", "current": "0.1.1", "latest": "9.0.0", "notes": "<img src=x onerror=alert(1)>",
                "page_url": srv.https_base + "/rudozediziviz/zuvo/releases/tag/v9.0.0", "installable": True, "reason": None,
                "size_bytes": SIZE}})
            self.assertEqual(app.invoke("install_update"), {"ok": False, "error": "There is no downloaded update to install."})
            self.assertEqual(app.invoke("download_update"), {"ok": True, "value": None})
            progress = app.page("mascot").execute("return window.__progress")
            self.assertTrue(progress, "progress reached the page")
            self.assertEqual(progress[-1], {"received": SIZE, "total": SIZE})
            self.assertTrue(all(p["total"] == SIZE for p in progress))
            installer = os.path.join(app.data, "updates", "zuvo_9.0.0_amd64.deb")
            self.assertEqual(os.path.getsize(installer), SIZE)

            self.assertEqual(app.invoke("open_release_page", {"url": "https://elsewhere.test/"}),
                             {"ok": False, "error": "That is not a page of Zuvo's releases."})
            pid = app.app_pid()
            self.assertEqual(app.invoke("install_update"), {"ok": True, "value": None})
            self.assertEqual([c["args"] for c in calls(kit)], [[installer]])
            wait_until(lambda: process_gone(pid), timeout=20, what="the application to quit for the installer")
            self.assertIn("update installer opened; quitting so it can replace Zuvo", app.driver.driver_log())
        finally:
            if app:
                app.close()
            srv.close()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
