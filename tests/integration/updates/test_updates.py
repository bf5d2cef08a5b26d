"""Updates in the real application: the release check, the download with its progress and the
hand-over to xdg-open, against the release stand-in through the test seam for outside addresses."""

import json
import os
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
sys.path.insert(0, os.path.join(HERE, "..", "settings_view"))
from zuvo_harness import COMPLETE_SETUP, ZuvoApp, process_gone, wait_until  # noqa: E402
from download_server import DownloadServer  # noqa: E402
from fake_programs import FakePrograms  # noqa: E402
from test_settings_view_app import ViewTest  # noqa: E402

LATEST = "/repos/rudozediziviz/zuvo/releases/latest"
ASSET = "/rudozediziviz/zuvo/releases/download/v9.0.0/zuvo_9.0.0_amd64.deb"
SIZE = 2_000_000
NOTES = "<img src=x onerror=alert(1)>"

# download_update from the page, its answer kept in window.__download.
START_DOWNLOAD = """
window.__download = null;
window.__ZUVO__.invoke('download_update', {}).then(
  (value) => { window.__download = { ok: true, value }; }, (error) => { window.__download = { ok: false, error }; });
"""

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

    def test_a_disk_that_fills_up_during_the_download_says_that_it_starts_over(self):
        # The updates folder on a small file system of its own, filled up while the installer loads.
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        tmp = tempfile.mkdtemp(prefix="zuvo-updates-full-")
        data = os.path.join(tmp, "data")
        updates = os.path.join(data, "updates")
        os.makedirs(updates)
        with open(os.path.join(data, "setup.json"), "w") as f:
            json.dump(COMPLETE_SETUP, f)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", updates]).returncode != 0:
            shutil.rmtree(tmp, ignore_errors=True)
            self.skipTest("no tmpfs can be mounted here")
        srv = DownloadServer()
        app = None
        try:
            srv.set_script(release_script(srv, [{"chunkDelayMs": 200}, {}]))
            endpoints = srv.endpoints_file(tmp, release_api_base=srv.https_base, release_site=srv.https_base)
            app = ZuvoApp(data=data, env={"ZUVO_TEST_ENDPOINTS": endpoints})
            app.page("mascot").execute(START_DOWNLOAD)
            part = os.path.join(updates, "zuvo_9.0.0_amd64.deb.part")
            wait_until(lambda: os.path.exists(part) and os.path.getsize(part) > 0, what="the download to begin")
            try:
                with open(os.path.join(updates, "filler"), "wb") as f:
                    f.write(b"\0" * 3_000_000)
            except OSError:
                pass  # full
            answer = wait_until(lambda: app.page("mascot").execute("return window.__download"), timeout=60,
                                what="download_update to answer")
            self.assertEqual(answer, {"ok": False, "error": "Download failed: The disk is full. Free some space and try "
                                                             "again; the download starts over."})
            # As it says: the next download empties the folder and asks for the installer from its first byte.
            self.assertEqual(app.invoke("download_update"), {"ok": True, "value": None})
            self.assertEqual([r["range"] for r in srv.requests() if r["path"] == ASSET], [None, None])
            self.assertEqual(sorted(os.listdir(updates)), ["zuvo_9.0.0_amd64.deb"])
        finally:
            if app:
                app.close()
            srv.close()
            subprocess.run(["umount", "-l", updates])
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


class PanelTest(ViewTest):
    """The settings view's update panel against the release stand-in and a fake xdg-open."""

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

    def reopen_settings(self):
        self.click("Back to chat")
        wait_until(lambda: self.chat().execute("return !document.querySelector('.zuvo-settings')"), what="the chat view")
        self.open_settings()


class UpdatePanelInTheApp(PanelTest):
    """Check, a download that is cancelled, one that ends "ready" through the bar, and "Install now"."""

    @classmethod
    def app_env(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zuvo-updates-")
        cls.srv = DownloadServer()
        cls.kit = xdg_open_kit()
        # The first download is slow (about 15 s; it is cancelled on the way), the second takes about a second.
        cls.srv.set_script(release_script(cls.srv, [{"chunkDelayMs": 500}, {"chunkDelayMs": 40}]))
        endpoints = cls.srv.endpoints_file(cls.tmp, release_api_base=cls.srv.https_base, release_site=cls.srv.https_base)
        return {"ZUVO_TEST_ENDPOINTS": endpoints, "PATH": cls.kit.bin + ":" + os.environ["PATH"]}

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



class UpdatePanelOpenedAgain(PanelTest):
    """The panel left during its download and opened again, after a download that ended unseen and after
    a hand-over that failed."""

    @classmethod
    def app_env(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zuvo-updates-again-")
        cls.srv = DownloadServer()
        cls.kit = FakePrograms()
        cls.kit.add("xdg-open", [{"exit": 4, "times": 1}, {"exit": 0}])
        # About nine seconds for the installer.
        cls.srv.set_script(release_script(cls.srv, [{"chunkDelayMs": 300}]))
        endpoints = cls.srv.endpoints_file(cls.tmp, release_api_base=cls.srv.https_base, release_site=cls.srv.https_base)
        cls.env = {"ZUVO_TEST_ENDPOINTS": endpoints, "PATH": cls.kit.bin + ":" + os.environ["PATH"]}
        return cls.env

    def transfers(self):
        return [r for r in self.srv.requests() if r["path"] == ASSET]

    def test_the_panel_shows_the_download_that_runs_and_the_installer_that_is_ready(self):
        app = self.app
        self.open_settings()
        self.panel_click("Check for updates")
        self.panel_shows("Zuvo 9.0.0 is available")
        self.panel_click("Download and install")
        self.panel_shows("Downloading Zuvo 9.0.0 · ")

        # Left and opened again: the download that runs, with its progress and its Cancel.
        self.reopen_settings()
        self.panel_shows("Downloading Zuvo 9.0.0 · ")
        self.assertRegex(self.panel_text(), r"Downloading Zuvo 9\.0\.0 · \d+%")
        self.assertIn("Cancel", self.panel_text())
        self.scroll_to_panel()
        self.shot("update-opened-again-downloading")
        # The panel that follows it sees it end.
        self.panel_shows("Zuvo 9.0.0 is downloaded and checked. Installing closes Zuvo while the installer runs.", timeout=60)

        # A download that ends while nobody looks: the panel opened afterwards offers its installer.
        installer = os.path.join(app.data, "updates", "zuvo_9.0.0_amd64.deb")
        self.panel_click("Check for updates")
        self.panel_click("Download and install")
        self.panel_shows("Downloading Zuvo 9.0.0 · ")
        self.click("Back to chat")
        wait_until(lambda: len(self.transfers()) == 2 and os.path.exists(installer), timeout=60,
                   what="the second download to end")
        self.open_settings()
        self.panel_shows("Zuvo 9.0.0 is downloaded and checked.")

        # The system cannot open it: the installer is still there, and so is "Install now".
        self.panel_click("Install now")
        self.panel_shows("The system could not open the installer.")
        self.assertIn("Install now", self.panel_text())
        self.scroll_to_panel()
        self.shot("update-hand-over-failed")
        self.reopen_settings()
        self.panel_shows("Zuvo 9.0.0 is downloaded and checked.")
        self.assertNotIn("The system could not open the installer.", self.panel_text())
        pid = app.app_pid()
        self.panel_click("Install now")
        wait_until(lambda: len(self.kit.calls("xdg-open")) == 2, what="xdg-open called again")
        self.assertEqual([c["args"] for c in self.kit.calls("xdg-open")], [[installer], [installer]])
        wait_until(lambda: process_gone(pid), timeout=20, what="the application to quit for the installer")
        self.assertEqual(len(self.transfers()), 2, "no new download")
        self.assertTrue(os.path.exists(installer))


IDLE = {"ok": True, "value": {"state": "idle", "update": None, "received": 0, "total": None}}
GONE = "The downloaded update is no longer there. Please download it again."


class AnInstallerHandedOver(PanelTest):
    """An installer deleted by hand is not offered; one handed to the package installer stays for it
    through the next starts for a day, while downloads cut short and older installers go."""

    @classmethod
    def app_env(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zuvo-updates-handed-")
        cls.srv = DownloadServer()
        cls.kit = xdg_open_kit()  # returns at once, as xdg-open does once the package installer has the file
        cls.srv.set_script(release_script(cls.srv, [{}]))
        endpoints = cls.srv.endpoints_file(cls.tmp, release_api_base=cls.srv.https_base, release_site=cls.srv.https_base)
        cls.env = {"ZUVO_TEST_ENDPOINTS": endpoints, "PATH": cls.kit.bin + ":" + os.environ["PATH"]}
        return cls.env

    def test_the_next_start_keeps_the_installer_handed_over_for_a_day(self):
        app = self.app
        updates = os.path.join(app.data, "updates")
        installer = os.path.join(updates, "zuvo_9.0.0_amd64.deb")
        self.open_settings()
        self.panel_click("Check for updates")
        self.panel_click("Download and install")
        self.panel_shows("Zuvo 9.0.0 is downloaded and checked.", timeout=60)

        # Deleted by hand: the panel opened again says so and offers the download again, once.
        os.remove(installer)
        self.reopen_settings()
        self.panel_shows(GONE)
        self.assertIn("Zuvo 9.0.0 is available", self.panel_text())
        self.assertIn("Download and install", self.panel_text())
        self.assertNotIn("Install now", self.panel_text())
        self.scroll_to_panel()
        self.shot("update-installer-gone")
        self.assertEqual(app.invoke("get_update_state"), IDLE)
        self.assertEqual(app.invoke("install_update"), {"ok": False, "error": "There is no downloaded update to install."})
        self.panel_click("Download and install")
        self.panel_shows("Zuvo 9.0.0 is downloaded and checked.", timeout=60)
        with open(installer, "rb") as f:
            handed = f.read()

        pid = app.app_pid()
        self.panel_click("Install now")
        wait_until(lambda: process_gone(pid), timeout=20, what="the application to quit for the installer")
        self.assertEqual([c["args"] for c in self.kit.calls("xdg-open")], [[installer]])
        # Left beside it, as a run that ends during a download leaves them.
        for name in ("zuvo_9.1.0_amd64.deb.part", "zuvo_8.0.0_amd64.deb"):
            with open(os.path.join(updates, name), "wb") as f:
                f.write(b"left")

        # Started again (a summon, a login) before the package installer has read the file: it stays.
        def started_again(download=False):
            again = ZuvoApp(data=app.data, env=self.env)
            try:
                self.assertEqual(again.invoke("get_update_state"), IDLE, "nothing is offered")
                if download:
                    self.assertEqual(again.invoke("download_update"), {"ok": True, "value": None})
                return sorted(os.listdir(updates)) if os.path.exists(updates) else None
            finally:
                again.close()

        mark = installer + ".handed-over"
        handed_file = os.stat(installer).st_ino
        self.assertEqual(started_again(), [os.path.basename(installer), os.path.basename(mark)])
        with open(installer, "rb") as f:
            self.assertEqual(f.read(), handed)
        # Downloaded again meanwhile (the panel offers the download again): the same file stays.
        self.assertEqual(started_again(download=True), [os.path.basename(installer), os.path.basename(mark)])
        self.assertEqual(os.stat(installer).st_ino, handed_file, "the file the package installer was given")
        # Handed over more than a day ago: the next start removes it.
        day_ago = time.time() - 25 * 3600
        os.utime(mark, (day_ago, day_ago))
        self.assertIsNone(started_again())


if __name__ == "__main__":
    unittest.main()
