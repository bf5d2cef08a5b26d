"""The model pull and the model server installer as the pages reach them in the real application."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import ZuvoApp, wait_until  # noqa: E402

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


class FakeOllamaOnTheFixedPort:
    """The stand-in model server on 127.0.0.1:11434 (the test holds the ollama_port lock)."""

    def __init__(self, script):
        self.dir = tempfile.mkdtemp(prefix="zuvo-fake-ollama-")
        path = os.path.join(self.dir, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        env = dict(os.environ, OLLAMA_HOST="127.0.0.1:11434", FAKE_OLLAMA_SCRIPT=path)
        self.proc = subprocess.Popen(["node", FAKE_OLLAMA, "serve"], env=env, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening"):
            raise RuntimeError(f"the stand-in did not start: {line!r}")

    def close(self):
        self.proc.kill()
        self.proc.wait()


class PullInTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeOllamaOnTheFixedPort(PULL_SCRIPT)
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


if __name__ == "__main__":
    unittest.main()
