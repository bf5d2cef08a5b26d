"""Setup started again in the real application: refused while a take runs, and the repair of speech
models broken on disk (files deleted under a kept marker, a model cut in half) from the chat's notice,
against the model-server stand-in and the crafted models served by the HTTPS download stand-in."""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("harness", "main_road", "setup", "downloads", "ollama"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes"))
from zuvo_harness import ZuvoApp, binary_dir, click_first, process_gone, processes_of, wait_until  # noqa: E402
from road_kit import STREAM_ID, WATCH, FakeOllama, install_models, seen, text_of, tone_take, write_wav  # noqa: E402
from test_main_road import fake_ollama_program, kill_started_server, port_open, record, road_script, start_app, summon  # noqa: E402
from test_ollama_app import write_release  # noqa: E402
from test_setup_app import CATALOGUE, STEPS, Wizard  # noqa: E402
from download_server import DownloadServer  # noqa: E402
from test_downloads_app import make_archive  # noqa: E402

TAKE_RUNS = "Finish or stop the take first"
DAMAGED = "The live speech model is damaged and cannot be loaded. Repair models downloads it again."
SERVER_REMOVED = ("Ollama, the language engine that Zuvo installed, is no longer on this computer. "
                  "Set it up again to make prompts.")
PORT_HELD = ("Another program answers on the port of the language engine (127.0.0.1:11434), so Zuvo cannot use "
             "Ollama. Close that program, then press Retry.")


def click(app, xpath, what):
    click_first(app.page("chat"), xpath, what)


def button(app, text):
    click(app, f"//button[normalize-space()='{text}' and not(@disabled)]", f"'{text}'")


def look(app):
    return app.page("mascot").execute("return document.querySelector('main').dataset.look")


def stored_setup(app):
    with open(os.path.join(app.data, "setup.json")) as f:
        return f.read()


def settings_line(app):
    return text_of(app, ".zuvo-settings .zuvo-error[role=alert]")


class SetupDuringATake(unittest.TestCase):
    """Re-run setup and Repair models chosen in Settings while a take records and while it is being
    processed: refused with a line, the setup record as it was, and the take goes on to its prompt."""

    def test_re_run_and_repair_are_refused_while_a_take_records_or_is_processed(self):
        script = road_script(50)
        # The cleanup answer takes its time: the take stays in processing meanwhile.
        script["chat"][0]["delayMs"] = 8000
        stand_in = FakeOllama(script)
        self.addCleanup(stand_in.close)
        app = start_app()
        self.addCleanup(app.close)
        before = stored_setup(app)
        summon(app)
        app.x.x("xdotool", "key", "y")
        wait_until(lambda: "Hello world." in (text_of(app, ".transcript-text") or ""), timeout=60, what="the live words")

        for state, mascot in (("recording", "listening"), ("processing", "thinking")):
            if state == "processing":
                app.x.x("xdotool", "key", "y")
                wait_until(lambda: text_of(app, ".state-chip") == "processing", what="processing")
            click(app, "//button[@aria-label='Settings']", "the Settings button")
            for choice in ("Re-run setup", "Repair models"):
                button(app, choice)
                wait_until(lambda: settings_line(app) == TAKE_RUNS, what=f"the refusal of {choice} while {state}")
                if state == "processing" and choice == "Repair models":
                    Wizard(app).shot("repair-app-refused-while-processing")
                self.assertEqual(stored_setup(app), before, choice)
                self.assertEqual(look(app), mascot, choice)
            click(app, "//button[@aria-label='Back to chat']", "the Back button")
            wait_until(lambda: text_of(app, ".state-chip") == state, what=f"the take still {state}")
        wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the prompt")
        self.assertEqual(look(app), "done")
        self.assertEqual(stored_setup(app), before)
        self.assertIsNone(app.page("chat").execute("return document.querySelector('.zuvo-setup') && 'wizard'"))


def archive_of(folder, path):
    """A model archive of `folder`'s files under one top folder; gives its digest."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(root, name)
            if name != ".complete":
                with open(full, "rb") as f:
                    files["model/" + os.path.relpath(full, folder)] = f.read()
    return make_archive(path, files)


def delete_files(model):
    for name in os.listdir(model):
        if name != ".complete":
            path = os.path.join(model, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def cut_in_half(model):
    for name in os.listdir(model):
        if name.endswith(".onnx"):
            path = os.path.join(model, name)
            os.truncate(path, os.path.getsize(path) // 2)


def speech_stand_in(test, folder):
    """The crafted speech models as the catalogue's downloads on the HTTPS stand-in; gives the
    ZUVO_TEST_ENDPOINTS file and the stand-in."""
    crafted = os.path.join(binary_dir(), "test-models")
    archives = {kind: os.path.join(folder, f"{kind}.tar.bz2") for kind in ("stream", "whisper")}
    digests = {kind: archive_of(os.path.join(crafted, kind), path) for kind, path in archives.items()}
    with open(CATALOGUE) as f:
        doc = json.load(f)
    kinds = {m["id"]: {"stt-stream": "stream", "stt-final": "whisper"}.get(m["kind"]) for m in doc["models"]}
    downloads = DownloadServer({f"/{i}.tar.bz2": {"file": archives[k]} for i, k in kinds.items() if k})
    test.addCleanup(downloads.close)
    for m in doc["models"]:
        if kinds[m["id"]]:
            m["url"], m["sha256"] = downloads.url(f"/{m['id']}.tar.bz2"), digests[kinds[m["id"]]]
    catalogue = os.path.join(folder, "models.json")
    with open(catalogue, "w") as f:
        json.dump(doc, f)
    return downloads.endpoints_file(folder, catalogue=catalogue), downloads


class DamagedSpeechModel(unittest.TestCase):
    """The live model broken on disk under its kept marker: a take gives the plain notice with Repair
    models, which downloads the models again; the next take works and the notice is gone."""

    def start(self, damage):
        folder = tempfile.mkdtemp(prefix="zuvo-repair-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        endpoints, self.downloads = speech_stand_in(self, folder)
        self.stand_in = FakeOllama(road_script(50))
        self.addCleanup(self.stand_in.close)

        def data_setup(data):
            install_models(data)
            damage(os.path.join(data, "models", STREAM_ID))
        app = start_app(data_setup=data_setup, env={"ZUVO_TEST_ENDPOINTS": endpoints})
        self.addCleanup(app.close)
        return app

    def notice(self, app):
        return text_of(app, ".notice-bar span")

    def take_gives_the_damage_notice(self, app):
        summon(app)
        app.x.x("xdotool", "key", "y")
        wait_until(lambda: self.notice(app) == DAMAGED, timeout=60, what="the damaged-model notice")
        wait_until(lambda: text_of(app, ".state-chip") == "idle", what="idle")
        self.assertEqual(text_of(app, ".notice-bar .btn"), "Repair models")

    def repair(self, app):
        wizard = Wizard(app)
        button(app, "Repair models")
        wizard.wait_screen("Welcome")
        wizard.click("Continue")
        wizard.wait_screen("Done", timeout=120)
        with open(os.path.join(app.data, "setup.json")) as f:
            self.assertTrue(json.load(f)["repair"])
        asked = [r["path"] for r in self.downloads.requests()]
        self.assertTrue(any(STREAM_ID in p or "stt-stream" in p for p in asked), asked)
        wizard.click("Start using Zuvo")
        wait_until(lambda: text_of(app, ".state-chip") == "idle", what="the chat idle after the repair")

    def test_files_deleted_under_a_kept_marker_give_a_plain_notice_and_repair_mends_them(self):
        app = self.start(delete_files)
        self.take_gives_the_damage_notice(app)
        Wizard(app).shot("repair-app-damaged-notice")
        self.repair(app)
        with open(os.path.join(app.data, "setup.json")) as f:
            self.assertEqual(set(json.load(f)["steps"].values()), {"done"})

    def test_a_model_cut_in_half_is_repaired_and_its_notice_goes_with_the_next_take_that_works(self):
        app = self.start(cut_in_half)
        self.take_gives_the_damage_notice(app)
        self.repair(app)
        record(app)
        wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the prompt")
        self.assertIsNone(self.notice(app))
        self.assertEqual([n for n in seen(app, "notice")][-1], None)
        Wizard(app).shot("repair-app-result-after-repair")


def other_http_server(test):
    """Another program's HTTP server on the model server's port (it answers 404 and 501)."""
    folder = tempfile.mkdtemp(prefix="zuvo-other-")
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    proc = subprocess.Popen([sys.executable, "-m", "http.server", "11434", "--bind", "127.0.0.1"], cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(lambda: (proc.kill(), proc.wait()))
    wait_until(port_open, what="the other server listening")
    return proc


def server_release(test, folder):
    """The model server's release on the HTTPS stand-in; gives the ZUVO_TEST_ENDPOINTS file."""
    release = os.path.join(folder, "ollama-linux-amd64.tar.zst")
    digest = write_release(release)
    downloads = DownloadServer({"/release.tar.zst": {"file": release}})
    test.addCleanup(downloads.close)
    return downloads.endpoints_file(folder, model_server_archive={"url": downloads.url("/release.tar.zst"), "sha256": digest})


class ModelServerFaults(unittest.TestCase):
    """The chat when the model server is not there as it was: the one Zuvo installed was removed (its
    link left naming nothing), or another program's HTTP server holds its port."""

    def panel(self, app):
        return text_of(app, ".error-panel div")

    def test_another_http_server_on_the_port_is_named(self):
        other_http_server(self)
        app = start_app()
        self.addCleanup(app.close)
        record(app)
        wait_until(lambda: self.panel(app) == PORT_HELD, timeout=60, what="the port-held panel")
        self.assertEqual(text_of(app, ".error-actions .btn-filled"), "Retry")
        self.assertEqual(app.invoke("ollama_status")["value"], {"state": "missing", "port_held": True})

    def test_the_removed_server_says_so_and_its_setup_step_installs_it_again(self):
        folder = tempfile.mkdtemp(prefix="zuvo-removed-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        app = start_app(env={"ZUVO_TEST_ENDPOINTS": server_release(self, folder)})
        self.addCleanup(app.close)
        # The server setup starts must not hold the port for the tests after this one.
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in processes_of(app.data, "serve")])
        # Installed by Zuvo, then ~/.local/opt/ollama taken away: the link stays, naming nothing.
        link = os.path.join(app.home, ".local", "bin", "ollama")
        os.makedirs(os.path.dirname(link))
        os.symlink("../opt/ollama/bin/ollama", link)
        record(app)
        wait_until(lambda: self.panel(app) == SERVER_REMOVED, timeout=60, what="the server-removed panel")
        Wizard(app).shot("repair-app-server-removed")
        self.assertEqual(text_of(app, ".error-actions .btn-filled"), "Open setup to install it")
        button(app, "Open setup to install it")
        wizard = Wizard(app)
        wizard.wait_screen("Done", timeout=120)
        self.assertTrue(os.path.exists(link), "installed again")
        self.assertEqual(app.invoke("ollama_status")["value"]["state"], "running")
        wizard.click("Start using Zuvo")
        wait_until(lambda: text_of(app, ".state-chip") == "idle", what="the chat idle after setup")
        servers = processes_of(app.data, "serve")
        app.quit()
        wait_until(lambda: all(process_gone(s) for s in servers), timeout=10, what="the started server to end")


BACK = "Back to Zuvo as it was"
PORT_HINT = ("Another program holds the port that Ollama needs. Close that program (or stop the server it runs), "
             "then press Try again.")


def read_only(test, folder):
    """`folder` on a read-only bind mount of itself, in this process's own mount namespace."""
    subprocess.run(["mount", "--bind", folder, folder], check=True)
    test.addCleanup(subprocess.run, ["umount", "-l", folder], check=False)
    subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)


class SetupAgainThatCannotFinish(unittest.TestCase):
    """A repair that fails (the models folder read-only, the model server's port held by another
    program) names the cause and goes back to the chat as it was, also after a restart."""

    @classmethod
    def setUpClass(cls):
        # Before any thread starts: the read-only mount is this process's and the application's only.
        if os.geteuid() != 0:
            raise unittest.SkipTest("a read-only mount needs root")
        if ctypes.CDLL(None, use_errno=True).unshare(0x00020000) != 0:
            raise unittest.SkipTest(f"no mount namespace of its own: {os.strerror(ctypes.get_errno())}")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)

    def start(self, endpoints=None, data=None):
        folder = tempfile.mkdtemp(prefix="zuvo-again-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        if data is None:
            data = os.path.join(folder, "data")
            install_models(data)
        env = {"ZUVO_AUDIO_FILE": write_wav(os.path.join(folder, "take.wav"), tone_take()), "ZUVO_PAGE_CONSOLE": "1"}
        if endpoints:
            env["ZUVO_TEST_ENDPOINTS"] = endpoints
        app = ZuvoApp(data=data, env=env)
        self.addCleanup(app.close)
        app.page("chat").execute(WATCH)
        return app

    def repair(self, app):
        summon(app)
        click(app, "//button[@aria-label='Settings']", "the Settings button")
        button(app, "Repair models")
        wizard = Wizard(app)
        wizard.wait_screen("Welcome")
        wizard.click("Continue")
        return self.failure(app)

    def failure(self, app):
        found = wait_until(lambda: text_of(app, ".zuvo-setup-failure p"), timeout=120, what="the failure panel")
        return found, text_of(app, ".zuvo-setup-failure .zuvo-setup-hint")

    def go_back(self, app):
        button(app, BACK)
        wait_until(lambda: text_of(app, ".state-chip") == "idle", what="the chat as it was")
        with open(os.path.join(app.data, "setup.json")) as f:
            self.assertEqual(json.load(f)["steps"], {step: "done" for step in STEPS})

    def test_a_repair_over_a_read_only_models_folder_names_it_and_goes_back_after_a_restart(self):
        folder = tempfile.mkdtemp(prefix="zuvo-again-models-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        endpoints, _ = speech_stand_in(self, folder)
        stand_in = FakeOllama(road_script(50))
        self.addCleanup(stand_in.close)
        app = self.start(endpoints)
        models = os.path.join(app.data, "models")
        read_only(self, models)
        message, hint = self.repair(app)
        self.assertIn("Read-only file system", message)
        self.assertEqual(hint, f"Zuvo could not write in the folder {models} (Read-only file system (os error 30)). "
                               "Make that folder writable, or free some space on its disk, then press Try again.")
        Wizard(app).shot("repair-app-read-only-models")

        # A restart finds the wizard again, the step fails again, and the way back is still offered.
        data = app.data
        app.close()
        app = self.start(endpoints, data=data)
        again, _ = self.failure(app)
        self.assertEqual(again, message)
        self.go_back(app)
        Wizard(app).shot("repair-app-back-as-it-was")
        # The models on disk are whole: a take makes its prompt.
        record(app)
        wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the prompt")

    def test_a_repair_with_the_port_held_by_another_program_says_so_and_goes_back(self):
        other_http_server(self)
        app = self.start()
        log_dir = tempfile.mkdtemp(prefix="zuvo-ollama-")
        self.addCleanup(kill_started_server, log_dir)
        # An installed server program, which cannot have its port.
        fake_ollama_program(app.home, log_dir)
        message, hint = self.repair(app)
        self.assertTrue(message.endswith("another program is using its port 127.0.0.1:11434."), message)
        self.assertEqual(hint, PORT_HINT)
        Wizard(app).shot("repair-app-port-held")
        self.go_back(app)


if __name__ == "__main__":
    unittest.main()
