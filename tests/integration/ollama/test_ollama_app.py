"""The model pull, the model server installer and the chat client as the pages reach them in the real application."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes"))
from zuvo_harness import ZuvoApp, wait_until, web_process_of  # noqa: E402
from download_server import DownloadServer  # noqa: E402
from fake_ollama import FakeOllama  # noqa: E402

FAKE_OLLAMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes", "fake_ollama.js")

# Collects every ollama:pull payload as JSON text (member order kept).
LISTEN = """
window.__pulls = [];
window.__ZUVO__.listen('ollama:pull', (e) => window.__pulls.push(JSON.stringify(e.payload)));
"""

PULL_SCRIPT = {"pull": {
    "qwen3:4b": [{"status": "pulling manifest"},
                 {"status": "pulling 3f2a", "digest": "sha256:3f2a", "total": 2000, "completed": 0},
                 {"status": "pulling 3f2a", "digest": "sha256:3f2a", "total": 2000, "completed": 2000},
                 {"status": "success"}],
    "held:1": {"chunks": [{"line": {"status": "pulling manifest"}}, {"pauseMs": 60000}]},
}}


class PullInTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeOllama(PULL_SCRIPT)
        try:
            cls.app = ZuvoApp()
        except Exception:
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.server.close()

    def pulls(self, label):
        return self.app.page(label).execute("return window.__pulls")

    def test_payloads_reach_every_page_in_order_and_a_running_tag_is_refused_then_cancelled(self):
        app = self.app
        for label in ("mascot", "chat"):
            app.page(label).execute(LISTEN)
        self.assertEqual(app.invoke("ollama_pull", {"tag": "qwen3:4b"}, label="chat"), {"ok": True, "value": None})
        expected = ['{"status":"pulling manifest","completed":null,"total":null}',
                    '{"status":"pulling 3f2a","completed":0,"total":2000}',
                    '{"status":"pulling 3f2a","completed":2000,"total":2000}',
                    '{"status":"success","completed":null,"total":null}']
        for label in ("mascot", "chat"):
            wait_until(lambda: len(self.pulls(label)) >= 4, what=f"four payloads in {label}")
            self.assertEqual(self.pulls(label), expected)

        chat = app.page("chat")
        chat.execute("""
            window.__held = null;
            window.__ZUVO__.invoke('ollama_pull', {tag: 'held:1'}).then(
              (v) => { window.__held = {ok: true, value: v}; }, (e) => { window.__held = {ok: false, error: String(e)}; });
        """)
        wait_until(lambda: len(self.pulls("chat")) >= 5, what="the held pull's first payload")
        self.assertEqual(app.invoke("ollama_pull", {"tag": "held:1"}, label="chat"),
                         {"ok": False, "error": "'held:1' is already downloading"})
        self.assertEqual(app.invoke("ollama_cancel_pull", {"tag": "held:1"}, label="chat"), {"ok": True, "value": None})
        held = wait_until(lambda: app.page("chat").execute("return window.__held"), timeout=10, what="the cancelled pull's answer")
        self.assertEqual(held, {"ok": False, "error": "The download was cancelled."})


# Collects every download:progress payload as JSON text.
LISTEN_PROGRESS = """
window.__progress = [];
window.__ZUVO__.listen('download:progress', (e) => window.__progress.push(JSON.stringify(e.payload)));
"""


def write_release(path):
    """A .tar.zst shaped like the server's release: bin/ollama runs the stand-in's serve."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data, mode=0o755):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
        add("./bin/ollama", f"#!/bin/sh\nFAKE_OLLAMA_SCRIPT= exec node '{FAKE_OLLAMA}' \"$@\"\n".encode())
        add("./lib/ollama/libggml-base.so.0.0.0", os.urandom(600_000))
        link = tarfile.TarInfo("./lib/ollama/libggml-base.so.0")
        link.type, link.linkname = tarfile.SYMTYPE, "libggml-base.so.0.0.0"
        tar.addfile(link)
    subprocess.run(["zstd", "-q", "-o", path], input=raw.getvalue(), check=True)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class InstallInTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run last first, and also when a later step here fails.
        cls.dir = tempfile.mkdtemp(prefix="zuvo-install-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        archive = os.path.join(cls.dir, "ollama-linux-amd64.tar.zst")
        digest = write_release(archive)
        cls.downloads = DownloadServer({"/release.tar.zst": {"file": archive, "answers": [{"chunkDelayMs": 40}]}})
        cls.addClassCleanup(cls.downloads.close)
        endpoints = cls.downloads.endpoints_file(
            cls.dir, model_server_archive={"url": cls.downloads.url("/release.tar.zst"), "sha256": digest})
        cls.app = ZuvoApp(env={"ZUVO_TEST_ENDPOINTS": endpoints})
        cls.addClassCleanup(cls.app.close)

    def test_the_install_reports_to_the_page_and_the_server_is_then_installed(self):
        app = self.app
        chat = app.page("chat")
        chat.execute(LISTEN_PROGRESS)
        link = os.path.join(app.home, ".local", "bin", "ollama")
        self.assertEqual(app.invoke("ollama_install", {"consent": True}, label="chat"), {"ok": True, "value": link})
        def installing_seen():
            seen = app.page("chat").execute("return window.__progress")
            return seen if seen and '"installing"' in seen[-1] else None
        events = [json.loads(t) for t in wait_until(installing_seen, what="the installing phase on the page")]
        self.assertTrue(all(e["id"] == "ollama-installer" for e in events), events)
        phases = [e["phase"] for e in events if "phase" in e]
        self.assertEqual(phases, ["unpacking", "verifying", "installing"])
        progress = [e for e in events if "phase" not in e]
        self.assertGreaterEqual(len(progress), 2, events)
        self.assertEqual(progress[-1]["received"], progress[-1]["total"])
        self.assertEqual(events[:len(progress)], progress, "every progress update comes before the phases")
        self.assertEqual(os.readlink(link), "../opt/ollama/bin/ollama")
        self.assertEqual(app.invoke("ollama_status", label="chat"),
                         {"ok": True, "value": {"state": "installed", "path": link}})
        self.assertEqual(app.invoke("ollama_install", {"consent": False}, label="chat"),
                         {"ok": False, "error": "Installing Ollama needs your permission first."})


# The page's chat client (ui/core/llm.js) as one script, run inside the real chat page over its
# real HTTP facility (window.__ZUVO__.http: the bridge's plugin:http|fetch, made by the back end).
ROOT = os.path.join(HERE, "..", "..", "..")
CHAT = """
const done = arguments[arguments.length - 1];
const [schema, abortAfterMs] = arguments;
const client = new window.__llm.LlmChatClient('qwen3:4b', window.__ZUVO__.http);
const stop = new AbortController();
if (abortAfterMs !== null) setTimeout(() => stop.abort(), abortAfterMs);
client.chat([{ role: 'user', content: 'tidy this' }], schema, stop.signal).then(
  (value) => done({ ok: true, value }),
  (e) => done({ ok: false, name: e.name, message: e.message, status: e.status === undefined ? null : e.status }));
"""
SCHEMA = {"type": "object", "properties": {"prompt": {"type": "string"}}}


def chat_client_script():
    out = subprocess.run([os.path.join(ROOT, "node_modules", ".bin", "esbuild"), os.path.join(ROOT, "ui", "core", "llm.js"),
                          "--bundle", "--format=iife", "--global-name=__llmBundle", "--log-level=warning"],
                         capture_output=True, text=True, check=True)
    return out.stdout + "\nwindow.__llm = __llmBundle; return true;"


class ChatClientInTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.script = chat_client_script()
        cls.server = FakeOllama({})
        try:
            cls.app = ZuvoApp()
        except Exception:
            cls.server.close()
            raise
        cls.app.page("chat").execute(cls.script)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.server.close()

    def chat(self, script, schema=SCHEMA, abort_after_ms=None):
        self.server.set_script(script)
        self.server.reset()
        return self.app.page("chat").execute_async(CHAT, schema, abort_after_ms)

    def chat_requests(self):
        return [r for r in self.server.live_requests() if r["path"] == "/api/chat"]

    def test_answers_and_failure_texts(self):
        no_message = json.dumps({"model": "qwen3:4b", "done": True})
        cases = [
            ("an answer", {"chat": [{"content": '{"prompt":"Tidy."}'}]},
             {"ok": True, "value": '{"prompt":"Tidy."}'}),
            ("the server's error text", {"chat": [{"status": 404, "error": "model 'qwen3:4b' not found"}]},
             {"ok": False, "name": "LlmError", "message": "model 'qwen3:4b' not found", "status": 404}),
            ("a failure without a body", {"chat": [{"status": 500}]},
             {"ok": False, "name": "LlmError", "message": "Ollama answered HTTP 500", "status": 500}),
            ("an answer without a message", {"chat": [{"body": no_message}]},
             {"ok": False, "name": "LlmError", "message": "Ollama's answer had no message.", "status": None}),
            ("a schema refused: plain JSON mode", {"schemaFormat": False, "chat": [{"content": '{"prompt":"Plain."}'}]},
             {"ok": True, "value": '{"prompt":"Plain."}'}),
        ]
        for name, script, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.chat(script), expected)
        formats = [json.loads(r["body"])["format"] for r in self.chat_requests()]
        self.assertEqual(formats, [SCHEMA, "json"])

    def test_a_dropped_connection_cannot_reach_the_server(self):
        answer = self.chat({"chat": [{"destroy": True}]})
        self.assertEqual(answer, {"ok": False, "name": "LlmError", "status": None,
                                  "message": "Cannot reach Ollama: error sending request: Empty reply from server"})

    def test_no_server_cannot_reach_it(self):
        self.server.close()
        try:
            answer = self.app.page("chat").execute_async(CHAT, SCHEMA, None)
        finally:
            type(self).server = FakeOllama({})
        self.assertEqual((answer["ok"], answer["name"], answer["status"]), (False, "LlmError", None))
        self.assertRegex(answer["message"], r"^Cannot reach Ollama: error sending request: Failed to connect to 127\.0\.0\.1 "
                                            r"port 11434 after \d+ ms: Couldn't connect to server$")

    def test_an_abort_cancels_the_request_in_the_back_end(self):
        answer = self.chat({"chat": [{"hang": True}]}, abort_after_ms=300)
        self.assertEqual((answer["ok"], answer["name"]), (False, "AbortError"))
        wait_until(lambda: [r["aborted"] for r in self.chat_requests()] == [True],
                   what="the stand-in to see the request go away")

def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class MemoryWatch:
    """Follows a process's resident memory; once it grows past `bound` over its size at the start, it
    calls `stop` (which ends the stand-in), so a client without a bound cannot take the machine's memory."""

    def __init__(self, pid, bound, stop):
        self.pid, self.bound, self.stop = pid, bound, stop
        self.start = resident_bytes(pid)
        self.peak = self.start
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        while not self.done.wait(0.01):
            self.peak = max(self.peak, resident_bytes(self.pid))
            if self.peak - self.start > self.bound:
                self.stop()
                return

    def grown(self):
        return self.peak - self.start

    def close(self):
        self.done.set()
        self.thread.join()


MIB = 1024 * 1024
# Far below the 16 GB an unbounded read reached, far above the 16 MiB answer bound (the sanitizers'
# quarantine keeps freed buffers resident for a while).
MEMORY_BOUND = 400 * MIB


class EndlessAnswersInTheApp(unittest.TestCase):
    """A stand-in on the model server's port whose tags, version and chat answers never end."""

    SCRIPT = {
        "replies": {
            "GET /api/tags": [{"chunks": ['{"models":[', {"endless": '{"name":"qwen3:4b","size":1},'}], "repeat": True}],
            "GET /api/version": [{"chunks": ['{"version":"', {"endless": "0"}], "repeat": True}],
        },
        "chat": [{"chunks": ['{"message":{"role":"assistant","content":"', {"endless": "tidy "}], "repeat": True}],
    }

    @classmethod
    def setUpClass(cls):
        cls.server = FakeOllama(cls.SCRIPT)
        try:
            cls.app = ZuvoApp()
        except Exception:
            cls.server.close()
            raise
        cls.app.page("chat").execute(chat_client_script())

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.server.close()

    def test_each_call_ends_with_a_clear_error_and_memory_stays_bounded(self):
        app = self.app
        pid = app.app_pid()
        watch = MemoryWatch(pid, MEMORY_BOUND, lambda: self.server.proc.kill())
        try:
            started = time.monotonic()
            too_long = "error reading the answer from url (http://127.0.0.1:11434/api/{}): it is longer than {} MiB"
            self.assertEqual(app.invoke("ollama_list", label="chat"), {"ok": False, "error": too_long.format("tags", 16)})
            self.assertEqual(app.invoke("ollama_has", {"tag": "qwen3:4b"}, label="chat"),
                             {"ok": False, "error": too_long.format("tags", 16)})
            # The status probe's failure is not the status command's: the server counts as not running.
            status = app.invoke("ollama_status", label="chat")
            self.assertTrue(status["ok"], status)
            self.assertIn(status["value"]["state"], ("installed", "missing"))
            answer = app.page("chat").execute_async(CHAT, SCHEMA, None)
            # The server answered: an answer that could not be read, not a server out of reach.
            self.assertEqual(answer, {"ok": False, "name": "LlmError", "status": None,
                                      "message": too_long.format("chat", 16)})
            took = time.monotonic() - started
        finally:
            watch.close()
        paths = [r["path"] for r in self.server.requests()]
        self.assertEqual(sorted(set(paths)), ["/api/chat", "/api/tags", "/api/version"])
        self.assertTrue(all(r["aborted"] for r in self.server.requests()), "the client ended every answer")
        print(f"resident memory: {watch.start / MIB:.0f} MiB at the start, {watch.peak / MIB:.0f} MiB at most "
              f"(+{watch.grown() / MIB:.0f} MiB); the calls took {took:.1f} s", file=sys.stderr)
        self.assertLess(watch.grown(), MEMORY_BOUND)
        self.assertLess(took, 20, "the bound ends each call, not a time limit")


# Counts the ollama:pull events and keeps the last one only (keeping them all would grow the page).
COUNT_PULLS = """
window.__pullCount = 0;
window.__lastPull = null;
window.__ZUVO__.listen('ollama:pull', (e) => { window.__pullCount += 1; window.__lastPull = e.payload; });
"""

START_PULL = """
const tag = arguments[0];
window.__answer = null;
window.__ZUVO__.invoke('ollama_pull', {tag}).then(
  (v) => { window.__answer = {ok: true, value: v}; }, (e) => { window.__answer = {ok: false, error: String(e)}; });
"""

# The UI process and the web process may grow this much while a pull floods them; without a bound
# they grew by gigabytes. The sanitizers' quarantine of freed memory is made small for this, else it
# alone keeps 400 MiB of the parsed lines resident.
FLOOD_MEMORY_BOUND = 100 * MIB
FLOOD_SECONDS = 10
SMALL_QUARANTINE = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))}


class PullFloodInTheApp(unittest.TestCase):
    """A stand-in that answers the pull with progress lines as fast as the application takes them,
    and one whose answer is a line that never ends."""

    SCRIPT = {"pull": {
        "flood:1": {"chunks": [{"line": {"status": "pulling manifest"}}, {"flood": "pulling 3f2a"}]},
        "endless:1": {"chunks": [{"line": {"status": "pulling manifest"}}, '{"status":"pulling 3f2a","digest":"',
                                 {"endless": "f"}]},
    }}

    @classmethod
    def setUpClass(cls):
        cls.server = FakeOllama(cls.SCRIPT)
        try:
            cls.app = ZuvoApp(env=SMALL_QUARANTINE)
        except Exception:
            cls.server.close()
            raise
        cls.app.page("chat").execute(COUNT_PULLS)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.server.close()

    def watch(self):
        """Memory watches on the UI process and the web process; either past its bound ends the stand-in."""
        pid = self.app.app_pid()
        web = web_process_of(pid)
        self.assertIsNotNone(web, "the web process")
        watches = {name: MemoryWatch(p, FLOOD_MEMORY_BOUND, self.server.proc.kill) for name, p in (("UI", pid), ("web", web))}
        for w in watches.values():
            self.addCleanup(w.close)
        return watches

    def answer_within_a_second(self, script):
        """Runs a page script in the chat page, which must answer within a second."""
        started = time.monotonic()
        value = self.app.page("chat").execute(script)
        took = time.monotonic() - started
        self.assertLess(took, 1.0, f"the page took {took:.2f} s to answer")
        return value

    def report(self, what, watches, events=None, seconds=None, lines=None):
        rate = f"; {lines} lines read and {events} events sent in {seconds:.1f} s" if events is not None else ""
        grown = ", ".join(f"{n} +{w.grown() / MIB:.0f} MiB (at most {w.peak / MIB:.0f} MiB)" for n, w in watches.items())
        print(f"{what}: {grown}{rate}", file=sys.stderr)

    def test_a_flood_of_progress_keeps_the_pages_answering_and_a_cancel_ends_it_within_a_second(self):
        watches = self.watch()
        self.app.page("chat").execute(START_PULL, "flood:1")
        wait_until(lambda: self.answer_within_a_second("return window.__pullCount") >= 2, what="the flood's first events")
        flooding = [r for r in self.server.live_requests() if r["path"] == "/api/pull" and not r["answered"]]
        self.assertEqual(len(flooding), 1, "the stand-in is still sending")
        start_count = self.answer_within_a_second("return window.__pullCount")
        started = time.monotonic()
        while time.monotonic() - started < FLOOD_SECONDS:
            self.assertIsNone(self.answer_within_a_second("return window.__answer"), "the pull runs on")
            time.sleep(0.2)
        seconds = time.monotonic() - started
        count, last = self.answer_within_a_second("return [window.__pullCount, window.__lastPull]")
        events = count - start_count
        self.assertLessEqual(events, 10 * (seconds + 1), "at most ten events a second")
        self.assertGreaterEqual(events, 5 * seconds, "the latest progress keeps coming")
        self.assertEqual((last["status"], last["total"]), ("pulling 3f2a", 10 ** 12))
        self.assertGreater(last["completed"], 0)

        asked = time.monotonic()
        self.assertEqual(self.app.invoke("ollama_cancel_pull", {"tag": "flood:1"}, label="chat"), {"ok": True, "value": None})
        answer = wait_until(lambda: self.app.page("chat").execute("return window.__answer"), timeout=10, interval=0.01,
                            what="the cancelled pull's answer")
        took = time.monotonic() - asked
        self.assertEqual(answer, {"ok": False, "error": "The download was cancelled."})
        self.assertLess(took, 1.0, "the cancel ends the pull within a second")
        wait_until(lambda: all(r["aborted"] for r in self.server.live_requests() if r["path"] == "/api/pull"),
                   what="the stand-in to see the pull go")
        self.report(f"flood (cancelled in {took:.2f} s)", watches, events, seconds, last["completed"] // 4096)
        for name, w in watches.items():
            self.assertLess(w.grown(), FLOOD_MEMORY_BOUND, name)

    def test_a_line_that_never_ends_fails_the_pull_by_itself(self):
        watches = self.watch()
        started = time.monotonic()
        self.app.page("chat").execute(START_PULL, "endless:1")
        answer = wait_until(lambda: self.answer_within_a_second("return window.__answer"), timeout=20,
                            what="the pull to end by itself")
        took = time.monotonic() - started
        self.assertEqual(answer, {"ok": False, "error": "error reading the answer from url (http://127.0.0.1:11434/api/pull): "
                                                  "a status line is longer than 1 MiB"})
        self.assertEqual(self.answer_within_a_second("return window.__lastPull"),
                         {"status": "pulling manifest", "completed": None, "total": None})
        wait_until(lambda: all(r["aborted"] for r in self.server.live_requests() if r["path"] == "/api/pull"),
                   what="the stand-in to see the pull go")
        self.report(f"endless line (ended in {took:.2f} s)", watches)
        for name, w in watches.items():
            self.assertLess(w.grown(), FLOOD_MEMORY_BOUND, name)


if __name__ == "__main__":
    unittest.main()
