"""The uninstall in the real application: the tray's "Uninstall Zuvo…" over a private session bus,
each button of the confirmation, with the application's XDG folders in a private home."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "desktop_app"))
sys.path.insert(0, os.path.join(HERE, "..", "listener"))
from zuvo_harness import XSession, process_gone, screenshots_dir, wait_until, zuvo_binary  # noqa: E402
from test_desktop import MENU_PATH, SessionBus, menu_items  # noqa: E402
from test_listener import lock_held  # noqa: E402

ID = "com.rudozediziviz.zuvo"


def kill_listed(pid_file):
    """Kills the processes whose ids the file lists, one a line."""
    if not os.path.exists(pid_file):
        return
    with open(pid_file) as f:
        for pid in f.read().split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


class UninstallFromTheTray(unittest.TestCase):
    def setUp(self):
        self.x = XSession()
        self.bus = SessionBus()
        self.root = tempfile.mkdtemp(prefix="zuvo-uninstall-")
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(runtime, mode=0o700)
        self.env = self.x.env()
        for name in ("ZUVO_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            self.env.pop(name, None)
        self.env.update({"HOME": self.home, "XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1",
                         "DBUS_SESSION_BUS_ADDRESS": self.bus.address})
        self.data = os.path.join(self.home, ".local", "share", ID)
        self.autostart = os.path.join(self.home, ".config", "autostart")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        kill_listed(os.path.join(self.root, "dpkg-query.pids"))  # a fake the application's exit left running
        self.bus.close()
        self.x.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *args):
        log = open(os.path.join(self.root, f"out-{len(self.procs)}.log"), "w+")
        p = subprocess.Popen([zuvo_binary(), *args], env=self.env, stdout=log, stderr=subprocess.STDOUT)
        p.log = log
        self.procs.append(p)
        return p

    def output(self, p):
        p.log.flush()
        with open(p.log.name) as f:
            return f.read()

    def pick_uninstall(self, app, times=1):
        """Picks "Uninstall Zuvo…" in the tray `times` times, as fast as the bus takes it."""
        def owner():
            for name in self.bus.names():
                code, out = self.bus.gdbus("introspect", "--dest", name, "--object-path", MENU_PATH)
                if code == 0 and "com.canonical.dbusmenu" in out:
                    return name
        menu = wait_until(owner, timeout=30, interval=0.1, what="the tray on the bus")
        wait_until(lambda: "page loaded in window chat" in self.output(app), what="the pages")
        _, layout = self.bus.gdbus("call", "--dest", menu, "--object-path", MENU_PATH, "--method",
                                   "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        uninstall = menu_items(layout)[4][0]
        for _ in range(times):
            self.bus.gdbus("call", "--dest", menu, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.Event",
                           "--", uninstall, "clicked", "<0>", "0")

    def questions(self):
        return self.x.x("xdotool", "search", "--name", "Uninstall Zuvo").split()

    def ask(self, app):
        """Picks "Uninstall Zuvo…" in the tray: the question's window, and the seconds it took to show."""
        clicked = time.monotonic()
        self.pick_uninstall(app)
        dialog = wait_until(self.questions, what="the question")
        return dialog[0], time.monotonic() - clicked

    def choose(self, app, keys):
        dialog, _ = self.ask(app)
        self.x.x("xdotool", "windowactivate", "--sync", dialog)
        for key in keys:  # the buttons in order: Uninstall, Uninstall and Delete Data, Cancel
            self.x.x("xdotool", "key", key)

    def shot(self, name):
        self.x.screenshot(os.path.join(screenshots_dir(), f"{name}.png"))

    def test_the_question_shows_at_once_while_the_package_manager_hangs(self):
        # A package manager held busy: its query program answers nothing for a minute.
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        pids = os.path.join(self.root, "dpkg-query.pids")
        with open(os.path.join(bin_dir, "dpkg-query"), "w") as f:
            f.write(f"#!/bin/sh\necho $$ >> {pids}\nexec sleep 60\n")
        os.chmod(os.path.join(bin_dir, "dpkg-query"), 0o755)
        self.env["PATH"] = bin_dir + os.pathsep + self.env["PATH"]
        app = self.start()
        dialog, took = self.ask(app)
        self.assertLess(took, 5, "the menu waited for the package manager")
        time.sleep(0.5)  # drawn
        self.shot("uninstall-question-package-manager-busy")
        self.x.x("xdotool", "windowactivate", "--sync", dialog)
        self.x.x("xdotool", "key", "Tab", "Tab", "Return")  # Cancel
        wait_until(lambda: not self.x.x("xdotool", "search", "--name", "Uninstall Zuvo").split(), what="the question closed")
        self.assertIsNone(app.poll())
        app.terminate()
        self.assertEqual(app.wait(15), 0, "the exit does not wait for the package check")

    def test_uninstall_and_delete_data(self):
        os.makedirs(self.autostart)
        sibling = os.path.join(self.home, ".local", "share", "sibling")
        os.makedirs(sibling)
        app = self.start()
        # The login entry and a running listener with its entry.
        self.assertTrue(wait_until(lambda: os.path.isdir(self.data), what="the data folder"))
        with open(os.path.join(self.autostart, "Zuvo.desktop"), "w") as f:
            f.write("[Desktop Entry]\n")
        listener = self.start("--summon-listener")
        lock = os.path.join(self.data, "summon-listener.lock")
        wait_until(lambda: lock_held(lock), what="the listener")
        with open(os.path.join(self.autostart, f"{ID}.summon-listener.desktop"), "w") as f:
            f.write("[Desktop Entry]\n")

        self.choose(app, ["Tab", "Return"])
        self.assertEqual(app.wait(30), 0)
        out = self.output(app)
        self.assertIn("uninstalling Zuvo (delete data: true)", out)
        self.assertIn("summon listener stopped and unregistered", out)
        self.assertIn(f"uninstall: removed {self.data}", out)
        self.assertIn("uninstall: not running from an app bundle; nothing to move to the Trash", out)
        self.assertEqual(listener.wait(10), 0, "the listener was stopped and ended cleanly")
        self.assertEqual(os.listdir(self.autostart), [], "both entries are gone")
        self.assertFalse(os.path.exists(self.data), "nothing came back at exit")
        self.assertTrue(os.path.isdir(sibling))

    def test_picked_twice_one_question_comes_forward(self):
        app = self.start()
        self.pick_uninstall(app, times=2)
        dialog = wait_until(self.questions, what="the question")
        time.sleep(1)  # a second question would be up by now
        self.assertEqual(len(self.questions()), 1, "one question")
        # Behind another window, a third pick brings the open question forward.
        front = self.x.another_program("600x400+0+0", "in front")
        self.x.x("xdotool", "windowactivate", "--sync", front)
        self.pick_uninstall(app)
        wait_until(lambda: self.x.x("xdotool", "getactivewindow").strip() == dialog[0], timeout=10,
                   what="the question in front")
        self.assertEqual(self.questions(), dialog)
        self.x.x("xdotool", "key", "Tab", "Tab", "Return")  # Cancel
        wait_until(lambda: not self.questions(), what="the question closed")
        time.sleep(1)
        self.assertEqual(self.questions(), [], "no question left behind")
        self.assertIsNone(app.poll())
        self.assertNotIn("uninstalling", self.output(app))
        self.assertTrue(os.path.isdir(self.data))

    def test_uninstall_keeps_the_data_and_cancel_does_nothing(self):
        app = self.start()
        dialog, _ = self.ask(app)
        time.sleep(0.5)  # drawn
        self.shot("uninstall-question-build-folder")  # the program stays in its folder: nothing to the Trash
        self.x.x("xdotool", "windowactivate", "--sync", dialog)
        self.x.x("xdotool", "key", "Tab", "Tab", "Return")  # Cancel
        time.sleep(1)
        self.assertIsNone(app.poll())
        self.assertNotIn("uninstalling", self.output(app))
        self.choose(app, ["Return"])  # Uninstall
        self.assertEqual(app.wait(30), 0)
        self.assertIn("uninstalling Zuvo (delete data: false)", self.output(app))
        self.assertTrue(os.path.isdir(self.data))


if __name__ == "__main__":
    unittest.main()
