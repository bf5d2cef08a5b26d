"""The real application under Xvfb + openbox: a held Y summons the mascot page (a second start is in
tests/integration/desktop_app)."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import SharedApp, wait_until  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
