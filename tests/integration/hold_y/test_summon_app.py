"""The real application under Xvfb + openbox: a held Y summons the mascot page (a second start is in
tests/integration/desktop_app), and a chord that another program holds is never named as working."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import SharedApp, XSession, ZuvoApp, binary_dir, screenshots_dir, wait_until  # noqa: E402

GRAB_PROBE = os.path.join(binary_dir(), "tests", "integration", "listener", "zuvo_grab_probe")

LISTEN = """
window.__summons = [];
window.__ZUVO__.listen('hotkey:summon', (e) => window.__summons.push(e.payload));
"""


class SummonReachesTheMascot(SharedApp):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for label in ("mascot", "chat"):
            cls.app.page(label).execute(LISTEN)

    def summons(self, label):
        return self.app.page(label).execute("return window.__summons")

    def reset(self):
        for label in ("mascot", "chat"):
            self.app.page(label).execute("window.__summons = []")

    def test_holding_y_summons_the_mascot(self):
        app = self.app
        # The setup step applied the summon settings before it made the windows.
        self.reset()
        # A short tap is typing, not a summon.
        app.x.x("xdotool", "key", "y")
        time.sleep(0.6)
        self.assertEqual(self.summons("mascot"), [])

        app.x.x("xdotool", "keydown", "y")
        try:
            try:
                wait_until(lambda: self.summons("mascot"), timeout=10, what="hotkey:summon while Y is held")
            except TimeoutError:
                self.fail(app.driver.driver_log())
        finally:
            app.x.x("xdotool", "keyup", "y")
        time.sleep(0.3)  # the release must not summon again
        self.assertEqual(self.summons("mascot"), [None], "one summon, with a null payload")
        self.assertEqual(self.summons("chat"), [], "only the mascot window hears it")


TEXT = "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;"


class AChordHeldByAnotherProgram(unittest.TestCase):
    """Chord mode saved, and another X client holds Ctrl+Shift+Y before Zuvo starts."""

    NOTICE = ("Ctrl+Shift+Y does not work: another program holds it. Nothing summons Zuvo now; "
              "choose another shortcut in Settings.")

    @classmethod
    def setUpClass(cls):
        cls.x = XSession()
        cls.addClassCleanup(cls.x.close)
        cls.holder = subprocess.Popen([GRAB_PROBE, "--hold", "y", "ctrl", "shift"], env=cls.x.env(),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.holder.wait, 10)
        cls.addClassCleanup(cls.holder.stdin.close)  # the end of its input lets the grab go
        assert cls.holder.stdout.readline().strip() == "held", "the other program could not take the chord"
        cls.data = tempfile.mkdtemp(prefix="zuvo-chord-taken-")
        cls.addClassCleanup(shutil.rmtree, cls.data, ignore_errors=True)
        with open(os.path.join(cls.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"settings": {"summon": {"mode": "chord", "threshold_ms": 400,
                                               "chord": "CommandOrControl+Shift+Y"}}}, f)
        cls.app = ZuvoApp(x=cls.x, data=cls.data)
        cls.addClassCleanup(cls.app.close)

    def text(self, label, selector):
        return self.app.page(label).execute(TEXT, selector)

    def shot(self, name):
        self.x.screenshot(os.path.join(screenshots_dir(), f"{name}.png"))

    def settle(self, label):
        # A few frames, so that the screen shows what the page now holds.
        self.app.page(label).execute_async("const done = arguments[arguments.length - 1];"
                                           "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));")

    def test_the_notice_and_the_mascot_say_that_nothing_summons(self):
        app = self.app
        self.assertEqual(app.invoke("get_notice"), {"ok": True, "value": {
            "message": self.NOTICE, "action": None, "in_effect": None}})
        wait_until(lambda: self.text("mascot", ".mascot-bubble") == "Nothing calls me back now: see Settings",
                   timeout=15, what="the sleeping mascot's line")
        self.assertIn("already taken by another program (BadAccess)", app.driver.driver_log())
        self.settle("mascot")
        self.shot("summon-chord-taken-mascot")

        # The chat window, as a click on the mascot brings it: the notice bar says the same.
        app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null)")
        wait_until(lambda: self.text("chat", ".notice-bar span") == self.NOTICE, what="the notice bar")
        chat = app.windows()["chat"]
        wait_until(lambda: app.x.window_info(chat["id"]).get("Map State") == "IsViewable", what="the chat window shown")
        self.settle("chat")
        self.shot("summon-chord-taken-notice")

        # Settings in chord mode: the chord by its keys' Linux names, and why it does not work.
        app.page("chat").execute("document.querySelector('[aria-label=\"Settings\"]').click()")
        wait_until(lambda: self.text("chat", "[aria-label=\"Shortcut\"]") == "Ctrl+Shift+Y", what="the shortcut field")
        self.assertEqual(self.text("chat", ".zuvo-group p[role=status]"), self.NOTICE)
        self.settle("chat")
        self.shot("summon-chord-taken-settings")

        # Saved again, the chord is refused: the line says why in plain words, not the back end's text.
        app.page("chat").execute("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Save').click()")
        wait_until(lambda: self.text("chat", ".zuvo-error[role=alert]") is not None, what="the refused save's line")
        self.assertEqual(self.text("chat", ".zuvo-error[role=alert]"),
                         "Ctrl+Shift+Y does not work here: another program holds it. Choose another shortcut and press Save.")
        self.settle("chat")
        self.shot("summon-chord-taken-settings-saved")


if __name__ == "__main__":
    unittest.main()
