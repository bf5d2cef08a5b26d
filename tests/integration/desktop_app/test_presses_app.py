"""The real application under Xvfb + openbox: a press or a release that a page never saw (the window was
hidden by that press; the window manager or a menu took the pointer) leaves the next key or click as
it is at any other time: one Esc hides the chat after every summon, in every view, and the click after
a flick of the mascot or after its menu toggles the chat."""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import ZuvoApp, screenshots_dir, wait_until  # noqa: E402

ROUNDS = 4

CLICK = """
const el = [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === arguments[0]);
if (!el) return false;
el.click();
return true;
"""
SHOWN = "return document.querySelector(arguments[0]) !== null"
CHORD = {"mode": "chord", "threshold_ms": 400, "chord": "CommandOrControl+Shift+Y"}


class PressesTest(unittest.TestCase):
    settings = {"summon": {"mode": "hold", "threshold_ms": 400}}
    setup = True
    env = None

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix=f"zuvo-presses-{cls.__name__}-")
        cls.addClassCleanup(shutil.rmtree, cls.data, ignore_errors=True)
        with open(os.path.join(cls.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"settings": cls.settings}, f)
        cls.app = ZuvoApp(data=cls.data, setup=cls.setup, env=cls.env)
        cls.addClassCleanup(cls.app.close)
        # Only the application takes the summon keys on this display.
        cls.app.stop_own_listener()

    def setUp(self):
        # Each test starts with the chat hidden, as a failed one may have left it.
        if self.chat_mapped():
            self.app.page("mascot").execute("window.__ZUVO__.emit('tray:toggle', null)")
            wait_until(lambda: not self.chat_mapped(), what="the chat hidden")

    def chat_mapped(self):
        chat = self.app.windows()["chat"]
        return self.app.x.window_info(chat["id"]).get("Map State") == "IsViewable"

    def chat_has_keys(self):
        return self.chat_mapped() and self.app.page("chat").execute("return document.hasFocus()")

    def shown(self, selector):
        return self.app.page("chat").execute(SHOWN, selector)

    def click(self, name):
        wait_until(lambda: self.app.page("chat").execute(CLICK, name), what=f'"{name}" to click')

    def shot(self, name):
        self.app.x.screenshot(os.path.join(screenshots_dir(), f"presses-{name}.png"))


def hold_y(test):
    test.app.x.x("xdotool", "keydown", "y")
    try:
        wait_until(test.chat_mapped, timeout=15, what="the chat shown by the held Y")
    finally:
        test.app.x.x("xdotool", "keyup", "y")


def chord(test):
    test.app.x.x("xdotool", "key", "ctrl+shift+y")
    wait_until(test.chat_mapped, timeout=15, what="the chat shown by the chord")


def popups(x):
    """The override-redirect windows on the screen (an open menu; GTK keeps helper windows of its own
    off the screen, at -100, -100)."""
    found = set()
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", x.x("xwininfo", "-root", "-children"), re.M):
        info = x.window_info(wid)
        if (info.get("Map State") == "IsViewable" and info.get("Override Redirect State") == "yes"
                and int(info.get("Absolute upper-left X", -1)) >= 0 and int(info.get("Absolute upper-left Y", -1)) >= 0):
            found.add(wid)
    return found


class EscHidesAtOnce:
    """Summons the chat and sends it away with one Esc, four times. The Esc is held as a user holds it:
    the window hides while the key is down, so its release goes to another window."""

    summon = staticmethod(hold_y)

    def summon_and_escape(self, name, show_view=lambda: None):
        for round_ in range(1, ROUNDS + 1):
            self.summon(self)
            wait_until(self.chat_has_keys, what="the chat window with the keyboard")
            show_view()
            self.app.x.x("xdotool", "keydown", "Escape")
            try:
                wait_until(lambda: not self.chat_mapped(), timeout=10, what="the chat hidden by one Esc")
            except TimeoutError:
                self.shot(f"{name}-round-{round_}")
                raise AssertionError(f"{name}, round {round_}: one Esc left the chat shown") from None
            finally:
                self.app.x.x("xdotool", "keyup", "Escape")


class ViewsHideAtOnce(EscHidesAtOnce):
    def view(self, selector, button):
        def show():
            if not self.shown(selector):
                self.click(button)
            wait_until(lambda: self.shown(selector), what=f"{selector} shown")
        return show

    def test_chat_view(self):
        self.summon_and_escape(f"{type(self).__name__}-chat", self.view(".chat-title", "Back to chat"))

    def test_settings_view(self):
        self.summon_and_escape(f"{type(self).__name__}-settings", self.view(".zuvo-settings", "Settings"))

    def test_about_view(self):
        self.summon_and_escape(f"{type(self).__name__}-about", self.view(".zuvo-about", "About Zuvo"))


class EscAfterHoldY(ViewsHideAtOnce, PressesTest):
    pass


class EscAfterTheChord(ViewsHideAtOnce, PressesTest):
    settings = {"summon": CHORD}
    summon = staticmethod(chord)


class EscAfterTheChordFromAnotherProgram(EscHidesAtOnce, PressesTest):
    """The chord pressed while another program has the keyboard: the chat takes it from that program."""

    settings = {"summon": CHORD}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other_id = cls.app.x.another_program()

    @staticmethod
    def summon(test):
        test.app.x.x("xdotool", "windowactivate", "--sync", test.other_id)
        chord(test)

    def test_chat_view(self):
        self.summon_and_escape("chord-from-another-program")


class EscInTheWizard(EscHidesAtOnce, PressesTest):
    settings = {"summon": CHORD}
    summon = staticmethod(chord)
    setup = False
    env = {"ZUVO_MOCK_SETUP": "1"}

    def test_setup_wizard(self):
        self.summon_and_escape("wizard", lambda: wait_until(lambda: self.shown(".zuvo-setup"), what="the wizard"))


class ClicksAfterAFlickOrAMenu(PressesTest):
    """Each click does what it says, whatever went before it: on the mascot it toggles the chat."""

    def mascot_centre(self):
        mascot = self.app.windows()["mascot"]
        return mascot["x"] + mascot["width"] // 2, mascot["y"] + mascot["height"] - 56

    def click_toggles_the_chat(self, after):
        shown = self.chat_mapped()
        x, y = self.mascot_centre()
        self.app.x.x("xdotool", "mousemove", str(x), str(y), "click", "1")
        try:
            wait_until(lambda: self.chat_mapped() != shown, timeout=10, what="the click to toggle the chat")
        except TimeoutError:
            self.shot(f"click-after-{after}")
            raise AssertionError(f"the click after {after} did nothing") from None

    def popups(self):
        return popups(self.app.x)

    def test_the_click_after_each_quick_flick_of_the_chats_grip_reaches_the_chat(self):
        self.app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null)")
        wait_until(self.chat_mapped, what="the chat shown")
        page = self.app.page("chat")
        for round_ in range(1, 4):
            chat = self.app.windows()["chat"]
            x, y = chat["x"] + chat["width"] // 2, chat["y"] + 16
            self.app.x.x("xdotool", "mousemove", str(x), str(y), "mousedown", "1", "mousemove", str(x - 400), str(y),
                         "mouseup", "1")
            chat = self.app.windows()["chat"]
            left, top = page.execute("const r = document.querySelector('[aria-label=\"Settings\"]').getBoundingClientRect();"
                                     "return [r.left + r.width / 2, r.top + r.height / 2]")
            self.app.x.x("xdotool", "mousemove", str(chat["x"] + int(left)), str(chat["y"] + int(top)), "click", "1")
            try:
                wait_until(lambda: self.shown(".zuvo-settings"), timeout=10, what="Settings opened by the click")
            except TimeoutError:
                self.shot(f"click-after-grip-flick-{round_}")
                raise AssertionError(f"the click after grip flick {round_} did nothing") from None
            self.click("Back to chat")
            wait_until(lambda: self.shown(".chat-title"), what="the chat view again")

    def test_the_click_after_the_menu_toggles_the_chat(self):
        # The right button is held until the menu is up, so its release goes to the menu. The pointer
        # then rests on the first item, "Show / Hide", which toggles the chat itself.
        ways = [
            ("an item chosen by a click", True, lambda menu: self.app.x.x("xdotool", "click", "1")),
            ("an item chosen by keys", True, lambda menu: self.app.x.x("xdotool", "key", "Return")),
            ("Esc", False, lambda menu: self.app.x.x("xdotool", "key", "Escape")),
            ("a click beside it", False, lambda menu: self.app.x.x(
                "xdotool", "mousemove", "100", str(menu["y"]), "click", "1")),
        ]
        for way, toggles, close in ways:
            with self.subTest(closed_by=way):
                before, shown = self.popups(), self.chat_mapped()
                x, y = self.mascot_centre()
                self.app.x.x("xdotool", "mousemove", str(x), str(y), "mousedown", "3")
                try:
                    menu_id = next(iter(wait_until(lambda: self.popups() - before, what="the menu")))
                finally:
                    self.app.x.x("xdotool", "mouseup", "3")
                info = self.app.x.window_info(menu_id)
                # On the first item, as a user points before clicking: the menu takes no notice of the
                # first motion after it opens, so the pointer moves a few times. GTK also takes a release
                # within half a second of the menu's opening for the end of the opening click.
                left, top = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
                time.sleep(0.6)
                for dx in (30, 31, 30):
                    self.app.x.x("xdotool", "mousemove", str(left + dx), str(top + 16), "sleep", "0.05")
                close({"x": left, "y": top})
                try:
                    wait_until(lambda: not (self.popups() - before), what="the menu closed")
                except TimeoutError:
                    self.shot(f"menu-left-open-{way}")
                    self.app.x.x("xdotool", "key", "Escape")  # an open menu holds the keyboard and pointer
                    raise
                wait_until(lambda: self.chat_mapped() == (shown != toggles), what="the chat as the menu left it")
                self.click_toggles_the_chat(f"the menu closed by {way}")


if __name__ == "__main__":
    unittest.main()
