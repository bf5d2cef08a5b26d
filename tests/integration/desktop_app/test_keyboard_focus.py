"""Where the keyboard is in the real application under Xvfb + openbox, with another program's window on
the screen: after a drag of the mascot, after the word list's file dialogs and after the uninstall
question (picked in the tray over a private session bus) is cancelled, the shown chat has it."""

import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from test_desktop import MENU_PATH, SessionBus, menu_items  # noqa: E402
from test_presses_app import popups  # noqa: E402
from zuvo_harness import ZuvoApp, glide, hold_pointer_at, screenshots_dir, wait_until  # noqa: E402

CLICK = """
const [name] = arguments;
const el = [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === name || b.textContent.trim() === name);
if (!el || el.disabled) return false;
el.click();
return true;
"""
FOCUS = """
const [name] = arguments;
const el = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
if (el) el.focus();
return Boolean(el) && document.activeElement === el;
"""


class KeyboardAfterDragsAndDialogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = SessionBus()
        data = cls.data = tempfile.mkdtemp(prefix="zuvo-focus-")
        with open(os.path.join(data, "vocabulary.json"), "w", encoding="utf-8") as f:
            json.dump({"words": ["Zuvo"]}, f)  # Export… wants a word
        try:
            cls.app = ZuvoApp(data=data, env={"DBUS_SESSION_BUS_ADDRESS": cls.bus.address})
        except Exception:
            cls.bus.close()
            raise
        # The program the user was in before calling Zuvo; a closing window's keyboard falls back to it.
        cls.other_id = cls.app.x.another_program()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.bus.close()

    def x(self, *args):
        return self.app.x.x("xdotool", *args)

    def summon(self):
        """The chat shown over the other program, which had the keyboard; answers the chat's window."""
        self.x("windowactivate", "--sync", self.other_id)
        self.app.invoke("plugin:event|emit_to", {"target": "mascot", "event": "hotkey:summon", "payload": None})
        chat = wait_until(lambda: (w := self.app.windows()["chat"])["mapped"] and w, what="the chat shown")
        self.wait_for_the_keyboard(chat, "after the summon")
        return chat

    def wait_for_the_keyboard(self, chat, when):
        try:
            wait_until(lambda: self.x("getwindowfocus").strip() == chat["id"], timeout=10, what="the chat focused")
        except TimeoutError:
            active = self.x("getactivewindow").strip()
            holder = "the other program" if active == self.other_id else f"window {active or 'none'}"
            self.fail(f"{when}, the keyboard is with {holder}, not the chat")

    def click(self, name):
        wait_until(lambda: self.app.page("chat").execute(CLICK, name), what=f'"{name}" to click')

    def test_after_a_drag_of_the_mascot_esc_hides_the_chat(self):
        app = self.app
        self.summon()
        m = app.windows()["mascot"]
        press = (m["x"] + 92, m["y"] + 110)
        end = (press[0], press[1] + 120)
        self.x("mousemove", *map(str, press))
        self.x("mousedown", "1")
        try:
            glide(app.x, press, end, steps=10)
            hold_pointer_at(app.x, end, lambda: app.windows()["mascot"]["y"] == m["y"] + 120, "the mascot dragged")
        finally:
            self.x("mouseup", "1")
        chat = app.windows()["chat"]
        self.assertTrue(chat["mapped"], "a drag is no click")
        self.wait_for_the_keyboard(chat, "after the drag")
        self.x("key", "Escape")
        wait_until(lambda: not app.windows()["chat"]["mapped"], what="the chat hidden by Esc")

    def mascot_point(self):
        m = self.app.windows()["mascot"]
        return m["x"] + 92, m["y"] + 110

    def test_after_a_quick_flick_of_the_mascot_esc_hides_the_chat(self):
        # A flick moves nothing (its button is up before the move could begin), yet its press gave the
        # mascot the keyboard.
        app = self.app
        for round_ in range(1, 4):
            self.summon()
            x, y = self.mascot_point()
            self.x("mousemove", str(x), str(y), "mousedown", "1", "mousemove", str(x), str(y + 400), "mouseup", "1")
            time.sleep(0.5)
            chat = app.windows()["chat"]
            self.assertTrue(chat["mapped"], "a flick is no click")
            self.wait_for_the_keyboard(chat, f"after flick {round_}")
            self.x("key", "Escape")
            wait_until(lambda: not app.windows()["chat"]["mapped"], what="the chat hidden by Esc")

    def test_after_the_mascots_menu_closes_with_the_chat_shown_esc_hides_the_chat(self):
        app = self.app
        ways = [("Esc", ["key", "Escape"]), ("a click beside it", ["mousemove", "600", "500", "click", "1"]),
                ("About chosen by keys", ["key", "Down", "Down", "Return"])]
        for way, close in ways:
            with self.subTest(closed_by=way):
                self.summon()
                menus = lambda: popups(app.x)  # noqa: E731
                before = menus()
                x, y = self.mascot_point()
                self.x("mousemove", str(x), str(y), "mousedown", "3")
                try:
                    wait_until(lambda: menus() - before, what="the menu")
                finally:
                    self.x("mouseup", "3")
                time.sleep(0.6)  # a release soon after the menu opens ends the opening click
                self.x(*close)
                wait_until(lambda: not (menus() - before), what="the menu closed")
                chat = app.windows()["chat"]
                self.assertTrue(chat["mapped"], f"the menu closed by {way} leaves the chat shown")
                self.wait_for_the_keyboard(chat, f"after the menu closed by {way}")
                self.x("key", "Escape")
                if way.startswith("About"):  # the next summon shows the chat's own view
                    wait_until(lambda: not app.windows()["chat"]["mapped"], what="the chat hidden by Esc")
                    self.summon()
                    self.click("Back to chat")
                    self.x("key", "Escape")
                wait_until(lambda: not app.windows()["chat"]["mapped"], what="the chat hidden by Esc")

    def test_after_each_file_dialog_of_the_word_list_the_chat_has_the_keyboard(self):
        app = self.app
        chat = self.summon()
        self.click("Settings")
        exported = os.path.join(app.dir, "exported words.txt")
        # Import… cancelled with Esc, Export… with a file chosen.
        for button, title, keys in (("Import…", "Open File", [("key", "Escape")]),
                                    ("Export…", "Save File", [("key", "ctrl+a"), ("type", "--delay", "20", exported),
                                                              ("key", "Return")])):
            self.click(button)
            shown = lambda: self.x("search", "--onlyvisible", "--name", f"^{title}$").split()  # noqa: E731
            dialog = wait_until(shown, what=title)[0]
            # On a loaded machine the dialog's field may take a moment to have the keys: a dialog
            # that is still there is given them again.
            for _ in range(4):
                self.x("windowactivate", "--sync", dialog)
                time.sleep(0.5)
                for key in keys:
                    self.x(*key)
                try:
                    wait_until(lambda: not shown(), timeout=5, what=f"{title} closed")
                    break
                except TimeoutError:
                    continue
            self.assertEqual(shown(), [], f"{title} closed")
            self.wait_for_the_keyboard(chat, f"after {title}")
        wait_until(lambda: os.path.exists(exported), what="the exported file")
        self.click("Back to chat")

    def test_the_enter_that_opened_a_file_dialog_is_no_repeat_at_its_next_press(self):
        # The dialog takes the keyboard while Enter is down, so the chat never sees that Enter come up.
        app = self.app
        chat = self.summon()
        self.click("Settings")
        page = app.page("chat")
        page.execute("window.__presses = []; window.addEventListener('keydown', (e) => __presses.push([e.key, e.repeat]), true)")
        shown = lambda: self.x("search", "--onlyvisible", "--name", "^Open File$").split()  # noqa: E731
        for round_ in range(1, 3):
            wait_until(lambda: page.execute(FOCUS, "Import…"), what="Import… focused")
            self.x("keydown", "Return")
            try:
                dialog = wait_until(shown, what="Open File")[0]
            finally:
                self.x("keyup", "Return")
            for _ in range(4):
                self.x("windowactivate", "--sync", dialog)
                time.sleep(0.5)
                self.x("key", "Escape")
                try:
                    wait_until(lambda: not shown(), timeout=5, what="Open File closed")
                    break
                except TimeoutError:
                    continue
            self.wait_for_the_keyboard(chat, f"after Open File {round_}")
        self.assertEqual(page.execute("return __presses"), [["Enter", False], ["Enter", False]])
        self.click("Back to chat")

    def test_after_the_uninstall_question_is_cancelled_esc_hides_the_chat(self):
        app = self.app
        menu = wait_until(self.tray_menu, what="the tray on the bus")
        _, layout = self.bus.gdbus("call", "--dest", menu, "--object-path", MENU_PATH, "--method",
                                   "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        uninstall = menu_items(layout)[4][0]
        for how in ("click", "Escape"):
            chat = self.summon()
            self.bus.gdbus("call", "--dest", menu, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.Event",
                           "--", uninstall, "clicked", "<0>", "0")
            question = wait_until(lambda: self.x("search", "--onlyvisible", "--name", "^Uninstall Zuvo\\?$").split(),
                                  what="the question")[0]
            self.x("windowactivate", "--sync", question)
            if how == "click":
                # The three buttons share the bottom row: Uninstall, Uninstall and Delete Data, Cancel.
                geo = app.x.window_info(question)
                x0, y0 = int(geo["Absolute upper-left X"]), int(geo["Absolute upper-left Y"])
                width, height = int(geo["Width"]), int(geo["Height"])
                time.sleep(0.5)  # drawn
                app.x.screenshot(os.path.join(screenshots_dir(), "app-uninstall-question-over-the-chat.png"))
                self.x("mousemove", str(x0 + width * 5 // 6), str(y0 + height - 20), "click", "1")
            else:
                self.x("key", "Escape")
            wait_until(lambda: not self.x("search", "--onlyvisible", "--name", "^Uninstall Zuvo\\?$").split(),
                       what="the question closed")
            self.wait_for_the_keyboard(chat, f"after the question was cancelled by {how}")
            self.x("key", "Escape")
            wait_until(lambda: not app.windows()["chat"]["mapped"], what="the chat hidden by Esc")
        self.assertIsNone(app.driver.proc.poll())
        self.assertTrue(os.path.isdir(self.data), "nothing was uninstalled")

    def tray_menu(self):
        for name in self.bus.names():
            code, out = self.bus.gdbus("introspect", "--dest", name, "--object-path", MENU_PATH)
            if code == 0 and "com.canonical.dbusmenu" in out:
                return name
        return None


if __name__ == "__main__":
    unittest.main()
