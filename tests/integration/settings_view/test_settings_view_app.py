"""The settings view, the shortcut recorder and the about view in the real application, opened
from the chat window's header, with keys typed by xdotool and the GTK open dialog."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import ZuvoApp, out_of_view, screenshots_dir, wait_until  # noqa: E402

SETUP_DONE = {"version": 1, "consent": True, "repair": False,
              "steps": {"welcome": "done", "ollama": "done", "llm": "done", "stt": "done",
                        "microphone": "done", "summon": "done"}}

LISTEN = """
window.__heard = { summon: 0, settings: [] };
window.__ZUVO__.listen('hotkey:summon', () => { window.__heard.summon += 1; });
window.__ZUVO__.listen('settings:changed', (e) => window.__heard.settings.push(e.payload));
"""

# Clicks the button (or control) with this accessible name or text in the current page.
CLICK = """
const [name] = arguments;
const all = [...document.querySelectorAll('button, input, summary, select')];
const el = all.find((b) => b.getAttribute('aria-label') === name) || all.find((b) => b.textContent.trim() === name);
if (!el) return false;
el.click();
return true;
"""

TEXT = "return document.body.innerText"


class ViewTest(unittest.TestCase):
    settings = None
    words = None

    @classmethod
    def app_env(cls):
        """More environment for the application (a subclass's stand-ins)."""
        return None

    @classmethod
    def setUpClass(cls):
        data = cls.data = tempfile.mkdtemp(prefix=f"zuvo-views-{cls.__name__}-")
        with open(os.path.join(data, "setup.json"), "w", encoding="utf-8") as f:
            json.dump(SETUP_DONE, f)
        if cls.settings:
            with open(os.path.join(data, "settings.json"), "w", encoding="utf-8") as f:
                json.dump({"settings": cls.settings}, f)
        if cls.words:
            with open(os.path.join(data, "vocabulary.json"), "w", encoding="utf-8") as f:
                json.dump({"words": cls.words}, f)
        cls.app = ZuvoApp(data=data, env=cls.app_env())
        # These tests are about the views and the application's own Hold-Y: the summon listener that
        # the page starts (it rests while the application runs) goes.
        cls.app.stop_own_listener()
        for label in ("mascot", "chat"):
            cls.app.page(label).execute(LISTEN)
        cls.show_chat()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.data, ignore_errors=True)

    @classmethod
    def show_chat(cls):
        # As a summon does: the session wakes up and shows the chat window (Hold-Y is paused only
        # while the settings are open in a shown, awake chat window).
        app = cls.app
        app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null)")
        wait_until(lambda: app.page("chat").execute("return document.querySelector('[aria-label=\"Settings\"]') !== null"),
                   what="the chat header")
        chat = app.windows()["chat"]
        wait_until(lambda: app.x.window_info(chat["id"]).get("Map State") == "IsViewable", what="the chat window shown")
        app.x.x("xdotool", "windowactivate", "--sync", chat["id"])

    def chat(self):
        return self.app.page("chat")

    def click(self, name):
        wait_until(lambda: self.chat().execute(CLICK, name), what=f'"{name}" to click')

    def wait_text(self, text, label="chat", timeout=30):
        try:
            return wait_until(lambda: text in self.app.page(label).execute(TEXT), timeout=timeout, what=f'"{text}" shown')
        except TimeoutError:
            page = self.app.page(label).execute(TEXT)
            log = "\n".join(self.app.driver.driver_log().splitlines()[-30:])
            raise AssertionError(f'"{text}" not shown; the page reads:\n{page}\n--- log:\n{log}') from None

    def heard(self, label):
        return self.app.page(label).execute("return window.__heard")

    def read(self, name):
        with open(os.path.join(self.app.data, name), encoding="utf-8") as f:
            return json.load(f)

    def shot(self, name):
        # Two frames, so the picture shows what the page now holds.
        self.chat().execute_async("const done = arguments[arguments.length - 1];"
                                  "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
        with open(os.path.join(screenshots_dir(), f"app-{name}.png"), "wb") as f:
            f.write(self.chat().screenshot())

    def open_settings(self):
        self.click("Settings")
        self.wait_text("Summon Zuvo with")

    def editor_value(self, word):
        return self.chat().execute("const e = document.querySelector(`input[aria-label=\"Edit ${arguments[0]}\"]`);"
                                   "return e ? e.value : null", word)

    def point_and_click(self, selector):
        chat = self.chat()
        rect = chat.execute("const e = document.querySelector(arguments[0]); e.scrollIntoView({ block: 'center' });"
                            "const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]", selector)
        window = self.app.windows()["chat"]
        self.app.x.x("xdotool", "mousemove", str(window["x"] + int(rect[0] + rect[2] / 2)),
                     str(window["y"] + int(rect[1] + rect[3] / 2)), "click", "1")


class SettingsViewInTheApp(ViewTest):
    def test_hold_time_save_tester_words_and_import(self):
        app = self.app
        self.open_settings()
        self.shot("settings")
        chat = self.chat()
        # At the window's real size Save is seen without scrolling.
        self.assertIsNone(out_of_view(chat, "button", "Save"))
        chat.execute("""
            const s = document.querySelector('input[aria-label="Hold time in milliseconds"]');
            s.value = '600';
            s.dispatchEvent(new Event('input', { bubbles: true }));""")
        self.wait_text("Hold time: 600 ms")
        self.click("Save")
        self.wait_text("Saved.")
        wait_until(lambda: self.read("settings.json")["settings"]["summon"]["threshold_ms"] == 600, what="600 in settings.json")
        for label in ("mascot", "chat"):
            got = wait_until(lambda: self.heard(label)["settings"], what=f"settings:changed in {label}")
            self.assertEqual(got[-1]["summon"]["threshold_ms"], 600)

        # Hold-Y is paused while the view is open, so a long Y is only measured here.
        self.click("Test the hold time")
        self.wait_text("Press and hold Y for 600 ms or longer, then let go.")
        before = self.heard("mascot")["summon"]
        app.x.x("xdotool", "windowactivate", "--sync", app.windows()["chat"]["id"])
        app.x.x("xdotool", "keydown", "y")
        time.sleep(0.65)
        app.x.x("xdotool", "keyup", "y")
        self.wait_text("that summons Zuvo.", timeout=10)
        verdict = [line for line in chat.execute(TEXT).splitlines() if line.startswith("Held for ")]
        self.assertRegex(verdict[0], r"^Held for \d+ ms: that summons Zuvo\.$")
        time.sleep(0.5)
        self.assertEqual(self.heard("mascot")["summon"], before, "no hotkey:summon while settings are open")
        self.shot("settings-hold-time")
        self.click("Stop testing")

        chat.execute("""
            const f = document.querySelector('input[aria-label="New word"]');
            f.value = 'Kubernetes';
            f.dispatchEvent(new Event('input', { bubbles: true }));""")
        self.click("Add")
        wait_until(lambda: "Kubernetes" in self.read("vocabulary.json").get("words", []), what="the word stored")

        words = os.path.join(app.dir, "import words.txt")
        with open(words, "w", encoding="utf-8") as f:
            f.write("# mine\nPostgreSQL\r\nWebKitGTK\n")
        self.click("Import…")
        dialog = wait_until(lambda: app.x.x("xdotool", "search", "--name", "^Open File$").split(), what="the open dialog")
        # Typed into the dialog's location field; on a loaded machine the field may take a moment to
        # open, and a dialog that is still there after Return is given the path again.
        for _ in range(4):
            app.x.x("xdotool", "windowactivate", "--sync", dialog[0])
            app.x.x("xdotool", "key", "--clearmodifiers", "ctrl+l")
            time.sleep(0.5)
            app.x.x("xdotool", "key", "--clearmodifiers", "ctrl+a")
            app.x.x("xdotool", "type", "--delay", "20", words)
            time.sleep(0.5)
            app.x.x("xdotool", "key", "Return")
            try:
                wait_until(lambda: not app.x.x("xdotool", "search", "--name", "^Open File$").split(), timeout=5,
                           what="the dialog closed")
                break
            except TimeoutError:
                continue
        wait_until(lambda: self.read("vocabulary.json").get("words") == ["Kubernetes", "PostgreSQL", "WebKitGTK"],
                   what="the imported words stored")
        self.wait_text("WebKitGTK")
        chat.execute("document.querySelector('ul[aria-label=\"My words\"]').scrollIntoView({ block: 'center' })")
        self.shot("settings-words")


# Holds the chat page's set_settings answers until window.__releaseSave() is called.
HOLD_SAVES = """
const bridge = window.__ZUVO__;
const invoke = bridge.invoke;
window.__held = [];
window.__releaseSave = () => window.__held.splice(0).forEach((go) => go());
bridge.invoke = (cmd, ...rest) => {
  const answer = invoke(cmd, ...rest);
  if (cmd !== 'set_settings') return answer;
  const out = new Promise((go) => window.__held.push(go));
  // Counted once the page has had the answer.
  return out.then(() => answer).finally(() => setTimeout(() => (window.__answered += 1), 0));
};
window.__answered = 0;
"""

SLIDE = """
const [value] = arguments;
const s = document.querySelector('input[aria-label="Hold time in milliseconds"]');
s.value = String(value);
s.dispatchEvent(new Event('input', { bubbles: true }));
"""


class RefusalsInTheApp(ViewTest):
    words = ["Zuvo", "Ollama"]

    def test_a_refused_word_edit_stays_and_an_edit_during_a_save_is_kept(self):
        self.open_settings()
        self.wait_text("Ollama")
        chat = self.chat()
        # The word file can no longer be replaced: the back end refuses every change of the list.
        vocabulary = os.path.join(self.app.data, "vocabulary.json")
        os.remove(vocabulary)
        os.makedirs(os.path.join(vocabulary, "in the way"))
        self.click("Edit Zuvo")
        wait_until(lambda: self.editor_value("Zuvo") == "Zuvo", what="the Zuvo editor")
        self.app.x.x("xdotool", "key", "--clearmodifiers", "End")
        self.app.x.x("xdotool", "type", "--delay", "20", " app")
        wait_until(lambda: self.editor_value("Zuvo") == "Zuvo app", what="typed into the editor")
        # Going on to the next word with the pointer saves the first (the press takes the focus);
        # the refusal keeps it open with its text.
        self.point_and_click('button[aria-label="Edit Ollama"]')
        wait_until(lambda: chat.execute("return document.querySelector('.zuvo-view-footer [role=alert]') !== null"), what="the error line")
        self.assertEqual(self.editor_value("Zuvo"), "Zuvo app")
        self.assertEqual(self.editor_value("Ollama"), "Ollama")
        chat.execute("document.querySelector('ul[aria-label=\"My words\"]').scrollIntoView({ block: 'center' })")
        self.shot("settings-word-refused")

        chat.execute(HOLD_SAVES)
        chat.execute(SLIDE, 600)
        self.wait_text("Hold time: 600 ms")
        self.click("Save")
        wait_until(lambda: chat.execute("return window.__held.length") == 1, what="the save held")
        chat.execute(SLIDE, 750)
        self.wait_text("Hold time: 750 ms")
        chat.execute("document.querySelector('legend').scrollIntoView({ block: 'start' })")
        self.shot("settings-held-save")
        wait_until(lambda: self.read("settings.json")["settings"]["summon"]["threshold_ms"] == 600, what="600 stored")
        chat.execute("window.__releaseSave()")
        wait_until(lambda: chat.execute("return window.__answered") == 1, what="the answer given to the page")
        self.shot("settings-after-held-save")
        text = chat.execute(TEXT)
        self.assertIn("Hold time: 750 ms", text, "the edit made during the save stays")
        self.assertNotIn("Saved.", text)
        self.click("Save")
        wait_until(lambda: chat.execute("return window.__held.length") == 1, what="the second save held")
        chat.execute("window.__releaseSave()")
        self.wait_text("Saved.")
        self.assertEqual(self.read("settings.json")["settings"]["summon"]["threshold_ms"], 750)


# Holds the chat page's set_vocabulary answers (the back end has carried the change out) until
# window.__releaseWords() is called: a slow save as the page sees it.
HOLD_WORDS = """
const bridge = window.__ZUVO__;
const invoke = bridge.invoke;
window.__heldWords = [];
window.__releaseWords = () => window.__heldWords.splice(0).forEach((go) => go());
bridge.invoke = (cmd, ...rest) => {
  const answer = invoke(cmd, ...rest);
  if (cmd !== 'set_vocabulary') return answer;
  return new Promise((go) => window.__heldWords.push(go)).then(() => answer);
};
"""


class WordsTest(ViewTest):
    words = ["Zuvo", "Ollama", "Kubernetes"]

    def shown_words(self):
        return self.chat().execute("return [...document.querySelectorAll('.zuvo-word')].map((w) => w.textContent)")

    def keys(self, *keys):
        self.app.x.x("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, text):
        self.app.x.x("xdotool", "type", "--delay", "20", text)


class WordEditsInTheApp(WordsTest):

    def test_an_edit_into_another_word_is_refused_and_esc_during_a_slow_save_ends_the_edit(self):
        self.open_settings()
        self.wait_text("Kubernetes")
        chat = self.chat()
        stored = lambda: self.read("vocabulary.json")["words"]  # noqa: E731
        self.click("Edit Ollama")
        wait_until(lambda: self.editor_value("Ollama") == "Ollama", what="the Ollama editor")
        self.keys("ctrl+a")
        self.type("zuvo")
        self.keys("Return")
        self.wait_text("zuvo is already in the list as Zuvo.")
        self.assertEqual(self.editor_value("Ollama"), "zuvo", "the editor stays open with its text")
        self.assertEqual(stored(), ["Zuvo", "Ollama", "Kubernetes"])
        chat.execute("document.querySelector('ul[aria-label=\"My words\"]').scrollIntoView({ block: 'center' })")
        self.shot("settings-word-edit-refused")
        self.keys("Escape")
        wait_until(lambda: self.editor_value("Ollama") is None, what="the edit ended")
        self.assertEqual(self.shown_words(), ["Zuvo", "Ollama", "Kubernetes"])

        # Esc while the save is out ends the edit at once; the "s" typed after Enter is never saved.
        # Hold-Y is paused while the settings are open, so the y typed fast stays in the field too.
        chat.execute(HOLD_WORDS)
        self.click("Edit Ollama")
        wait_until(lambda: self.editor_value("Ollama") == "Ollama", what="the Ollama editor again")
        self.keys("End")
        self.type(" proxy")
        self.keys("Return")
        wait_until(lambda: chat.execute("return window.__heldWords.length") == 1, what="the save held")
        self.type("s")
        self.keys("Escape")
        wait_until(lambda: chat.execute("return document.querySelector('input[aria-label^=\"Edit \"]') === null"),
                   what="the editor closed before the answer")
        chat.execute("window.__releaseWords()")
        wait_until(lambda: "Ollama proxy" in self.shown_words(), what="the saved word shown")
        self.point_and_click('button[aria-label="Edit Kubernetes"]')
        wait_until(lambda: self.editor_value("Kubernetes") == "Kubernetes", what="the next editor")
        self.keys("Escape")
        wait_until(lambda: self.editor_value("Kubernetes") is None, what="the next edit ended")
        time.sleep(0.3)
        self.assertEqual(stored(), ["Zuvo", "Ollama proxy", "Kubernetes"])
        self.assertEqual(self.shown_words(), ["Zuvo", "Ollama proxy", "Kubernetes"])
        self.assertEqual(chat.execute("return window.__heldWords.length"), 0, "nothing more was saved")
        chat.execute("document.querySelector('ul[aria-label=\"My words\"]').scrollIntoView({ block: 'center' })")
        self.shot("settings-words-after-esc-during-save")


class SecondEditInTheApp(WordsTest):
    """A word edited, Enter, Esc while its save is out, then edited again before the answer (the row
    still reads the old word): each edit is stored in turn. Every text holds y's and ends in one
    right before Enter, typed in bursts as a fast typist does: Hold-Y is paused while the settings
    are open, so each y lands where it was typed."""

    # Many y's: an unpaused Hold-Y loses or moves one now and then, not every time.
    ROUNDS = (("Ollama", " proxy yay", "Ollama yearly yoyo"), ("Zuvo", " daily yay", "Zuvo ready yy"),
              ("Kubernetes", " y yy", "Kubernetes only yay"))

    def burst(self, *keys):
        """Keys (a text's letters among them) typed as one xdotool command, 20 ms apart."""
        self.app.x.x("xdotool", "key", "--delay", "20", *("space" if k == " " else k for k in keys))

    def held(self):
        return self.chat().execute("return window.__heldWords.length")

    def test_a_second_edit_during_a_slow_save_is_stored_after_the_first(self):
        self.open_settings()
        self.wait_text("Kubernetes")
        chat = self.chat()
        stored = lambda: self.read("vocabulary.json")["words"]  # noqa: E731
        chat.execute(HOLD_WORDS)
        expected = list(self.words)
        for word, more, second in self.ROUNDS:
            with self.subTest(word=word):
                self.click(f"Edit {word}")
                wait_until(lambda: self.editor_value(word) == word, what=f"the {word} editor")
                self.burst("End", *more, "Return")
                wait_until(lambda: self.held() == 1, what="the first save held")
                first = [word + more if w == word else w for w in expected]
                self.assertEqual(stored(), first, "the first edit stored")
                self.keys("Escape")
                wait_until(lambda: self.editor_value(word) is None, what="the first edit ended")
                self.assertEqual(self.shown_words(), expected, "the row still reads the old word")
                self.click(f"Edit {word}")
                wait_until(lambda: self.editor_value(word) == word, what=f"the {word} editor again")
                self.burst("ctrl+a", *second, "Return")
                # The second save goes out once the first is answered, on the list it left.
                time.sleep(0.3)
                self.assertEqual(self.held(), 1, "one save out at a time")
                self.assertEqual(stored(), first)
                chat.execute("window.__releaseWords()")
                expected = [second if w == word else w for w in expected]
                wait_until(lambda: self.held() == 1 and stored() == expected, what=f"{second} stored")
                chat.execute("window.__releaseWords()")
                wait_until(lambda: self.shown_words() == expected, what=f"{second} shown")
                self.assertEqual(stored(), expected)
                self.assertIsNone(chat.execute("return document.querySelector('input[aria-label^=\"Edit \"]')"), "no editor left")
        chat.execute("document.querySelector('ul[aria-label=\"My words\"]').scrollIntoView({ block: 'center' })")
        self.shot("settings-second-edit-during-save")


TYPE_INTO = """
const [label, text] = arguments;
const f = document.querySelector(`input[aria-label="${label}"]`);
f.focus();
f.value = text;
f.dispatchEvent(new Event('input', { bubbles: true }));
"""


class FullListInTheApp(ViewTest):
    words = ["Zuvo", "Ollama"] + [f"word{i}" for i in range(498)]

    def test_a_word_past_the_cap_and_a_cut_word_say_so(self):
        self.open_settings()
        self.wait_text("word497")
        chat = self.chat()
        chat.execute("document.querySelector('input[aria-label=\"New word\"]').focus()")
        self.app.x.x("xdotool", "type", "--delay", "20", "Kubernetes")
        self.app.x.x("xdotool", "key", "Return")
        self.wait_text("The list holds at most 500 words; Kubernetes was not added.")
        self.assertEqual(len(self.read("vocabulary.json")["words"]), 500)
        self.assertNotIn("Kubernetes", self.read("vocabulary.json")["words"])
        self.shot("settings-full-list")

        # With room again, a word of 78 letters and a family emoji (five code points) is cut before
        # the emoji, not inside it.
        self.click("Delete word0")
        wait_until(lambda: len(self.read("vocabulary.json")["words"]) == 499, what="a word deleted")
        phrase = "The quick brown fox jumps over the lazy dog and keeps on running past the barn"
        chat.execute(TYPE_INTO, "New word", phrase + "\U0001F469\u200D\U0001F469\u200D\U0001F467")
        self.click("Add")
        self.wait_text("Words hold at most 80 characters, so the word was shortened.")
        self.assertEqual(self.read("vocabulary.json")["words"][-1], phrase)
        chat.execute("[...document.querySelectorAll('.zuvo-word')].at(-1).scrollIntoView({ block: 'center' })")
        self.shot("settings-word-shortened")


class RecorderInTheApp(ViewTest):
    settings = {"summon": {"mode": "chord", "threshold_ms": 400, "chord": "CommandOrControl+Shift+Y"}}

    def summons(self):
        return self.heard("mascot")["summon"]

    def press_expecting(self, keys, summons, what):
        before = self.summons()
        self.app.x.x("xdotool", "key", "--clearmodifiers", keys)
        if summons:
            # The page gives the chord back with a command it does not wait for; a press that comes
            # before the grab is taken again is pressed once more.
            for _ in range(3):
                try:
                    wait_until(lambda: self.summons() > before, timeout=4, what=what)
                    return
                except TimeoutError:
                    self.app.x.x("xdotool", "key", "--clearmodifiers", keys)
            self.fail(f"{what}: no hotkey:summon")
        else:
            time.sleep(0.6)
            self.assertEqual(self.summons(), before, what)

    def start_recording(self):
        self.click("Change")
        self.wait_text("Press the keys you want to use, together. Esc cancels.")
        # The page asks for the shortcuts to be let go without waiting; a command sent after it from
        # the same page is answered after it was carried out.
        self.assertTrue(self.app.invoke("get_settings", label="chat")["ok"])

    def test_recording_saving_and_focus_loss(self):
        app = self.app
        self.open_settings()
        self.wait_text("Ctrl+Shift+Y")
        self.start_recording()
        self.press_expecting("ctrl+shift+y", False, "the old chord summons nothing while recording")
        # That press was recorded: record the one we want instead.
        self.start_recording()
        self.app.x.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+k")
        self.wait_text("Ctrl+Shift+K")
        self.shot("recorder-recorded")
        self.click("Save")
        self.wait_text("Saved.")
        self.assertEqual(self.read("settings.json")["settings"]["summon"]["chord"], "CommandOrControl+Shift+K")
        self.press_expecting("ctrl+shift+k", True, "the new chord summons")
        self.show_chat()
        self.press_expecting("ctrl+shift+y", False, "the old chord is gone")

        # A recording that ends because the user goes to another program gives the chord back. (The
        # mascot is no such window: it hands the keyboard to the shown chat.)
        other = app.x.another_program()  # it takes the keyboard as it opens
        app.x.x("xdotool", "windowactivate", "--sync", app.windows()["chat"]["id"])
        self.start_recording()
        app.x.x("xdotool", "windowactivate", "--sync", other)
        wait_until(lambda: "Change" in self.chat().execute(TEXT), what="recording ended by focus loss")
        self.press_expecting("ctrl+shift+k", True, "the active chord is registered again")


class AboutInTheApp(ViewTest):
    def test_search_and_entries(self):
        self.click("About Zuvo")
        self.wait_text("Your voice and prompts never leave this device.")
        wait_until(lambda: self.chat().execute("return document.querySelectorAll('details').length") > 100,
                   what="the catalogue")
        chat = self.chat()
        chat.execute("""
            const f = document.querySelector('input[aria-label="Search licences"]');
            f.value = 'mit';
            f.dispatchEvent(new Event('input', { bubbles: true }));""")
        counts = wait_until(lambda: chat.execute(
            "return [...document.querySelectorAll('.zuvo-about-group:not([hidden]) h3')].map((h) => h.textContent)"),
            what="groups after the search")
        self.assertTrue(all(c.endswith(")") for c in counts), counts)
        chat.execute("[...document.querySelectorAll('details:not([hidden])')].find((d) => d.textContent.includes('Whisper base.en'))"
                     ".querySelector('summary').click()")
        wait_until(lambda: chat.execute("return document.querySelectorAll('details[open] pre').length") >= 1,
                   what="an opened entry with its text")
        self.shot("about-search-open")
        chat.execute("""
            const f = document.querySelector('input[aria-label="Search licences"]');
            f.value = 'gemma';
            f.dispatchEvent(new Event('input', { bubbles: true }));
            document.querySelector('details:not([hidden]) summary').click();""")
        self.wait_text("Full licence text not bundled; see the licence identifier above.")
        self.shot("about-entry-without-text")
        # WebKitGTK's copyright file gives its sources under several licences, file by file, and none
        # for the library as a whole: said in words, with the file.
        chat.execute("""
            const f = document.querySelector('input[aria-label="Search licences"]');
            f.value = 'libwebkit2gtk';
            f.dispatchEvent(new Event('input', { bubbles: true }));
            document.querySelector('details:not([hidden]) summary').click();""")
        shown = wait_until(lambda: chat.execute(
            "const d = document.querySelector('details:not([hidden])');"
            "return d.open && d.querySelector('pre') ? [d.querySelector('summary').textContent,"
            " d.querySelector('.zuvo-licence-details').textContent, d.querySelector('pre').textContent] : null"),
            what="WebKitGTK's entry open")
        summary, details, text = shown
        self.assertTrue(summary.startswith("libwebkit2gtk-4.1-0 "), summary)
        self.assertTrue(summary.endswith(" several licences, in its copyright text"), summary)
        self.assertIn("Several licences apply to its sources, file by file, and its copyright file names none"
                      " for the library as a whole; the file follows.", details)
        with open("/usr/share/doc/libwebkit2gtk-4.1-0/copyright", encoding="utf-8") as f:
            self.assertEqual(text, f.read())
        self.shot("about-webkit")


if __name__ == "__main__":
    unittest.main()
