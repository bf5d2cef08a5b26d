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
sys.path.insert(0, os.path.join(HERE, "..", "settings_view"))
from zuvo_harness import ZuvoApp, process_gone, wait_until  # noqa: E402
from download_server import DownloadServer  # noqa: E402
from fake_programs import FakePrograms  # noqa: E402
from test_settings_view_app import ViewTest  # noqa: E402

LATEST = "/repos/rudozediziviz/zuvo/releases/latest"
ASSET = "/rudozediziviz/zuvo/releases/download/v9.0.0/zuvo_9.0.0_amd64.deb"
SIZE = 2_000_000
NOTES = "<img src=x onerror=alert(1)>"

LISTEN = """
window.__progress = [];
window.__ZUVO__.listen('update:progress', (e) => window.__progress.push(e.payload));
"""


def release_script(srv, asset_answers):
    """The stand-in's answers for the latest release (notes that look like markup) and its installer."""
    digest = subprocess.run(["node", os.path.join(ROOT, "tests", "fakes", "download_server.js"), "digest", str(SIZE), "3"],
                            capture_output=True, text=True, check=True).stdout.strip()
    release = {"tag_name": "v9.0.0", "html_url": srv.https_base + "/rudozediziviz/zuvo/releases/tag/v9.0.0",
               "body": NOTES,
               "assets": [{"name": "zuvo_9.0.0_amd64.deb", "size": SIZE, "browser_download_url": srv.https_base + ASSET,
                           "digest": "sha256:" + digest}]}
    return {LATEST: {"text": json.dumps(release)},
            ASSET: {"generate": {"size": SIZE, "seed": 3}, "answers": asset_answers}}


def xdg_open_kit():
    kit = FakePrograms()
    kit.add("xdg-open", [{"exit": 0}])
    return kit


class UpdatesInTheRealApplication(unittest.TestCase):
    def test_check_download_and_hand_over(self):
        tmp = tempfile.mkdtemp(prefix="zuvo-updates-")
        srv = DownloadServer()
        kit = xdg_open_kit()
        app = None
        try:
            srv.set_script(release_script(srv, [{"chunkDelayMs": 20}]))
            endpoints = srv.endpoints_file(tmp, release_api_base=srv.https_base, release_site=srv.https_base)
            app = ZuvoApp(env={"ZUVO_TEST_ENDPOINTS": endpoints, "PATH": kit.bin + ":" + os.environ["PATH"]})
            app.page("mascot").execute(LISTEN)

            check = app.invoke("check_for_update")
            self.assertEqual(check, {"ok": True, "value": {
                "status": "available", "current": "0.1.1", "latest": "9.0.0", "notes": NOTES,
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
            self.assertEqual([c["args"] for c in kit.calls("xdg-open")], [[installer]])
            wait_until(lambda: process_gone(pid), timeout=20, what="the application to quit for the installer")
            self.assertIn("update installer opened; quitting so it can replace Zuvo", app.driver.driver_log())
        finally:
            if app:
                app.close()
            srv.close()
            kit.remove()
            shutil.rmtree(tmp, ignore_errors=True)


# The "Updates" group of the open settings view.
PANEL = "return [...document.querySelectorAll('fieldset')].find((f) => f.querySelector('legend')?.textContent === 'Updates')"
PANEL_TEXT = PANEL + "?.innerText ?? ''"
PANEL_CLICK = """const panel = (() => { %s })();
const button = [...(panel?.querySelectorAll('button') ?? [])].find((b) => b.textContent === arguments[0] && !b.disabled);
if (!button) return false;
button.click();
return true;""" % PANEL
# Every value the progress bar takes, as the page shows it.
WATCH_BAR = """
window.__bar = [];
new MutationObserver((changes) => {
  for (const c of changes) {
    const el = c.type === 'attributes' ? c.target : null;
    if (el && el.getAttribute('role') === 'progressbar') window.__bar.push(el.getAttribute('aria-valuenow'));
  }
}).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['aria-valuenow'] });
"""


class UpdatePanelInTheApp(ViewTest):
    """The settings view's update panel against the release stand-in: check, a download that is
    cancelled, one that ends "ready" through the bar, and "Install now" with a fake xdg-open."""

    @classmethod
    def app_env(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zuvo-updates-")
        cls.srv = DownloadServer()
        cls.kit = xdg_open_kit()
        # The first download is slow (about 15 s; it is cancelled on the way), the second takes about a second.
        cls.srv.set_script(release_script(cls.srv, [{"chunkDelayMs": 500}, {"chunkDelayMs": 40}]))
        endpoints = cls.srv.endpoints_file(cls.tmp, release_api_base=cls.srv.https_base, release_site=cls.srv.https_base)
        return {"ZUVO_TEST_ENDPOINTS": endpoints, "PATH": cls.kit.bin + ":" + os.environ["PATH"]}

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.srv.close()
        cls.kit.remove()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def panel_text(self):
        return self.chat().execute(PANEL_TEXT)

    def panel_shows(self, text, timeout=30):
        try:
            return wait_until(lambda: text in self.panel_text(), timeout=timeout, what=f'"{text}" in the update panel')
        except TimeoutError:
            raise AssertionError(f'"{text}" not in the update panel, which reads:\n{self.panel_text()}') from None

    def panel_click(self, name):
        wait_until(lambda: self.chat().execute(PANEL_CLICK, name), what=f'"{name}" in the update panel')

    def scroll_to_panel(self):
        self.chat().execute(PANEL + "?.scrollIntoView({ block: 'end' })")

    def test_check_cancel_download_and_install(self):
        app = self.app
        self.open_settings()
        self.panel_shows("You have Zuvo 0.1.1.")
        self.panel_click("Check for updates")
        self.panel_shows("Zuvo 9.0.0 is available (you have 0.1.1; download 2 MB).")
        notes = self.chat().execute(PANEL + "?.querySelector('pre')?.textContent")
        self.assertEqual(notes, NOTES, "the notes are shown as they came")
        self.assertEqual(self.chat().execute(PANEL + ".querySelectorAll('img').length"), 0, "and are no markup")
        self.scroll_to_panel()
        self.shot("update-available")

        self.chat().execute(WATCH_BAR)
        self.panel_click("Download and install")
        self.panel_shows("Downloading Zuvo 9.0.0 · ")
        self.assertRegex(self.panel_text(), r"Downloading Zuvo 9\.0\.0 · \d+%")
        wait_until(lambda: any(v and 0 < int(v) for v in self.chat().execute("return window.__bar")), what="the bar moved")
        self.scroll_to_panel()
        self.shot("update-downloading")
        self.panel_click("Cancel")
        self.panel_shows("The download was cancelled.")
        self.assertEqual(self.chat().execute(PANEL + ".querySelector('[role=alert]')?.textContent"), "The download was cancelled.")
        self.shot("update-cancelled")

        # The user can check again at once; this time the download runs to its end.
        self.panel_click("Check for updates")
        self.chat().execute("window.__bar = []")
        self.panel_click("Download and install")
        self.panel_shows("Zuvo 9.0.0 is downloaded and checked. Installing closes Zuvo while the installer runs.", timeout=60)
        bar = [int(v) for v in self.chat().execute("return window.__bar") if v is not None]
        self.assertTrue(bar, "the bar showed the second download")
        self.assertEqual(bar, sorted(bar), "and only grew")
        installer = os.path.join(app.data, "updates", "zuvo_9.0.0_amd64.deb")
        self.assertEqual(os.path.getsize(installer), SIZE)
        self.scroll_to_panel()
        self.shot("update-ready")

        pid = app.app_pid()
        self.panel_click("Install now")
        wait_until(lambda: self.kit.calls("xdg-open"), what="xdg-open called")
        self.assertEqual([c["args"] for c in self.kit.calls("xdg-open")], [[installer]])
        wait_until(lambda: process_gone(pid), timeout=20, what="the application to quit for the installer")


if __name__ == "__main__":
    unittest.main()
