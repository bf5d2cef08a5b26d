"""The setup wizard in the real application: the simulated walk by clicking, and the two permission
requests as the pages reach them."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import WebDriverError, ZuvoApp, wait_until  # noqa: E402

BANNER = "Simulated setup (development): nothing is downloaded or installed."
SCREENSHOTS = os.environ.get("ZUVO_SCREENSHOTS") or os.path.join(
    os.environ.get("ZUVO_BINARY_DIR", os.getcwd()), "screenshots")


class Wizard:
    """The chat page's wizard through the driver: its screen, its texts and real clicks."""

    def __init__(self, app):
        self.app = app

    def page(self):
        return self.app.page("chat")

    def screen(self):
        return self.page().execute(
            "const s = document.querySelector('.zuvo-setup section'); return s ? s.getAttribute('aria-label') : null;")

    def banner(self):
        return self.page().execute(
            "const b = document.querySelector('.zuvo-setup-banner'); return b ? b.textContent : null;")

    def wait_screen(self, name, timeout=60):
        return wait_until(lambda: self.screen() == name, timeout=timeout, what=f"the {name} screen")

    def click(self, text):
        # A real pointer click through the driver on the first enabled button (or label) with this text.
        driver = self.page()
        found = wait_until(lambda: driver.s("POST", "/elements", {
            "using": "xpath", "value": f"//button[normalize-space()='{text}' and not(@disabled)] | //label[normalize-space()='{text}']"}),
            what=f"'{text}'")
        element = next(iter(found[0].values()))
        # The wizard scrolls inside its own box, where the driver does not look.
        driver.execute("arguments[0].scrollIntoView({block: 'center'});", found[0])

        def clicked():
            try:
                driver.s("POST", f"/element/{element}/click", {})
                return True
            except WebDriverError as e:
                if "not interactable" not in str(e):
                    raise
                return False
        wait_until(clicked, what=f"'{text}' to take a click")

    def shot(self, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        with open(os.path.join(SCREENSHOTS, f"{name}.png"), "wb") as f:
            f.write(self.page().screenshot())


class SimulatedSetupInTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = ZuvoApp(setup=False, env={"ZUVO_MOCK_SETUP": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def test_the_permission_requests_answer_at_once(self):
        started = time.monotonic()
        self.assertEqual(self.app.invoke("mic_request_permission"), {"ok": True, "value": "authorized"})
        self.assertEqual(self.app.invoke("hotkey_request_permission", label="chat"),
                         {"ok": True, "value": {"accessibility": True, "input_monitoring": True}})
        self.assertLess(time.monotonic() - started, 10)

    def test_a_walk_from_welcome_to_done_by_clicking(self):
        wizard = Wizard(self.app)
        # The summon that brings the chat window up while setup is not finished.
        self.app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null);")
        wizard.wait_screen("Welcome")
        self.assertEqual(wizard.banner(), BANNER)
        wizard.shot("setup-app-simulated-welcome")
        wizard.click("I agree to download these (and install Ollama if it is missing).")
        wizard.click("Continue")
        seen = []
        # About 13 s of simulated work; the banner stays on every screen it passes.
        while wizard.screen() != "Microphone":
            screen = wizard.screen()
            if screen not in seen:
                seen.append(screen)
                self.assertEqual(wizard.banner(), BANNER, screen)
                if screen == "Language model":
                    wait_until(lambda: self.app.page("chat").execute(
                        "return !!document.querySelector('.zuvo-setup-progress-line')"), what="pull progress")
                    wizard.shot("setup-app-simulated-llm")
            time.sleep(0.05)
            self.assertLess(len(seen), 6)
        network = ["Language engine", "Language model", "Speech models"]
        self.assertEqual([screen for screen in seen if screen in network], network)
        wizard.click("Allow microphone")
        wizard.wait_screen("Summon key")
        self.assertEqual(wizard.banner(), BANNER)
        wizard.click("Turn on hold-Y")
        wizard.wait_screen("Done")
        self.assertEqual(wizard.banner(), BANNER)
        wizard.shot("setup-app-simulated-done")
        wizard.click("Start using Zuvo")
        # The simulation stored nothing on disk; the page shell finished setup.
        self.assertFalse(os.path.exists(os.path.join(self.app.data, "setup.json")))


if __name__ == "__main__":
    unittest.main()
