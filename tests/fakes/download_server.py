"""The download stand-in (download_server.js) as a process, for Python tests of the real application.

    with DownloadServer({"/m.tar.bz2": {"file": path}}) as server:
        server.url("/m.tar.bz2"), server.ca_file, server.requests(), server.kill(), server.restart()
        server.endpoints_file(dir, catalogue=...)  # a ZUVO_TEST_ENDPOINTS file trusting its CA
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class DownloadServer:
    def __init__(self, script=None):
        self.dir = tempfile.mkdtemp(prefix="zuvo-dl-")
        subprocess.run([os.path.join(HERE, "make_test_certs.sh"), self.dir], check=True)
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.log = os.path.join(self.dir, "requests.log")
        self.proc = None
        self.set_script(script or {})
        self._start(0, 0)

    def set_script(self, script):
        tmp = os.path.join(self.dir, "script.json.tmp")
        with open(tmp, "w") as f:
            json.dump(script, f)
        os.replace(tmp, os.path.join(self.dir, "script.json"))

    def _start(self, https_port, http_port):
        ready = os.path.join(self.dir, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        self.proc = subprocess.Popen(
            ["node", os.path.join(HERE, "download_server.js"), "--script", os.path.join(self.dir, "script.json"),
             "--cert", os.path.join(self.dir, "server.pem"), "--key", os.path.join(self.dir, "server.key"),
             "--https-port", str(https_port), "--http-port", str(http_port), "--log", self.log, "--ready", ready],
            stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the download stand-in did not start")
            time.sleep(0.02)
        with open(ready) as f:
            _, self.https_base, self.http_base = f.read().split()
        self.https_port = int(self.https_base.rsplit(":", 1)[1])
        self.http_port = int(self.http_base.rsplit(":", 1)[1])

    def url(self, path):
        return self.https_base + path

    def requests(self, event="request"):
        """The requests as they arrived; event="answer" gives the ends of the answers (status, sent, aborted)."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [line for line in lines if line.get("event") == event]

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def restart(self):
        self.kill()
        self._start(self.https_port, self.http_port)

    def endpoints_file(self, folder, **members):
        """Writes a ZUVO_TEST_ENDPOINTS file with ca_file set to this stand-in's CA, plus `members`."""
        path = os.path.join(folder, "endpoints.json")
        with open(path, "w") as f:
            json.dump({"ca_file": self.ca_file, **members}, f)
        return path

    def close(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
