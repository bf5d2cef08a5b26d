"""The settings, word-list and token-savings commands as the pages reach them in the real application."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import SharedApp, wait_until  # noqa: E402


class SettingsInTheApp(SharedApp):
    def read(self, name):
        with open(os.path.join(self.app.data, name), encoding="utf-8") as f:
            return f.read()

    def test_savings_arguments_are_bound_in_order_before_anything_is_recorded(self):
        app = self.app
        self.assertEqual(app.invoke("savings_record", {"tokensIn": 10}), {
            "ok": False,
            "error": "invalid args `tokensOut` for command `savings_record`: "
                     "command savings_record missing required key tokensOut"})
        wrong = app.invoke("savings_record", {"tokensIn": -1, "tokensOut": 2})
        self.assertFalse(wrong["ok"])
        self.assertTrue(wrong["error"].startswith("invalid args `tokensIn` for command `savings_record`: "), wrong)
        self.assertFalse(os.path.exists(os.path.join(app.data, "savings.json")), "nothing was recorded")

        recorded = app.invoke("savings_record", {"tokensIn": 120, "tokensOut": 45, "extra": True}, label="chat")
        self.assertTrue(recorded["ok"], recorded)
        # The driver's own serialisation loses member order; the page's JSON text keeps it.
        text = app.page("chat").execute_async("""
            const done = arguments[arguments.length - 1];
            window.__ZUVO__.invoke('get_savings', {}).then((v) => done(JSON.stringify(v)));
        """)
        self.assertTrue(text.startswith('{"prompts":1,"total_in":120,"total_out":45,"total_saved":75,"entries":[{"at":'), text)
        self.assertEqual(recorded["value"]["total_saved"], 75)
        self.assertEqual(app.invoke("get_savings"), recorded)

    def test_a_settings_change_reaches_both_pages_and_the_file(self):
        app = self.app
        for label in ("mascot", "chat"):
            app.page(label).execute(
                "window.__settings = []; window.__ZUVO__.listen('settings:changed', (e) => window.__settings.push(e.payload));")
        # Chord mode: the chord is grabbed on the test's own X server.
        answer = app.invoke("set_settings", {"settings": {"summon": {"mode": "chord", "chord": " Ctrl + Alt+F9 "},
                                                          "finalPass": {"timeout_seconds": 500},
                                                          "appearance": {"animations": False}}}, label="chat")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["summon"], {"mode": "chord", "threshold_ms": 400, "chord": "Ctrl + Alt+F9"})
        self.assertEqual(answer["value"]["finalPass"], {"enabled": True, "timeout_seconds": 120})
        for label in ("mascot", "chat"):
            seen = wait_until(lambda: app.page(label).execute("return window.__settings"), what=f"settings:changed in {label}")
            self.assertEqual(seen, [answer["value"]])
        self.assertEqual(json.loads(self.read("settings.json"))["settings"]["appearance"], {"animations": False})
        self.assertEqual(app.invoke("get_settings"), answer)

        refused = app.invoke("set_settings", {"settings": {"summon": {"mode": "chord", "chord": "F5"}}})
        self.assertEqual(refused, {"ok": False, "error": "'F5' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)"})
        self.assertEqual(app.invoke("get_settings"), answer)

    def test_word_list_commands(self):
        app = self.app
        self.assertEqual(app.invoke("set_vocabulary", {"words": ["  Foo   Bar ", "foo bar", "ÉCOLE", "école"]}),
                         {"ok": True, "value": ["Foo Bar", "ÉCOLE"]})
        self.assertEqual(app.invoke("add_vocabulary", {"word": "straße"}, label="chat"),
                         {"ok": True, "value": ["Foo Bar", "ÉCOLE", "straße"]})
        self.assertEqual(app.invoke("get_vocabulary"), {"ok": True, "value": ["Foo Bar", "ÉCOLE", "straße"]})
        path = os.path.join(app.dir, "words.txt")
        self.assertEqual(app.invoke("vocabulary_export", {"path": path}), {"ok": True, "value": None})
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "Foo Bar\nÉCOLE\nstraße\n")
        with open(path, "a", encoding="utf-8") as f:
            f.write("# a comment\r\nZuvo\r\n")
        self.assertEqual(app.invoke("vocabulary_import", {"path": path}),
                         {"ok": True, "value": {"words": ["Foo Bar", "ÉCOLE", "straße", "Zuvo"], "not_imported": 0}})
        self.assertEqual(app.invoke("vocabulary_import", {"path": app.dir}), {"ok": False, "error": "That is not a file."})


if __name__ == "__main__":
    unittest.main()
