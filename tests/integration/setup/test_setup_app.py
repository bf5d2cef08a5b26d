"""The setup wizard in the real application: the simulated walk by clicking, and the two permission
requests as the pages reach them."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("harness", "ollama", "downloads"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes"))
from zuvo_harness import XSession, ZuvoApp, binary_dir, click_first, out_of_view, process_gone, processes_of, wait_until  # noqa: E402
from download_server import DownloadServer  # noqa: E402
from test_downloads_app import make_archive  # noqa: E402
from test_ollama_app import write_release  # noqa: E402

CATALOGUE = os.path.join(HERE, "..", "..", "..", "src", "models", "models.json")
STEPS = ["welcome", "ollama", "llm", "stt", "microphone", "summon"]

BANNER = "Simulated setup (development): nothing is downloaded or installed."
# Every record the chat page saves, in order: a step's short "running" is seen however fast it passes.
RECORD_SAVES = """
const z = window.__ZUVO__;
const invoke = z.invoke.bind(z);
window.__savedSteps = [];
z.invoke = (cmd, args, options) => {
  if (cmd === 'save_setup_state' && args && args.state && args.state.steps) window.__savedSteps.push({ ...args.state.steps });
  return invoke(cmd, args, options);
};
"""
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

    def chat_state(self):
        return self.page().execute("const c = document.querySelector('.state-chip'); return c ? c.textContent : null;")

    def wait_screen(self, name, timeout=60):
        return wait_until(lambda: self.screen() == name, timeout=timeout, what=f"the {name} screen")

    def click(self, text):
        # A real pointer click on the first enabled button (or label) with this text.
        click_first(self.page(), f"//button[normalize-space()='{text}' and not(@disabled)] | //label[normalize-space()='{text}']",
                    f"'{text}'")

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
        # Under the banner, at the window's real size, the consent and Continue are seen without scrolling.
        self.assertIsNone(out_of_view(wizard.page(), "label", "I agree to download these (and install Ollama if it is missing)."))
        self.assertIsNone(out_of_view(wizard.page(), "button", "Continue"))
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
        # The walk ends on the chat's idle view: the page told the controller that setup is done.
        wait_until(lambda: wizard.chat_state() == "idle", what="the chat idle after setup")
        self.assertIsNone(wizard.screen())
        # The simulation stored nothing on disk; the page shell finished setup.
        self.assertFalse(os.path.exists(os.path.join(self.app.data, "setup.json")))


class RealSetupInTheApp(unittest.TestCase):
    """The real interface: the installer and the speech models from the HTTPS stand-in, the stand-in model
    server installed, started and pulled from, the permissions passed silently (Linux grants both)."""

    @classmethod
    def setUpClass(cls):
        # Class cleanups run last first, and also when a later step here fails.
        cls.dir = tempfile.mkdtemp(prefix="zuvo-setup-real-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        release = os.path.join(cls.dir, "ollama-linux-amd64.tar.zst")
        release_digest = write_release(release)
        model = os.path.join(cls.dir, "model.tar.bz2")
        cls.model_digest = make_archive(model, {"model/tokens.txt": b"a 0\n", "model/encoder.onnx": os.urandom(3_000_000)})
        with open(CATALOGUE) as f:
            doc = json.load(f)
        cls.speech = [m["id"] for m in doc["models"] if m["kind"] in ("stt-stream", "stt-final")]
        cls.script = {"/release.tar.zst": {"file": release}}
        for model_id in cls.speech:
            # The first transfer of every speech model dies half way; the stand-in is then down.
            cls.script[f"/{model_id}.tar.bz2"] = {"file": model, "answers": [{"chunkDelayMs": 5, "killAfter": 1_500_000}]}
        cls.downloads = DownloadServer(cls.script)
        cls.addClassCleanup(cls.downloads.close)
        for m in doc["models"]:
            if m["id"] in cls.speech:
                m["url"], m["sha256"] = cls.downloads.url(f"/{m['id']}.tar.bz2"), cls.model_digest
        catalogue = os.path.join(cls.dir, "models.json")
        with open(catalogue, "w") as f:
            json.dump(doc, f)
        endpoints = cls.downloads.endpoints_file(
            cls.dir, catalogue=catalogue,
            model_server_archive={"url": cls.downloads.url("/release.tar.zst"), "sha256": release_digest})
        # A data folder below /home, so that failure texts name a path in a home folder (CI runs as root).
        try:
            cls.home_dir = tempfile.mkdtemp(prefix="zuvo-setup-", dir="/home")
            cls.addClassCleanup(shutil.rmtree, cls.home_dir, ignore_errors=True)
        except OSError:
            cls.home_dir = None
        data = os.path.join(cls.home_dir, "data") if cls.home_dir else None
        cls.app = ZuvoApp(setup=False, data=data, env={"ZUVO_TEST_ENDPOINTS": endpoints})
        cls.addClassCleanup(cls.app.close)

    def stored_steps(self):
        try:
            with open(os.path.join(self.app.data, "setup.json")) as f:
                return json.load(f)["steps"]
        except (OSError, ValueError, KeyError):
            return None

    def saves_until(self, done, timeout, what):
        """Waits for `done`; gives the steps of every record the page saved meanwhile, in order."""
        wait_until(done, timeout=timeout, what=what)
        return self.app.page("chat").execute("const s = window.__savedSteps; window.__savedSteps = []; return s;")

    def failure_text(self):
        return self.app.page("chat").execute(
            "const p = document.querySelector('.zuvo-setup-failure p'); return p ? p.textContent : null;")

    def test_after_consent_the_network_steps_run_by_themselves_and_a_failure_continues_on_try_again(self):
        wizard = Wizard(self.app)
        self.app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null);")
        wizard.wait_screen("Welcome")
        self.assertIsNone(wizard.banner())
        self.app.page("chat").execute(RECORD_SAVES)
        wizard.click("I agree to download these (and install Ollama if it is missing).")
        wizard.click("Continue")

        # Install, start, pull; then the first speech model's transfer dies with the stand-in.
        seen = self.saves_until(lambda: self.failure_text() is not None, 120, "the failure panel")
        wizard.shot("setup-app-real-stt-failed")
        self.assertEqual(wizard.screen(), "Speech models")
        for step in ("ollama", "llm"):
            statuses = [s[step] for s in seen]
            self.assertIn("running", statuses, step)
            self.assertEqual(statuses[-1], "done", step)
            self.assertLess(statuses.index("running"), statuses.index("done"), step)
        self.assertEqual(self.stored_steps()["stt"], "error")
        self.assertTrue(os.path.islink(os.path.join(self.app.home, ".local", "bin", "ollama")))

        # Back up: Try again resumes the transfers and the permission steps pass silently.
        self.downloads.set_script({**self.script, **{f"/{m}.tar.bz2": {"file": self.script[f"/{m}.tar.bz2"]["file"]}
                                                     for m in self.speech}})
        self.downloads.restart()
        wizard.click("Try again")
        seen = self.saves_until(lambda: wizard.screen() == "Done", 120, "the done screen")
        self.assertEqual(self.stored_steps(), {step: "done" for step in STEPS})
        self.assertIn("running", [s["stt"] for s in seen])
        self.assertEqual(seen[-1], {step: "done" for step in STEPS}, "the last save is the record on disk")
        ranged = [r for r in self.downloads.requests() if r.get("range")]
        self.assertTrue(ranged, "the second transfer resumed what the first one kept")
        wizard.shot("setup-app-real-done")
        models = os.path.join(self.app.data, "models")
        installed = [m for m in self.speech if os.path.exists(os.path.join(models, m, ".complete"))]
        self.assertEqual(len(installed), 2, installed)

    def test_quitting_stops_the_model_server_it_started(self):
        # Runs last (unittest sorts by name): the walk installed and started the stand-in server.
        app = self.app
        servers = processes_of(app.data, "serve")
        if not servers:
            self.skipTest("the walk started no model server")
        app.quit()
        wait_until(lambda: all(process_gone(s) for s in servers), timeout=10, what="the model server to end")

    def test_copy_details_hides_the_home_folder(self):
        # Runs after the walk (unittest sorts by name): set up again for repair, a file in place of models/.
        if not self.home_dir:
            self.skipTest("no folder can be made below /home")
        app = self.app
        shutil.rmtree(os.path.join(app.data, "models"))
        with open(os.path.join(app.data, "models"), "w") as f:
            f.write("not a folder")
        record = {"version": 1, "consent": True, "repair": True,
                  "steps": {step: ("done" if step in ("welcome", "ollama", "llm") else "pending") for step in STEPS}}
        self.assertTrue(app.invoke("save_setup_state", {"state": record})["ok"])
        app.page("chat").execute("location.reload();")
        time.sleep(1)
        app.labels.pop("chat", None)
        wait_until(app._both_views, timeout=60, what="the chat page again")
        wizard = Wizard(app)
        wait_until(lambda: self.failure_text() is not None, timeout=60, what="the failure panel")
        text = self.failure_text()
        self.assertIn(self.home_dir, text)
        wizard.shot("setup-app-real-models-failed")
        subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], env=app.env, check=False)
        wizard.click("Copy details")
        wait_until(lambda: wizard.page().execute(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Copied')"), what="Copied")
        copied = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=app.env, capture_output=True, text=True,
                                timeout=10).stdout
        self.assertIn("\nerror: " + text.replace(self.home_dir, "~") + "\n", copied)
        self.assertNotIn(self.home_dir, copied)
        self.assertTrue(copied.startswith("Zuvo setup details\nstep: stt\n"), copied)


class SummonStepWithoutXTest(unittest.TestCase):
    """The real setup's summon step on an X server without the XTEST extension, which Hold-Y needs:
    the step says so and offers the chord, and Done names the summon in effect."""

    @classmethod
    def setUpClass(cls):
        cls.x = XSession(server_options=("-extension", "XTEST"))
        cls.addClassCleanup(cls.x.close)
        cls.data = tempfile.mkdtemp(prefix="zuvo-setup-no-xtest-")
        cls.addClassCleanup(shutil.rmtree, cls.data, ignore_errors=True)
        record = {"version": 1, "consent": True, "repair": False,
                  "steps": {step: ("pending" if step in ("microphone", "summon") else "done") for step in STEPS}}
        with open(os.path.join(cls.data, "setup.json"), "w") as f:
            json.dump(record, f)
        cls.app = ZuvoApp(x=cls.x, data=cls.data)
        cls.addClassCleanup(cls.app.close)

    def failure_text(self):
        return self.app.page("chat").execute(
            "const p = document.querySelector('.zuvo-setup-failure p'); return p ? p.textContent : null;")

    def test_the_summon_step_offers_the_chord_and_done_names_it(self):
        app, wizard = self.app, Wizard(self.app)
        app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null);")
        # The microphone passes silently; the summon step's quiet check does not.
        wizard.wait_screen("Summon key")
        wait_until(lambda: app.page("chat").execute(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Turn on hold-Y' && !b.disabled)"),
            what="the summon step waiting for its button")
        time.sleep(0.5)
        self.assertEqual(wizard.screen(), "Summon key")
        self.assertIsNone(self.failure_text())
        wizard.click("Turn on hold-Y")
        wait_until(lambda: self.failure_text() is not None, what="the failure panel")
        self.assertTrue(self.failure_text().startswith("Zuvo cannot watch the keyboard here, so holding Y does not work"),
                        self.failure_text())
        wizard.shot("setup-app-no-xtest-summon")
        wizard.click("Skip and use Ctrl+Shift+Y instead")
        wizard.wait_screen("Done")
        wait_until(lambda: "Summon Zuvo with: Ctrl+Shift+Y" in app.page("chat").execute("return document.body.innerText"),
                   what="Done naming the chord")
        wizard.shot("setup-app-no-xtest-done")
        with open(os.path.join(self.data, "settings.json")) as f:
            self.assertEqual(json.load(f)["settings"]["summon"]["mode"], "chord")
        # The chord is in effect: no notice is left standing. What the step asked of the back end:
        self.assertEqual(app.invoke("get_notice"), {"ok": True, "value": None})
        self.assertEqual(app.invoke("hotkey_permission_status")["value"], {
            "accessibility": True, "input_monitoring": True, "hold_y_problem": "the X server has no XTEST extension"})


GRAB_PROBE = os.path.join(binary_dir(), "tests", "integration", "listener", "zuvo_grab_probe")
# A record whose summon step is next: the microphone passes by itself.
AT_THE_SUMMON = {"version": 1, "consent": True, "repair": False,
                 "steps": {step: ("pending" if step in ("microphone", "summon") else "done") for step in STEPS}}
# What no text of the summon step may show: the chord as stored, X's key names, the back end's raw text.
STORED_FORMS = re.compile(r"CommandOrControl|Control\+|KeyY|BadAccess|could not register")


def hold_keys(x, *key):
    """Another X client that holds a passive grab of `key` (a keysym and modifiers) until it is closed."""
    holder = subprocess.Popen([GRAB_PROBE, "--hold", *key], env=x.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    line = holder.stdout.readline().strip()
    if line != "held":
        holder.stdin.close()
        holder.wait(10)
        raise AssertionError(f"the other program could not take {key}: {line!r}")
    return holder


def let_go(holder):
    holder.stdin.close()  # the end of its input lets the grab go
    holder.wait(10)


class SummonStepPage:
    """The summon step of a real setup started at it, through the driver."""

    def __init__(self, test, x, name):
        self.data = tempfile.mkdtemp(prefix=f"zuvo-setup-{name}-")
        test.addCleanup(shutil.rmtree, self.data, ignore_errors=True)
        with open(os.path.join(self.data, "setup.json"), "w") as f:
            json.dump(AT_THE_SUMMON, f)
        self.app = ZuvoApp(x=x, data=self.data)
        test.addCleanup(self.app.close)
        self.wizard = Wizard(self.app)

    def chat(self):
        return self.app.page("chat")

    def text(self):
        return self.chat().execute("const s = document.querySelector('.zuvo-setup section'); return s ? s.innerText : '';")

    def failure(self):
        return self.chat().execute("const p = document.querySelector('.zuvo-setup-failure p'); return p ? p.textContent : null;")

    def intro(self):
        return self.chat().execute("return document.querySelector('.zuvo-setup section p').textContent")

    def open(self):
        self.app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null);")
        self.wizard.wait_screen("Summon key")
        # The quiet check has found Hold-Y out of reach: the step waits for its button.
        wait_until(lambda: self.chat().execute(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Turn on hold-Y' && !b.disabled)"),
            what="the summon step waiting for its button")

    def fail_with(self, button, start):
        before = self.failure()
        self.wizard.click(button)
        wait_until(lambda: (self.failure() or "").startswith(start) and self.failure() != before,
                   what=f"the failure after '{button}'")
        return self.failure()

    def settle(self):
        self.chat().execute_async("const done = arguments[arguments.length - 1];"
                                  "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));")

    def named_on_done(self):
        self.wizard.wait_screen("Done")
        wait_until(lambda: self.chat().execute(
            "const s = document.querySelector('section[aria-label=Done] strong'); return s && s.textContent !== '…';"),
            what="Done naming the summon")
        return self.chat().execute("return document.querySelector('section[aria-label=Done] strong').textContent")

    def stored_summon(self):
        with open(os.path.join(self.data, "settings.json")) as f:
            return json.load(f)["settings"]["summon"]

    def press_chord(self, *keys):
        """Keys pressed together and let go, through the driver: WebKit makes the key events itself,
        which needs no XTEST."""
        down = [{"type": "keyDown", "value": k} for k in keys]
        up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.chat().s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
        self.chat().s("DELETE", "/actions")


CTRL, ALT = "\ue009", "\ue00a"


class SummonStepWithNeitherSummon(unittest.TestCase):
    """The real setup's summon step on an X server without XTEST, where another X client holds
    Ctrl+Shift+Y: neither Hold-Y nor the chord can be had. The step offers another shortcut, recorded
    there, or none for now; Done says how to call Zuvo then. No text shows the chord as stored."""

    @classmethod
    def setUpClass(cls):
        cls.x = XSession(server_options=("-extension", "XTEST"))
        cls.addClassCleanup(cls.x.close)
        cls.holder = hold_keys(cls.x, "y", "ctrl", "shift")
        cls.addClassCleanup(let_go, cls.holder)

    def both_refused(self, step, name):
        step.open()
        self.assertTrue(step.intro().startswith(
            "Hold the Y key anywhere to summon Zuvo. This needs an X11 session with the XTEST extension."), step.intro())
        step.fail_with("Turn on hold-Y", "Zuvo cannot watch the keyboard here")
        refused = step.fail_with("Skip and use Ctrl+Shift+Y instead", "Ctrl+Shift+Y")
        self.assertEqual(refused, "Ctrl+Shift+Y does not work here: another program holds it. "
                                  "Choose another shortcut, or go on without one.")
        self.assertEqual(step.chat().execute("return document.querySelector('[aria-label=\"Shortcut\"]').textContent"),
                         "Ctrl+Shift+Y")
        self.assertNotRegex(step.text(), STORED_FORMS)
        self.assertEqual(step.wizard.screen(), "Summon key")
        step.chat().execute("document.querySelector('.zuvo-setup-other-chord').scrollIntoView({block: 'center'})")
        step.settle()
        step.wizard.shot(f"setup-app-summon-both-taken-{name}")

    def test_another_shortcut_chosen_there_reaches_done_naming_it(self):
        step = SummonStepPage(self, self.x, "other-chord")
        self.both_refused(step, "other-chord")
        # A chord recorded there that another client holds too is refused in the same words.
        other = hold_keys(self.x, "j", "ctrl", "alt")
        self.addCleanup(let_go, other)
        step.wizard.click("Change")
        wait_until(lambda: "Press the keys you want to use, together." in step.text(), what="the recorder listening")
        step.press_chord(CTRL, ALT, "j")
        wait_until(lambda: (step.failure() or "").startswith("Ctrl+Alt+J"), what="the recorded chord refused")
        self.assertEqual(step.failure(), "Ctrl+Alt+J does not work here: another program holds it. "
                                         "Choose another shortcut, or go on without one.")
        self.assertEqual(step.chat().execute("return document.querySelector('[aria-label=\"Shortcut\"]').textContent"),
                         "Ctrl+Alt+J")
        self.assertNotRegex(step.text(), STORED_FORMS)
        step.settle()
        step.wizard.shot("setup-app-summon-recorded-chord-taken")
        step.wizard.click("Change")
        wait_until(lambda: "Press the keys you want to use, together." in step.text(), what="the recorder listening again")
        step.press_chord(CTRL, ALT, "k")
        self.assertEqual(step.named_on_done(), "Ctrl+Alt+K")
        self.assertEqual(step.stored_summon()["mode"], "chord")
        self.assertEqual(step.stored_summon()["chord"], "CommandOrControl+Alt+K")
        self.assertNotIn("Until then", step.text())
        self.assertNotRegex(step.text(), STORED_FORMS)
        # The chord works: no notice is left standing.
        self.assertEqual(step.app.invoke("get_notice"), {"ok": True, "value": None})
        step.settle()
        step.wizard.shot("setup-app-summon-done-other-chord")
        step.wizard.click("Start using Zuvo")
        wait_until(lambda: step.wizard.screen() is None, what="the chat after setup")

    def test_going_on_without_a_summon_reaches_done_saying_how_to_call_zuvo(self):
        step = SummonStepPage(self, self.x, "no-summon")
        self.both_refused(step, "no-summon")
        step.wizard.click("Go on without a summon")
        self.assertEqual(step.named_on_done(), "nothing for now (choose a shortcut in Settings)")
        self.assertIn("Until then, open Zuvo from its icon in the tray (Show / Hide), or start Zuvo from your "
                      "applications menu.", step.text())
        self.assertNotRegex(step.text(), STORED_FORMS)
        self.assertFalse(os.path.exists(os.path.join(step.data, "settings.json")), "nothing stored changed")
        step.settle()
        step.wizard.shot("setup-app-summon-done-no-summon")
        step.wizard.click("Start using Zuvo")
        wait_until(lambda: step.wizard.screen() is None, what="the chat after setup")


class SummonStepWithTheYKeyHeld(unittest.TestCase):
    """The real setup's summon step on an X server with XTEST, where another X client holds the Y key:
    the step names that, not a missing XTEST, as hotkey_permission_status reports it."""

    @classmethod
    def setUpClass(cls):
        cls.x = XSession()
        cls.addClassCleanup(cls.x.close)
        cls.holder = hold_keys(cls.x, "y")
        cls.addClassCleanup(let_go, cls.holder)

    def test_the_step_says_another_program_holds_the_y_key(self):
        step = SummonStepPage(self, self.x, "y-held")
        step.open()
        self.assertEqual(step.app.invoke("hotkey_permission_status")["value"], {
            "accessibility": True, "input_monitoring": True,
            "hold_y_problem": "the X server refused the keyboard hook; another program holds the Y key"})
        self.assertEqual(step.intro(), "Hold the Y key anywhere to summon Zuvo. Another program holds the Y key now, so "
                                       "Zuvo cannot watch it. If you prefer, use Ctrl+Shift+Y instead.")
        failure = step.fail_with("Turn on hold-Y", "Another program holds the Y key")
        self.assertEqual(failure, "Another program holds the Y key, so Zuvo cannot notice when you hold it. Close that "
                                  "program and press Try again, or skip this and use Ctrl+Shift+Y instead.")
        self.assertNotIn("XTEST", step.text())
        step.settle()
        step.wizard.shot("setup-app-summon-y-held")
        # The chord is free here: the skip reaches Done naming it.
        step.wizard.click("Skip and use Ctrl+Shift+Y instead")
        self.assertEqual(step.named_on_done(), "Ctrl+Shift+Y")


class SetupHiddenDuringItsDownload(unittest.TestCase):
    """The wizard hidden during the speech models' slow download (Esc, the tray's Show/Hide twice) and
    summoned again: the step is still running with its progress and Cancel, and setup reaches Done."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zuvo-setup-hidden-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        model = os.path.join(cls.dir, "model.tar.bz2")
        digest = make_archive(model, {"model/tokens.txt": b"a 0\n", "model/encoder.onnx": os.urandom(1_500_000)})
        with open(CATALOGUE) as f:
            doc = json.load(f)
        cls.speech = [m["id"] for m in doc["models"] if m["kind"] in ("stt-stream", "stt-final")]
        # About nine seconds a model, in 64 KiB pieces.
        cls.downloads = DownloadServer({f"/{m}.tar.bz2": {"file": model, "answers": [{"chunkDelayMs": 400}]}
                                        for m in cls.speech})
        cls.addClassCleanup(cls.downloads.close)
        for m in doc["models"]:
            if m["id"] in cls.speech:
                m["url"], m["sha256"] = cls.downloads.url(f"/{m['id']}.tar.bz2"), digest
        catalogue = os.path.join(cls.dir, "models.json")
        with open(catalogue, "w") as f:
            json.dump(doc, f)
        endpoints = cls.downloads.endpoints_file(cls.dir, catalogue=catalogue)
        # Consent given, the language engine and model in place: the speech models come next.
        data = os.path.join(cls.dir, "data")
        os.makedirs(data)
        with open(os.path.join(data, "setup.json"), "w") as f:
            json.dump({"version": 1, "consent": True, "repair": False,
                       "steps": {step: ("done" if step in ("welcome", "ollama", "llm") else "pending") for step in STEPS}}, f)
        cls.app = ZuvoApp(setup=False, data=data, env={"ZUVO_TEST_ENDPOINTS": endpoints})
        cls.addClassCleanup(cls.app.close)

    def progress_line(self):
        return self.app.page("chat").execute(
            "const p = document.querySelector('.zuvo-setup-progress-line'); return p ? p.textContent : null;")

    def chat_shown(self):
        chat = self.app.windows()["chat"]
        return self.app.x.window_info(chat["id"]).get("Map State") == "IsViewable"

    def summon(self):
        self.app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null);")
        wait_until(self.chat_shown, what="the chat window shown")

    def downloading(self, label, timeout=60):
        """Waits for a progress line of `label` (a pattern) that has begun; gives the line."""
        line = re.compile("(?:" + label + r") · ([0-9]+)%")
        found = wait_until(lambda: (m := line.match(self.progress_line() or "")) and int(m.group(1)) > 0 and m,
                           timeout=timeout, what=f"{label} downloading")
        return found.group(0)

    def mark_the_wizard(self):
        self.app.page("chat").execute("document.querySelector('.zuvo-setup').__kept = true;")

    def still_running(self, wizard, label):
        """The step as it was: the same wizard (not one started anew, which would join the download
        and look the same a moment later), its screen, its progress (moving on), its Cancel, no failure."""
        wizard.wait_screen("Speech models")
        self.assertTrue(self.app.page("chat").execute("return document.querySelector('.zuvo-setup').__kept === true"),
                        "the wizard was started anew")
        shown = self.downloading(label)
        self.assertIsNone(self.app.page("chat").execute(
            "const p = document.querySelector('.zuvo-setup-failure'); return p ? p.textContent : null;"))
        self.assertTrue(self.app.page("chat").execute(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Cancel' && !b.disabled)"))
        with open(os.path.join(self.app.data, "setup.json")) as f:
            self.assertEqual(json.load(f)["steps"]["stt"], "running")
        return shown

    def test_hidden_and_summoned_again_it_still_downloads_and_reaches_done(self):
        app = self.app
        wizard = Wizard(app)
        app.page("chat").execute(RECORD_SAVES)
        # Setup that is not finished opens at the start; a summon finds it there.
        self.summon()
        wizard.wait_screen("Speech models")
        self.downloading("Live speech model")

        # Esc in the chat window hides it; a summon brings setup back.
        self.mark_the_wizard()
        chat = app.windows()["chat"]["id"]
        app.x.x("xdotool", "windowactivate", "--sync", chat)
        app.x.x("xdotool", "key", "Escape")
        wait_until(lambda: not self.chat_shown(), what="the chat window hidden by Esc")
        self.summon()
        self.still_running(wizard, "Live speech model|Accuracy model")
        wizard.shot("setup-app-hidden-summoned-again")

        # The tray's Show/Hide twice, during the second model.
        self.downloading("Accuracy model")
        self.mark_the_wizard()
        app.page("mascot").execute("window.__ZUVO__.emit('tray:toggle', null);")
        wait_until(lambda: not self.chat_shown(), what="the chat window hidden by the tray")
        app.page("mascot").execute("window.__ZUVO__.emit('tray:toggle', null);")
        wait_until(self.chat_shown, what="the chat window shown by the tray")
        self.still_running(wizard, "Accuracy model")

        wizard.wait_screen("Done", timeout=120)
        seen = app.page("chat").execute("return window.__savedSteps")
        self.assertNotIn("error", [steps["stt"] for steps in seen])
        with open(os.path.join(app.data, "setup.json")) as f:
            self.assertEqual(json.load(f)["steps"], {step: "done" for step in STEPS})
        models = os.path.join(app.data, "models")
        installed = [m for m in self.speech if os.path.exists(os.path.join(models, m, ".complete"))]
        self.assertEqual(len(installed), 2, installed)
        asked = [r["path"] for r in self.downloads.requests()]
        self.assertEqual(len(asked), 2, f"one transfer a model: {asked}")


if __name__ == "__main__":
    unittest.main()
