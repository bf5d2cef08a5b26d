"""The model-server stand-in (fake_ollama.js) in serve mode on 127.0.0.1:11434, for Python tests of the real
application (callers hold the ollama_port lock).

    server = FakeOllama({"chat": [...]})
    server.requests("/api/chat"), server.live_requests(), server.set_script(...), server.reset(), server.close()
"""

import json
import os
import shutil
import subprocess
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = "http://127.0.0.1:11434"


class FakeOllama:
    def __init__(self, script=None, program=None):
        self.dir = tempfile.mkdtemp(prefix="zuvo-standin-")
        self.log = os.path.join(self.dir, "requests.ndjson")
        script_file = os.path.join(self.dir, "script.json")
        with open(script_file, "w") as f:
            json.dump(script or {}, f)
        env = dict(os.environ, OLLAMA_HOST="127.0.0.1:11434", FAKE_OLLAMA_SCRIPT=script_file, FAKE_OLLAMA_LOG=self.log)
        self.proc = subprocess.Popen(program or ["node", os.path.join(HERE, "fake_ollama.js"), "serve"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            raise RuntimeError(f"the stand-in did not start: {line!r}")

    def requests(self, path=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if path is None or e["path"] == path]

    def live_requests(self):
        """Every request seen so far, also those still open (the log holds finished ones)."""
        return json.loads(urllib.request.urlopen(BASE + "/__fake/requests", timeout=10).read())

    def bodies(self, path):
        return [json.loads(e["body"]) for e in self.requests(path)]

    def set_script(self, script):
        self._post("/__fake/script", script)

    def reset(self):
        """Forgets the requests seen so far."""
        self._post("/__fake/reset")

    def _post(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        urllib.request.urlopen(urllib.request.Request(BASE + path, data=data, method="POST"), timeout=10).read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
