"""The real application under Xvfb + openbox: tray menu over a private session bus, the bus ending under
it, the context menu, a second start (also in the same instant as the first), the summon chord, a start
with --summon and the pages' HTTP facility."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import COMPLETE_SETUP, XSession, ZuvoApp, process_gone, summon_listeners_of, wait_until, zuvo_binary  # noqa: E402

MENU_PATH = "/org/ayatana/NotificationItem/zuvo_tray/Menu"
ITEM_PATH = "/org/ayatana/NotificationItem/zuvo_tray"


class SessionBus:
    """A private D-Bus session bus."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def gdbus(self, *args):
        out = subprocess.run(["gdbus", *args[:1], "--address", self.address, *args[1:]], capture_output=True,
                             text=True, timeout=10)
        return out.returncode, out.stdout

    def names(self):
        _, out = self.gdbus("call", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                            "--method", "org.freedesktop.DBus.ListNames")
        return re.findall(r"'(:[0-9.]+)'", out)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


def private_env(x, root):
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "run")
    for d in (home, runtime):
        os.makedirs(d, exist_ok=True)
    os.chmod(runtime, 0o700)
    env = x.env()
    env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "ZUVO_DATA_DIR": os.path.join(root, "data"),
                "NO_AT_BRIDGE": "1"})
    return env


def menu_items(layout):
    """(id, properties text) of each top-level child of a dbusmenu GetLayout answer."""
    return re.findall(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", layout)


class TrayMenu(unittest.TestCase):
    def setUp(self):
        self.x = XSession()
        self.bus = SessionBus()
        self.dir = tempfile.mkdtemp(prefix="zuvo-tray-")
        env = private_env(self.x, self.dir)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.app = subprocess.Popen([zuvo_binary()], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def tearDown(self):
        if self.app.poll() is None:
            self.app.kill()
        self.app.wait()
        self.bus.close()
        self.x.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def tray_owner(self):
        for name in self.bus.names():
            code, out = self.bus.gdbus("introspect", "--dest", name, "--object-path", MENU_PATH)
            if code == 0 and "com.canonical.dbusmenu" in out:
                return name
        return None

    def test_the_tray_lists_five_entries_and_quit_ends_with_0(self):
        owner = wait_until(self.tray_owner, timeout=20, interval=0.1, what="the tray on the bus")
        _, props = self.bus.gdbus("call", "--dest", owner, "--object-path", ITEM_PATH, "--method",
                                  "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")
        self.assertIn("'Id': <'zuvo-tray'>", props)
        self.assertIn("'Title': <'Zuvo'>", props)
        self.assertRegex(props, r"'IconName': <'/[^']+\.png'>", "the picture is set")

        _, layout = self.bus.gdbus("call", "--dest", owner, "--object-path", MENU_PATH, "--method",
                                   "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        items = menu_items(layout)
        self.assertEqual(len(items), 5, layout)
        labels = [re.search(r"'label': <'([^']*)'>", p).group(1) if "label" in p else None for _, p in items]
        self.assertEqual(labels, ["Show / Hide", "About", None, "Quit Zuvo", "Uninstall Zuvo\u2026"])
        self.assertIn("'type': <'separator'>", items[2][1])

        quit_id = items[3][0]
        self.bus.gdbus("call", "--dest", owner, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.Event",
                       "--", quit_id, "clicked", "<0>", "0")
        self.assertEqual(self.app.wait(15), 0)


class Started:
    """The application started as a desktop entry starts it (no driver), with a finished setup; its
    output is collected."""

    def __init__(self, x, root, env=None):
        self.env = private_env(x, root)
        self.env.update(env or {})
        self.data = self.env["ZUVO_DATA_DIR"]
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "setup.json"), "w") as f:
            json.dump(COMPLETE_SETUP, f)
        self.root = root
        self.procs = []

    def start(self):
        log = open(os.path.join(self.root, f"out-{len(self.procs)}.log"), "w+")
        p = subprocess.Popen([zuvo_binary()], env=self.env, stdout=log, stderr=subprocess.STDOUT)
        p.log = log
        self.procs.append(p)
        return p

    @staticmethod
    def output(p):
        p.log.flush()
        with open(p.log.name) as f:
            return f.read()

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.log.close()
        # The pages start the summon listener detached; it must not outlive the run.
        for pid in summon_listeners_of(self.data):
            try:
                os.kill(pid, 9)
            except OSError:
                pass


class TwoStartsAtOnce(unittest.TestCase):
    """Two starts in the same instant, as a double click on the menu entry gives: one application runs,
    and the other start's summon, which reaches it before its pages are up, shows the chat."""

    ROUNDS = 10

    def test_the_chat_shows_each_time(self):
        x = XSession()
        self.addCleanup(x.close)
        for round_ in range(self.ROUNDS):
            with self.subTest(round=round_):
                root = tempfile.mkdtemp(prefix="zuvo-twice-")
                self.addCleanup(shutil.rmtree, root, ignore_errors=True)
                app = Started(x, root)
                try:
                    first, second = app.start(), app.start()
                    # One of the two hands its start to the other and ends.
                    wait_until(lambda: first.poll() is not None or second.poll() is not None, timeout=60,
                               what="one of the two starts to end")
                    ended, running = (first, second) if first.poll() is not None else (second, first)
                    self.assertEqual(ended.returncode, 0, app.output(ended))
                    wait_until(lambda: "page loaded in window chat" in app.output(running), timeout=60,
                               what="the pages")
                    wait_until(lambda: x.client_windows().get("chat", {}).get("mapped"), timeout=20,
                               what="the chat shown by the second start")
                    self.assertIn("a second Zuvo was started; bringing the first one forward", app.output(running))
                    self.assertIsNone(running.poll())
                finally:
                    app.close()
                # The next round starts on a screen without this round's windows.
                wait_until(lambda: "chat" not in x.client_windows(), what="the windows gone")


class SessionBusEnds(unittest.TestCase):
    """The session bus ends under the running application: the tray icon goes with a warning, and the
    application keeps answering. Without a bus at start the warning says that there is none."""

    def setUp(self):
        self.x = XSession()
        self.addCleanup(self.x.close)
        self.root = tempfile.mkdtemp(prefix="zuvo-bus-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def second_start_summons(self, app, running):
        """A second start still reaches the running application, whose chat then shows."""
        second = app.start()
        self.assertEqual(second.wait(30), 0, app.output(second))
        wait_until(lambda: app.output(running).count("a second Zuvo was started") >= 1, what="the second start handed over")
        wait_until(lambda: self.x.client_windows().get("chat", {}).get("mapped"), timeout=20, what="the chat shown")

    def test_the_bus_ending_takes_the_tray_icon_and_the_application_goes_on(self):
        bus = SessionBus()
        app = Started(self.x, self.root, {"DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.addCleanup(app.close)
        running = app.start()
        self.bus = bus
        wait_until(lambda: TrayMenu.tray_owner(self), timeout=30, interval=0.1, what="the tray on the bus")
        wait_until(lambda: "page loaded in window chat" in app.output(running), timeout=60, what="the pages")
        bus.close()
        wait_until(lambda: running.poll() is not None or "the session bus went away" in app.output(running),
                   timeout=10, what="the warning")
        time.sleep(1)
        self.assertIsNone(running.poll(), f"ended with {running.returncode}: {app.output(running)}")
        self.assertRegex(app.output(running), r"\[app_lib::tray\]\[WARN\] the session bus went away \(.+\); going on without the tray icon")
        self.second_start_summons(app, running)
        self.assertEqual(set(self.x.client_windows()), {"mascot", "chat"})
        running.terminate()
        self.assertEqual(running.wait(15), 0)

    def test_without_a_bus_the_warning_says_so(self):
        app = Started(self.x, self.root)
        app.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.addCleanup(app.close)
        running = app.start()
        wait_until(lambda: "page loaded in window chat" in app.output(running), timeout=60, what="the pages")
        out = app.output(running)
        self.assertIn("[app_lib][WARN] no session bus for the tray icon: the session has none "
                      "(DBUS_SESSION_BUS_ADDRESS is not set)", out)
        self.assertNotIn("disabled:", out)
        self.second_start_summons(app, running)


class SummonsAndMenus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix="zuvo-data-")
        with open(os.path.join(cls.data, "settings.json"), "w") as f:
            json.dump({"settings": {"summon": {"mode": "chord", "threshold_ms": 400,
                                               "chord": "CommandOrControl+Shift+Y"}}}, f)
        cls.app = ZuvoApp(data=cls.data)
        page = cls.app.page("mascot")
        page.execute("window.__seen = []; for (const e of ['hotkey:summon', 'tray:toggle']) "
                     "window.__ZUVO__.listen(e, (ev) => window.__seen.push(ev.event)); return true;")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.data, ignore_errors=True)

    def seen(self):
        return self.app.page("mascot").execute("return window.__seen.slice()")

    def clear_seen(self):
        self.app.page("mascot").execute("window.__seen.length = 0; return true")

    def test_a_second_start_summons_the_first_and_ends(self):
        self.clear_seen()
        second = subprocess.run([zuvo_binary()], env=self.app.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(lambda: self.seen() == ["hotkey:summon"], what="hotkey:summon on the mascot page")
        self.assertEqual(set(self.app.windows()), {"mascot", "chat"}, "no second set of windows")

    def test_the_chord_summons_once_per_press_while_held(self):
        self.clear_seen()
        # Held for a second: the X server repeats the key press many times meanwhile.
        self.app.x.x("xdotool", "keydown", "ctrl+shift+y", "sleep", "1.0", "keyup", "y", "keyup", "shift", "keyup", "ctrl")
        wait_until(lambda: self.seen() == ["hotkey:summon"], what="one summon")
        time.sleep(0.3)
        self.assertEqual(self.seen(), ["hotkey:summon"])
        self.app.x.x("xdotool", "key", "ctrl+shift+y")
        wait_until(lambda: self.seen() == ["hotkey:summon"] * 2, what="a second summon")

    def viewable_popups(self):
        tree = self.app.x.x("xwininfo", "-root", "-children")
        ids = re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M)
        found = []
        for wid in ids:
            attrs = self.app.x.x("xwininfo", "-id", wid)
            if "Map State: IsViewable" in attrs and "Override Redirect State: yes" in attrs:
                found.append(wid)
        return found

    def test_a_right_click_opens_the_same_menu_as_the_tray(self):
        self.clear_seen()
        mascot = self.app.windows()["mascot"]
        before = set(self.viewable_popups())
        self.app.x.x("xdotool", "mousemove", str(mascot["x"] + 92), str(mascot["y"] + 150), "click", "3")
        try:
            wait_until(lambda: set(self.viewable_popups()) - before, what="the context menu")
            # The first entry is "Show / Hide": it sends the same event as the tray's.
            self.app.x.x("xdotool", "key", "Down", "key", "Return")
            wait_until(lambda: self.seen() == ["tray:toggle"], what="tray:toggle from the context menu")
            wait_until(lambda: not (set(self.viewable_popups()) - before), what="the menu closed")
        finally:
            # An open menu holds the keyboard, which would keep the chord from the other tests.
            if set(self.viewable_popups()) - before:
                self.app.x.x("xdotool", "key", "Escape")

    def test_the_pages_http_facility_keeps_to_its_scope(self):
        for url in ("http://127.0.0.1:8080/", "http://localhost:11434/", "https://127.0.0.1:11434/",
                    "http://me@127.0.0.1:11434/"):
            answer = self.app.invoke("plugin:http|fetch", {"url": url})
            self.assertEqual(answer, {"ok": False, "error": "url not allowed on the configured scope: " + url})


class LaunchSummon(unittest.TestCase):
    def test_a_start_with_summon_shows_the_chat_once(self):
        app = ZuvoApp(args=["--summon"])
        self.addCleanup(app.close)
        # The mascot page takes the flag once its listeners are up and summons: the hidden chat is shown.
        wait_until(lambda: app.windows()["chat"]["mapped"], what="the chat shown by the start's summon")
        self.assertEqual(app.invoke("take_launch_summon"), {"ok": True, "value": False})
        self.assertEqual(app.invoke("take_launch_summon", label="chat"), {"ok": True, "value": False})

if __name__ == "__main__":
    unittest.main()
