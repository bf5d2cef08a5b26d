"""The real application: settings, word list, savings and setup-state commands through the bridge."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import ZuvoApp, wait_until  # noqa: E402

DEFAULTS = {"summon": {"mode": "longpress-y", "threshold_ms": 400, "chord": "CommandOrControl+Shift+Y"},
            "finalPass": {"enabled": True, "timeout_seconds": 20}, "microphone": {"device": None},
            "llm": {"model_id": None}, "appearance": {"animations": True}}


# The driver's own JSON does not keep member order, so the page hands the answer over as text.
INVOKE_TEXT = """
const done = arguments[arguments.length - 1];
window.__ZUVO__.invoke(arguments[0], arguments[1]).then((v) => done(JSON.stringify(v)), (e) => done('error: ' + String(e)));
"""


def app_over_data(test_class, prefix, make):
    """The application over a fresh data folder that `make(folder)` fills; closed and removed after the class."""
    data = tempfile.mkdtemp(prefix=prefix)
    test_class.addClassCleanup(shutil.rmtree, data, ignore_errors=True)
    make(data)
    app = ZuvoApp(data=data)
    test_class.addClassCleanup(app.close)
    return app


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class StoredCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = ZuvoApp(setup=False)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def invoke_text(self, cmd, args=None):
        return self.app.page("mascot").execute_async(INVOKE_TEXT, cmd, args or {})

    def path(self, name):
        return os.path.join(self.app.data, name)

    def test_savings(self):
        app = self.app
        self.assertEqual(app.invoke("savings_record", {"tokensIn": 10}), {
            "ok": False,
            "error": "invalid args `tokensOut` for command `savings_record`: command savings_record missing required key tokensOut"})
        self.assertFalse(os.path.exists(self.path("savings.json")))
        recorded = app.invoke("savings_record", {"tokensIn": 120, "tokensOut": 45})
        self.assertTrue(recorded["ok"], recorded)
        value = recorded["value"]
        self.assertEqual((value["prompts"], value["total_saved"]), (1, 75))
        at = value["entries"][0]["at"]
        self.assertEqual(self.invoke_text("get_savings"),
                         '{"prompts":1,"total_in":120,"total_out":45,"total_saved":75,"entries":[{"at":%d,"tokens_in":120,"tokens_out":45}]}' % at)
        stored = json.loads(read(self.path("savings.json")))["savings"]
        self.assertEqual(list(stored), sorted(stored))

    def test_word_list(self):
        app = self.app
        self.assertEqual(app.invoke("get_vocabulary"), {"ok": True, "value": []})
        self.assertEqual(app.invoke("set_vocabulary", {"words": ["  Foo   Bar ", "foo bar", "ÉCOLE", "école"]}),
                         {"ok": True, "value": ["Foo Bar", "ÉCOLE"]})
        source = os.path.join(app.dir, "words.txt")
        with open(source, "wb") as f:
            f.write(b"kubernetes\r\n# comment\r\nCaf\xe9\r\n")
        imported = app.invoke("vocabulary_import", {"path": source})
        self.assertEqual(imported, {"ok": True, "value": {"words": ["Foo Bar", "ÉCOLE", "kubernetes", "Caf\ufffd"], "not_imported": 0}})
        target = os.path.join(app.dir, "export.txt")
        self.assertEqual(app.invoke("vocabulary_export", {"path": target}), {"ok": True, "value": None})
        self.assertEqual(read(target), "Foo Bar\nÉCOLE\nkubernetes\nCaf\ufffd\n")
        self.assertEqual(app.invoke("vocabulary_import", {"path": app.dir}), {"ok": False, "error": "That is not a file."})
        self.assertEqual(app.invoke("get_vocabulary")["value"], imported["value"]["words"])

    def test_setup_state(self):
        app = self.app
        self.assertEqual(app.invoke("get_setup_state"), {"ok": True, "value": None})
        self.assertEqual(app.invoke("save_setup_state", {"state": {"version": 1, "consent": True}}),
                         {"ok": True, "value": None})
        self.assertEqual(read(self.path("setup.json")), '{\n  "consent": true,\n  "version": 1\n}')
        self.assertEqual(app.invoke("get_setup_state"), {"ok": True, "value": {"consent": True, "version": 1}})
        self.assertEqual(app.invoke("setup_mock_enabled"), {"ok": True, "value": False})

    def test_permissions(self):
        self.assertEqual(self.app.invoke("mic_permission_status"), {"ok": True, "value": "authorized"})
        self.assertEqual(self.app.invoke("hotkey_permission_status"),
                         {"ok": True, "value": {"accessibility": True, "input_monitoring": True, "hold_y_problem": None}})
        self.assertEqual(self.app.invoke("open_permission_settings"), {"ok": False, "error": "No permission is missing"})

    def test_settings(self):
        app = self.app
        self.assertEqual(app.invoke("get_settings"), {"ok": True, "value": DEFAULTS})
        self.assertEqual(self.invoke_text("get_settings"), json.dumps(DEFAULTS, separators=(",", ":")))
        chat = app.page("chat")
        chat.execute("window.__changed = []; window.__ZUVO__.listen('settings:changed', (e) => window.__changed.push(e.payload));")
        answer = app.invoke("set_settings", {"settings": {"summon": {"threshold_ms": 100}, "finalPass": {"timeout_seconds": 500}}})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["summon"]["threshold_ms"], 250)
        self.assertEqual(answer["value"]["finalPass"]["timeout_seconds"], 120)
        changed = wait_until(lambda: app.page("chat").execute("return window.__changed"), what="settings:changed")
        self.assertEqual(changed, [answer["value"]])
        self.assertEqual(json.loads(read(self.path("settings.json")))["settings"]["summon"]["threshold_ms"], 250)
        refused = app.invoke("set_settings", {"settings": {"summon": {"chord": "F5"}}})
        self.assertEqual(refused, {"ok": False, "error": "'F5' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)"})
        self.assertEqual(app.invoke("get_settings")["value"], answer["value"])


# The raw bridge message, as the page bridge would post it, with arguments nested 100,000 levels deep.
POST_DEEP = """
const done = arguments[arguments.length - 1];
const deep = '['.repeat(100000) + ']'.repeat(100000);
window.webkit.messageHandlers.zuvo.postMessage('["get_settings",' + deep + ']').then(done, (e) => done('error: ' + String(e)));
"""


class DeeplyNestedFiles(unittest.TestCase):
    """Files and page arguments nested 100,000 levels deep are malformed, never a crash."""

    @classmethod
    def setUpClass(cls):
        def make(data):
            deep = "[" * 100000 + "]" * 100000
            for name, text in (("settings.json", '{"settings":' + deep + "}"), ("setup.json", deep)):
                with open(os.path.join(data, name), "w") as f:
                    f.write(text)
        cls.app = app_over_data(cls, "zuvo-deep-", make)

    def test_the_application_starts_on_its_defaults_and_refuses_deep_arguments(self):
        app = self.app
        self.assertEqual(app.invoke("get_settings"), {"ok": True, "value": DEFAULTS})
        self.assertEqual(app.invoke("get_setup_state"), {"ok": True, "value": None})
        self.assertEqual(json.loads(app.page("mascot").execute_async(POST_DEEP)), {"ok": False, "error": "malformed call"})
        self.assertEqual(app.invoke("get_settings"), {"ok": True, "value": DEFAULTS}, "still running")


class FilesThatAreNotFiles(unittest.TestCase):
    """Named pipes at setup.json and settings.json: read without waiting, so the application starts."""

    @classmethod
    def setUpClass(cls):
        # The start waits for both pages: a read held by a pipe would never get there.
        cls.app = app_over_data(cls, "zuvo-fifo-", lambda data: [os.mkfifo(os.path.join(data, name))
                                                                for name in ("setup.json", "settings.json")])

    def test_the_application_is_usable_with_no_setup_record_and_its_default_settings(self):
        app = self.app
        self.assertEqual(app.invoke("get_setup_state"), {"ok": True, "value": None})
        self.assertEqual(app.invoke("get_settings"), {"ok": True, "value": DEFAULTS})
        # No record: the summon brings up the setup wizard's first screen.
        app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null);")
        wait_until(lambda: app.page("chat").execute(
            "const s = document.querySelector('.zuvo-setup section'); return s && s.getAttribute('aria-label');") == "Welcome",
            what="the welcome screen")


if __name__ == "__main__":
    unittest.main()
