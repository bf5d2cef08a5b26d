"""The whole road in the real application under Xvfb + openbox: summon, record a tone take, the live
transcript, the final pass, the prompt from the model-server stand-in, copy, drag and hide."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_kit import (WATCH, FakeOllama, controller_log, hold_y, install_models, seen, summon_and_wait,  # noqa: E402
                      text_of, tone_take, write_wav)
from zuvo_harness import WebDriverError, ZuvoApp, glide, hold_pointer_at, screenshots_dir, wait_until  # noqa: E402

CLEAN = "Hello world."
ANALYSIS = {"task_type": "other", "task": "Say hello to the world.", "role": None, "context": [], "constraints": [],
            "output_format": None, "missing_info": []}
GOLDEN_PROMPT = "Say hello to the world."


def road_script(delay_ms=300):
    return {"chat": [
        {"match": "Transcript:", "content": json.dumps({"clean_text": CLEAN}), "delayMs": delay_ms, "repeat": True},
        {"content": json.dumps(ANALYSIS), "delayMs": delay_ms, "repeat": True},
    ]}


def start_app(data_setup=None, env=None, take=None):
    """An application over a data folder with the crafted models (unless told) and a tone take."""
    import tempfile
    folder = tempfile.mkdtemp(prefix="zuvo-road-")
    data = os.path.join(folder, "data")
    os.makedirs(data)
    (data_setup or install_models)(data)
    wav = write_wav(os.path.join(folder, "take.wav"), *(take or (tone_take(),)))
    e = {"ZUVO_AUDIO_FILE": wav, "ZUVO_PAGE_CONSOLE": "1"}
    e.update(env or {})
    app = ZuvoApp(data=data, env=e)
    app.page("chat").execute(WATCH)
    return app


def require_tier(test, app):
    choice = app.invoke("select_model_tier")
    if not (choice["ok"] and choice["value"].get("result") == "tier"):
        test.fail(f"no model tier fits this machine, so the road cannot run: {choice}")
    return choice["value"]["llm_tag"]


class MainRoad(unittest.TestCase):
    def test_the_whole_road(self):
        stand_in = FakeOllama(road_script())
        app = start_app()
        try:
            tag = require_tier(self, app)
            # (1) The warm-up at start, and the sleeping mascot.
            wait_until(lambda: stand_in.bodies("/api/generate"), what="the warm-up request")
            # Other applications on this loopback (tests beside this one) warm up here too.
            self.assertEqual(stand_in.bodies("/api/generate")[0], {"model": tag, "keep_alive": "10m"})
            self.assertEqual(text_of(app, ".mascot-bubble", "mascot"), "Long press on Y to call me back")

            # (2) Y held: the chat is shown, focused and idle.
            chat = summon_and_wait(app)

            # (3) y: recording, levels, the live transcript.
            app.x.x("xdotool", "key", "y")
            wait_until(lambda: text_of(app, ".state-chip") == "recording", what="recording")
            wait_until(lambda: text_of(app, ".transcript-text") == "Hello world. Hello again. ", timeout=30,
                       what="the live transcript")
            levels = [v["rms"] for v in seen(app, "level") if v and isinstance(v.get("rms"), (int, float))]
            self.assertTrue(levels and 0.1 < max(levels) < 0.3, levels[:20])

            # (4) y after the take: the four stages in order, the final pass's text in the cleanup request.
            app.x.x("xdotool", "key", "y")
            wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the result")
            stages = [p["stage"] for p in seen(app, "progress") if p]
            self.assertEqual(sorted(set(stages), key=stages.index), ["transcribing", "cleaning", "analysing", "writing"])
            self.assertEqual(seen(app, "progress")[-1], None)
            self.assertEqual(seen(app, "transcript")[-1]["segments"][-1]["text"], "Hello world.")
            cleanup = stand_in.bodies("/api/chat")[0]
            self.assertIn('"""\nHello world.\n"""', cleanup["messages"][-1]["content"])
            self.assertEqual(cleanup["model"], tag)

            # (5) The prompt, its token line, the mascot done, the savings counted.
            wait_until(lambda: text_of(app, ".result-card") == GOLDEN_PROMPT, what="the whole prompt revealed")
            self.assertEqual(text_of(app, ".token-line"), "≈ 6 tokens")
            self.assertEqual(app.page("mascot").execute("return document.querySelector('main').dataset.look"), "done")
            savings = app.invoke("get_savings")["value"]
            self.assertEqual(savings["prompts"] if "prompts" in savings else savings["totals"]["prompts"], 1)

            # (6) c: the X clipboard holds the prompt; the card dragged into another window gives it too.
            app.x.x("xdotool", "key", "c")
            wait_until(lambda: text_of(app, ".result-actions .btn-filled") == "Copied", what="Copied")
            clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=app.x.env(), capture_output=True, text=True, timeout=10)
            self.assertEqual(clip.stdout, GOLDEN_PROMPT)
            self.assertEqual(self.drag_card_out(app, chat), GOLDEN_PROMPT)

            # (7) Esc hides the chat.
            app.x.x("xdotool", "windowactivate", "--sync", chat["id"])
            app.x.x("xdotool", "key", "Escape")
            wait_until(lambda: not app.windows()["chat"]["mapped"], what="the chat hidden")
            # The controller logs only what went wrong: the whole road left no line.
            self.assertEqual(controller_log(app), [])
        except Exception:
            print(app.driver.driver_log()[-6000:], file=sys.stderr)
            raise
        finally:
            app.close()
            stand_in.close()

    def drag_card_out(self, app, chat):
        out = os.path.join(app.dir, "dropped.txt")
        target = os.environ.get("ZUVO_DROP_TARGET") or os.path.join(os.path.dirname(app.driver.proc.args[0]), "zuvo_drop_target")
        proc = subprocess.Popen([target, out], env=app.x.env())
        try:
            wid = wait_until(lambda: app.x.x("xdotool", "search", "--onlyvisible", "--name", "zuvo-drop-target").split(),
                             what="the drop window")[0]
            geo = wait_until(lambda: (g := app.x.window_info(wid)).get("Map State") == "IsViewable" and g, what="mapped")
            drop = (int(geo["Absolute upper-left X"]) + 80, int(geo["Absolute upper-left Y"]) + 80)
            rect = app.page("chat").execute(
                "const r = document.querySelector('.result-card').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]")
            start = (chat["x"] + int(rect[0] + rect[2] / 2), chat["y"] + int(rect[1] + rect[3] / 2))
            app.x.x("xdotool", "mousemove", *map(str, start))
            app.x.x("xdotool", "mousedown", "1")
            glide(app.x, start, drop, steps=20)
            hold_pointer_at(app.x, drop, lambda: True, "over the drop window")
            import time
            time.sleep(0.3)
            app.x.x("xdotool", "mousemove", str(drop[0] + 2), str(drop[1]))
            app.x.x("xdotool", "mouseup", "1")
            wait_until(lambda: os.path.exists(out) and open(out).read(), what="the dropped prompt")
            with open(out) as f:
                return f.read()
        finally:
            proc.kill()
            proc.wait()


def summon(app):
    """The summon event as the Hold-Y detector sends it (the road test holds Y itself)."""
    app.invoke("plugin:event|emit_to", {"target": "mascot", "event": "hotkey:summon", "payload": None})
    wait_until(lambda: text_of(app, ".state-chip") == "idle", what="the chat idle after the summon")
    chat = wait_until(lambda: (w := app.windows()["chat"])["mapped"] and w, what="the chat shown")
    wait_until(lambda: app.x.x("xdotool", "getwindowfocus").strip() == chat["id"], what="the chat focused")
    return chat


def record(app, wait_for_words=True):
    """Summons, records the take and stops it (Y, Y)."""
    summon(app)
    app.x.x("xdotool", "key", "y")
    wait_until(lambda: text_of(app, ".state-chip") == "recording", what="recording")
    if wait_for_words:
        wait_until(lambda: "Hello again." in (text_of(app, ".transcript-text") or ""), timeout=60, what="the live words")
    app.x.x("xdotool", "key", "y")


def notices(app):
    return [n["message"] for n in seen(app, "notice") if n]


def fake_ollama_program(home, stand_in_dir):
    """An `ollama` in $HOME/.local/bin that serves the stand-in (it logs to the stand-in's log)."""
    import stat
    folder = os.path.join(home, ".local", "bin")
    os.makedirs(folder, exist_ok=True)
    program = os.path.join(folder, "ollama")
    script = os.path.join(stand_in_dir, "script.json")
    with open(script, "w") as f:
        json.dump(road_script(), f)
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\necho $$ > '{stand_in_dir}/pid'\n"
                f"export FAKE_OLLAMA_SCRIPT='{script}' FAKE_OLLAMA_LOG='{stand_in_dir}/requests.ndjson'\n"
                f"exec node '{root}/tests/fakes/fake_ollama.js' \"$@\"\n")
    os.chmod(program, os.stat(program).st_mode | stat.S_IEXEC)


def kill_started_server(stand_in_dir):
    """A server the application failed to stop must not hold the port for the next test."""
    import signal
    try:
        with open(os.path.join(stand_in_dir, "pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGKILL)
    except (OSError, ValueError):
        pass


def port_open():
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 11434)) == 0


class Faults(unittest.TestCase):
    """One application per row; each row names what goes wrong and what the user sees."""

    def run_case(self, script=None, **options):
        stand_in = FakeOllama(script if script is not None else road_script(50)) if script is not False else None
        app = start_app(**options)
        self.addCleanup(lambda: stand_in and stand_in.close())
        self.addCleanup(app.close)
        return app, stand_in

    def test_no_server_but_a_program_is_started_once_and_gone_after_quit(self):
        import tempfile
        log_dir = tempfile.mkdtemp(prefix="zuvo-ollama-")
        self.addCleanup(kill_started_server, log_dir)
        app, _ = self.run_case(script=False)
        fake_ollama_program(app.home, log_dir)
        record(app)
        wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the prompt after starting Ollama")
        log = "\n".join(controller_log(app))
        self.assertEqual(log.count("[controller] language model unreachable; trying to start Ollama once"), 1, log)
        self.assertTrue(port_open())
        try:
            app.page("mascot").execute("window.__ZUVO__.invoke('quit_app'); return null")
        except WebDriverError:
            pass  # the application may end before the driver has its answer
        wait_until(lambda: not port_open(), what="the started server gone after quit")

    def test_no_server_program_shows_the_unreachable_text_in_the_panel_only(self):
        app, _ = self.run_case(script=False)
        record(app)
        text = "Zuvo could not reach the language model (Ollama). Make sure Ollama is running."
        wait_until(lambda: text_of(app, ".error-panel div") == text, timeout=60, what="the unreachable panel")
        self.assertIsNone(text_of(app, ".notice-bar"))
        self.assertEqual(text_of(app, ".error-actions .btn-filled"), "Retry")

    def test_a_connection_dropped_mid_answer_is_retried_after_one_start(self):
        import tempfile
        script = road_script(50)
        script["chat"].insert(0, {"destroy": True})
        app, stand_in = self.run_case(script=script)
        # Installed, as on a machine where Ollama runs (the start is asked for the program first).
        fake_ollama_program(app.home, tempfile.mkdtemp(prefix="zuvo-ollama-"))
        record(app)
        wait_until(lambda: text_of(app, ".result-card") == GOLDEN_PROMPT, timeout=60, what="the prompt of the rerun")
        self.assertEqual(sum("trying to start Ollama once" in line for line in controller_log(app)), 1)
        self.assertEqual(len(stand_in.bodies("/api/chat")), 3)

    def test_a_hung_reply_then_esc_aborts_the_request_without_an_error(self):
        app, stand_in = self.run_case(script={"chat": [{"hang": True}]})
        record(app)
        wait_until(lambda: any(r["path"] == "/api/chat" for r in stand_in.live_requests()), timeout=60,
                   what="the cleanup request under way")
        app.x.x("xdotool", "key", "Escape")
        wait_until(lambda: any(r["aborted"] for r in stand_in.requests("/api/chat")), what="the stand-in saw the abort")
        self.assertEqual(seen(app, "progress")[-1], None)
        self.assertEqual([e for e in seen(app, "error") if e], [])
        self.assertEqual(text_of(app, ".state-chip"), "idle")

    def test_a_tag_not_installed_offers_setup(self):
        app, _ = self.run_case(script={"models": [{"name": "other:1b", "size": 1}]})
        record(app)
        wait_until(lambda: text_of(app, ".error-panel div") == "The language model is not installed on this computer.",
                   timeout=60, what="the model-missing panel")
        self.assertEqual(text_of(app, ".error-actions .btn-filled"), "Open setup to install it")

    def test_no_whisper_model_keeps_the_live_text(self):
        # The live recogniser hears from its stt_start on; a pause in front keeps a slow start from
        # missing the first word of the take.
        app, stand_in = self.run_case(data_setup=lambda d: install_models(d, whisper=False), take=([(None, 1.0)] + tone_take(),))
        record(app)
        wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the result")
        self.assertIn("The accuracy model is not available, so the live transcript was kept.", notices(app))
        self.assertIn('"""\nHello world. Hello again.\n"""', stand_in.bodies("/api/chat")[0]["messages"][-1]["content"])

    def test_no_streaming_model_says_so_and_stays_idle(self):
        app, _ = self.run_case(data_setup=lambda d: install_models(d, stream=False))
        summon(app)
        app.x.x("xdotool", "key", "y")
        wait_until(lambda: "The speech recognition model is not installed yet." in notices(app), what="the notice")
        wait_until(lambda: text_of(app, ".state-chip") == "idle", what="idle")

    def test_a_44_khz_take_is_refused_with_its_format(self):
        app, _ = self.run_case(take=(tone_take(), 44100))
        summon(app)
        app.x.x("xdotool", "key", "y")
        wait_until(lambda: "expected 16 kHz mono, got 44100 Hz with 1 channel(s)" in notices(app), what="the format notice")
        wait_until(lambda: text_of(app, ".state-chip") == "idle", what="idle")

    def test_a_silent_take_hears_nothing(self):
        app, _ = self.run_case(take=([(None, 1.0)],))
        record(app, wait_for_words=False)
        wait_until(lambda: "Nothing heard" in notices(app), what="Nothing heard")
        self.assertEqual(text_of(app, ".state-chip"), "idle")

    def test_yy_typed_fast_gives_no_false_notice_and_the_next_recording_works(self):
        app, _ = self.run_case()
        summon(app)
        app.x.x("xdotool", "key", "--delay", "30", "y", "y")
        wait_until(lambda: "Nothing heard" in notices(app), what="Nothing heard")
        # The short take's flush may add its own words; the new take's follow them.
        record_again = lambda: (text_of(app, ".transcript-text") or "").endswith("Hello world. Hello again. ")  # noqa: E731
        app.x.x("xdotool", "key", "y")
        wait_until(record_again, timeout=30, what="the next recording's words")
        self.assertEqual(notices(app), ["Nothing heard"])

    def test_a_chat_reload_in_result_keeps_everything_and_does_not_celebrate_again(self):
        app, _ = self.run_case()
        record(app)
        wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the result")
        app.page("chat").execute("window.location.reload()")
        wait_until(lambda: app.page("chat").execute("return document.documentElement.dataset.ready === '1' && !!document.querySelector('.result-card')"),
                   what="the reloaded chat page with its result")
        self.assertEqual(text_of(app, ".state-chip"), "result")
        self.assertEqual(text_of(app, ".transcript-text"), "Hello world. ")
        self.assertIsNone(text_of(app, ".celebration"))

    def test_a_failed_prompt_then_retry_leaves_no_old_notice_and_a_focused_word_shows_its_ring(self):
        failed = "Making the prompt failed."
        script = road_script(50)
        script["chat"].insert(0, {"status": 500, "error": "llama runner process has terminated"})
        app, _ = self.run_case(script=script)
        record(app)
        wait_until(lambda: text_of(app, ".error-panel div") == failed, timeout=60, what="the failure panel")
        wait_until(lambda: failed in notices(app), what="the failure's notice")
        self.assertIsNone(text_of(app, ".notice-bar"), "the failure is shown once, in the panel")
        chat = app.windows()["chat"]
        retry = app.page("chat").execute(
            "const r = [...document.querySelectorAll('.error-actions button')].find((b) => b.textContent === 'Retry')"
            ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]")
        app.x.x("xdotool", "mousemove", str(chat["x"] + int(retry[0])), str(chat["y"] + int(retry[1])), "click", "1")
        wait_until(lambda: text_of(app, ".result-card") == GOLDEN_PROMPT, timeout=60, what="the prompt after Retry")
        wait_until(lambda: text_of(app, ".celebration") is None, what="the celebration over")
        self.assertIsNone(text_of(app, ".notice-bar"), "no old failure above the result")
        app.x.screenshot(os.path.join(screenshots_dir(), "app-result-after-retry.png"))

        # Tab to the first word: a ring of the focus colour, where hover only tints the word.
        focused = "const a = document.activeElement; return a ? a.getAttribute('aria-label') : null"
        app.x.x("xdotool", "mousemove", "0", "0")
        for _ in range(12):
            if (app.page("chat").execute(focused) or "").startswith("Edit word"):
                break
            app.x.x("xdotool", "key", "Tab")
        self.assertEqual(app.page("chat").execute(focused), "Edit word Hello")
        ring = app.page("chat").execute(
            "const s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.outlineWidth, s.outlineColor]")
        self.assertEqual(ring, ["solid", "2px", "rgb(166, 58, 27)"])
        app.x.screenshot(os.path.join(screenshots_dir(), "app-focused-word.png"))

    def test_words_typed_fast_into_the_word_editor_are_saved_and_their_y_stays_in_it(self):
        import time
        app, _ = self.run_case()
        record(app)
        wait_until(lambda: text_of(app, ".result-card") == GOLDEN_PROMPT, timeout=60, what="the result")
        focused = "const a = document.activeElement; return a ? a.getAttribute('aria-label') : null"
        levels = len(seen(app, "level"))
        # Every Y press goes through the Hold-Y key grab, which takes the keyboard from the window for
        # a moment; a burst ending in y is where that shows. A few rounds, as the moment varies.
        for old, new in (("world.", "zuvoy"), ("zuvoy", "tidy"), ("tidy", "jolly")):
            for _ in range(14):
                if app.page("chat").execute(focused) == f"Edit word {old}":
                    break
                app.x.x("xdotool", "key", "Tab")
            self.assertEqual(app.page("chat").execute(focused), f"Edit word {old}")
            # Enter opens the editor and a fast typist's burst follows at once.
            app.x.x("xdotool", "key", "Return", "key", "ctrl+a", "type", "--delay", "20", new)
            wait_until(lambda: app.page("chat").execute("return document.activeElement.value") == new,
                       what=f"{new} typed into the editor")
            self.assertEqual(app.page("chat").execute(focused), f"Replace word {old}")
            app.x.x("xdotool", "key", "Return")
            wait_until(lambda: text_of(app, ".transcript-text") == f"Hello {new} ", what=f"{new} saved")
        self.assertIn("Remember ‘jolly’ for next time?", text_of(app, ".offer-bar") or "")
        time.sleep(1.0)  # time for a recording that should not start
        self.assertEqual(text_of(app, ".state-chip"), "result")
        self.assertEqual(text_of(app, ".result-card"), GOLDEN_PROMPT)
        self.assertEqual(len(seen(app, "level")), levels, "no new recording")

    def test_a_word_editor_left_for_another_program_ends_so_c_and_y_after_hold_y_reach_the_session(self):
        app, _ = self.run_case()
        other_id = app.x.another_program("400x300+20+60")
        record(app)
        wait_until(lambda: text_of(app, ".result-card") == GOLDEN_PROMPT, timeout=60, what="the result")
        app.page("chat").execute("window.__sent = []; window.__ZUVO__.listen('app:event', (e) => window.__sent.push(e.payload.type))")
        focused = "const a = document.activeElement; return a ? a.getAttribute('aria-label') : null"
        editor = "const e = document.querySelector('input.word-editor'); return e ? e.value : null"
        copied = lambda: text_of(app, ".result-actions .btn-filled") == "Copied"  # noqa: E731
        recording = lambda: text_of(app, ".state-chip") == "recording"  # noqa: E731
        for key, took in (("c", copied), ("y", recording)):
            chat = app.windows()["chat"]
            for _ in range(14):
                if app.page("chat").execute(focused) == "Edit word world.":
                    break
                app.x.x("xdotool", "key", "Tab")
            app.x.x("xdotool", "key", "Return", "type", "Q")
            wait_until(lambda: "Q" in (app.page("chat").execute(editor) or ""), what="a letter typed into the editor")
            # The user goes to another program, then calls Zuvo back by holding Y.
            app.x.x("xdotool", "mousemove", "200", "150", "click", "1")
            wait_until(lambda: app.x.x("xdotool", "getactivewindow").strip() == other_id, what="the other program active")
            hold_y(app)
            wait_until(lambda: app.x.x("xdotool", "getwindowfocus").strip() == chat["id"], what="the chat focused again")
            app.x.screenshot(os.path.join(screenshots_dir(), f"app-word-editor-left-then-hold-y-before-{key}.png"))
            app.x.x("xdotool", "key", key)
            try:
                wait_until(took, timeout=10, what=f"{key} taken by the session")
            except TimeoutError:
                self.fail(f"{key} went to the editor: {app.page('chat').execute(editor)!r}")
            self.assertIsNone(app.page("chat").execute(editor), "the editor was left, so it ended")
        sent = app.page("chat").execute("return window.__sent")
        self.assertEqual([t for t in sent if t.startswith("EDIT") or t.startswith("TRANSCRIPT")], ["EDIT_START", "EDIT_END"] * 2,
                         "each edit was cancelled, no word replaced")

    def test_a_prompt_holding_markup_shows_as_text(self):
        hostile = '<img src=x onerror="window.__ran=1">'
        # An unreadable analysis gives the basic prompt, which carries the cleaned text as it came.
        app, _ = self.run_case(script={"chat": [
            {"match": "Transcript:", "content": json.dumps({"clean_text": f"Hello {hostile}"}), "repeat": True},
            {"content": "} {", "repeat": True}]})
        record(app)
        wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the result")
        wait_until(lambda: hostile in (text_of(app, ".result-card") or ""), what="the markup shown as text")
        self.assertEqual(app.page("chat").execute("return document.querySelectorAll('.result-card img').length"), 0)
        self.assertIsNone(app.page("chat").execute("return window.__ran || null"))



class Attachments(unittest.TestCase):
    def test_a_dropped_file_and_pasted_text_become_chips_and_reach_the_prompt(self):
        stand_in, app, chat = self.start()
        notes = os.path.join(app.dir, "notes one.txt")
        with open(notes, "w") as f:
            f.write("Meeting notes: buy milk.")
        self.drop(app, chat, notes)
        wait_until(lambda: "notes one.txt" in (text_of(app, ".attachment-chips") or ""), what="the dropped file's chip")
        clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE, env=app.x.env())
        clip.communicate(b"Pasted\r\nlines", timeout=10)
        app.x.x("xdotool", "windowactivate", "--sync", chat["id"])
        app.x.x("xdotool", "key", "ctrl+v")
        wait_until(lambda: "Pasted text" in (text_of(app, ".attachment-chips") or ""), what="the pasted text's chip")
        analysis = self.analysis_of_a_take(app, stand_in)
        self.assertIn("- notes one.txt (txt)", analysis)
        self.assertIn("Meeting notes: buy milk.", analysis)
        self.assertIn("- Pasted text (pasted text)", analysis)
        buttons = app.page("chat").execute("return [...document.querySelectorAll('.result-actions button')].map((b) => b.textContent)")
        self.assertIn("Copy with attachment text", buttons)

    def start(self):
        """The application with a stand-in model server, its chat summoned."""
        stand_in = FakeOllama(road_script(50))
        app = start_app()
        self.addCleanup(stand_in.close)
        self.addCleanup(app.close)
        return stand_in, app, summon(app)

    @staticmethod
    def analysis_of_a_take(app, stand_in):
        """A take by two presses of Y in the chat; answers what the analysis call was given."""
        app.x.x("xdotool", "key", "y")
        wait_until(lambda: text_of(app, ".transcript-text") == "Hello world. Hello again. ", timeout=30, what="the words")
        app.x.x("xdotool", "key", "y")
        wait_until(lambda: text_of(app, ".state-chip") == "result", timeout=60, what="the result")
        return stand_in.bodies("/api/chat")[1]["messages"][-1]["content"]

    @staticmethod
    def drop(app, chat, path):
        """Drags the file from another program onto the chat and drops it there."""
        from zuvo_harness import drag_files
        app.page("chat").execute("window.__drops = []; window.__dropWatch ??= window.__ZUVO__.onDragDropEvent((d) => window.__drops.push(d.type))")
        drops = lambda: app.page("chat").execute("return window.__drops")  # noqa: E731
        drag_files(app.x, [path], (chat["x"] + 200, chat["y"] + 300), entered=lambda: "enter" in drops(),
                   finished=lambda: "drop" in drops())

    def test_a_file_changed_on_disk_and_dropped_again_reaches_the_prompt_with_its_new_text(self):
        stand_in, app, chat = self.start()
        notes = os.path.join(app.dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("first version")
        self.drop(app, chat, notes)
        wait_until(lambda: "notes.txt" in (text_of(app, ".attachment-chips") or ""), what="the chip")
        with open(notes, "w") as f:
            f.write("second version")
        self.drop(app, chat, notes)
        wait_until(lambda: text_of(app, ".attachment-error span") == "notes.txt has changed; the attached copy now holds its new text.",
                   what="the line for the changed file")
        rows = "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)"
        self.assertEqual(app.page("chat").execute(rows, ".chip-name"), ["notes.txt"])
        app.x.screenshot(os.path.join(screenshots_dir(), "app-changed-file-dropped-again.png"))
        app.x.x("xdotool", "windowactivate", "--sync", chat["id"])
        analysis = self.analysis_of_a_take(app, stand_in)
        self.assertIn("second version", analysis)
        self.assertNotIn("first version", analysis)

    def test_a_file_with_lone_cr_line_ends_reaches_the_prompt_in_lines_and_is_attached_once(self):
        stand_in, app, chat = self.start()
        notes = os.path.join(app.dir, "old notes.txt")
        with open(notes, "wb") as f:
            f.write(b"one\rtwo CR\rthree")
        for _ in range(2):
            self.drop(app, chat, notes)
        wait_until(lambda: text_of(app, ".attachment-error span") == "old notes.txt is already attached.",
                   what="the line for the second drop")
        rows = "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)"
        self.assertEqual(app.page("chat").execute(rows, ".chip-name"), ["old notes.txt"])
        app.x.x("xdotool", "windowactivate", "--sync", chat["id"])
        analysis = self.analysis_of_a_take(app, stand_in)
        self.assertIn("one\ntwo CR\nthree", analysis)
        self.assertEqual(analysis.count("two CR"), 1, analysis)

    def test_dropped_files_with_odd_names_give_chips_with_their_whole_names_or_a_clear_error(self):
        from zuvo_harness import drag_files
        app = ZuvoApp()
        self.addCleanup(app.close)
        chat = summon(app)
        # The last name is not UTF-8 (a Latin-1 "é"): no path the page can give back as the same bytes.
        names = ["a\\b.txt", "report\u202eexe.txt", "report\u202etxt.exe", "caf\udce9.txt"]
        paths = []
        for name in names:
            paths.append(os.path.join(app.dir, name))
            with open(paths[-1], "w") as f:
                f.write("Plain words.")
        paths.append("sftp://elsewhere/notes.txt")
        page = app.page("chat")
        page.execute("window.__drops = []; window.__ZUVO__.onDragDropEvent((d) => window.__drops.push(d.type))")
        drops = lambda: app.page("chat").execute("return window.__drops")  # noqa: E731
        drag_files(app.x, paths, (chat["x"] + 200, chat["y"] + 300), entered=lambda: "enter" in drops(),
                   finished=lambda: "drop" in drops())
        rows = "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)"
        wait_until(lambda: len(app.page("chat").execute(rows, ".chip-name")) + len(app.page("chat").execute(rows, ".attachment-error span")) == 5,
                   what="a chip or an error for each dropped file")
        # The format character is gone from the name, so it cannot turn its end around.
        self.assertEqual(app.page("chat").execute(rows, ".chip-name"), ["a\\b.txt", "reportexe.txt"])
        self.assertEqual(app.page("chat").execute(rows, ".attachment-error span"), [
            "This kind of file (.exe) is not supported yet.",
            "This file's name holds characters Zuvo cannot read. Rename the file, then drop it again.",
            "Only files on this computer can be attached. Save it here first, then drop it again."])
        app.x.screenshot(os.path.join(screenshots_dir(), "app-dropped-odd-names.png"))


if __name__ == "__main__":
    unittest.main()
