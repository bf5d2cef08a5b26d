"""The real application at rest (setup done, mascot asleep and breathing, chat hidden) costs next to
no CPU: its resting look must not make the web process render frame after frame."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import ZuvoApp, cpu_seconds, web_process_of  # noqa: E402

# A smoothly rendered breathe cost the web process about 20 % of a core here, the stepped one about
# 1.5 %; a quarter of the first stays far from both, so that a loaded machine cannot fail this.
MAX_WEB_PERCENT = 5.0
SECONDS = 10


class RestingCost(unittest.TestCase):
    def test_web_process_cpu_at_rest(self):
        app = ZuvoApp()
        self.addCleanup(app.close)
        look, animation = app.page("mascot").execute(
            "return [document.querySelector('.zuvo-mascot').dataset.look,"
            " getComputedStyle(document.querySelector('.mascot-picture')).animationName]")
        self.assertEqual((look, animation), ("asleep", "zuvo-breathe"), "resting with its animation on")
        self.assertFalse(app.windows()["chat"]["mapped"])
        web = web_process_of(app.app_pid())
        self.assertIsNotNone(web)
        time.sleep(3)  # past the start and the bubble's pop
        cpu0, t0 = cpu_seconds([web]), time.monotonic()
        time.sleep(SECONDS)
        percent = 100 * (cpu_seconds([web]) - cpu0) / (time.monotonic() - t0)
        self.assertLess(percent, MAX_WEB_PERCENT, f"the web process used {percent:.1f} % of a core at rest")


if __name__ == "__main__":
    unittest.main()
