"""The real application started again and again, each time on a fresh display whose predecessor is
still ending: both pages load every time."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import XSession, read_lines_until, zuvo_binary  # noqa: E402

STARTS = 20
LIMIT_S = 5.0


def loaded_pages(lines):
    return {line.rsplit(" ", 1)[-1] for line in lines if "page loaded in window " in line}


class RepeatedStarts(unittest.TestCase):
    def test_both_pages_load_on_every_start(self):
        ending = []  # displays told to end, not waited for
        try:
            for run in range(STARTS):
                x = XSession()
                for old in ending:
                    old.end()
                home = tempfile.mkdtemp(prefix="zuvo-start-")
                try:
                    env = x.env()
                    for d in ("home", "data", "run"):
                        os.makedirs(os.path.join(home, d))
                    os.chmod(os.path.join(home, "run"), 0o700)
                    env.update({"HOME": os.path.join(home, "home"), "ZUVO_DATA_DIR": os.path.join(home, "data"),
                                "XDG_RUNTIME_DIR": os.path.join(home, "run"), "NO_AT_BRIDGE": "1"})
                    t0 = time.monotonic()
                    proc = subprocess.Popen([zuvo_binary()], env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, start_new_session=True)
                    try:
                        lines = read_lines_until(proc, lambda ls: loaded_pages(ls) >= {"mascot", "chat"}, LIMIT_S)
                        self.assertEqual(loaded_pages(lines), {"mascot", "chat"}, f"start {run}")
                        self.assertLess(time.monotonic() - t0, LIMIT_S)
                    except (TimeoutError, RuntimeError) as e:
                        self.fail(f"start {run}: {e}")
                    finally:
                        os.killpg(proc.pid, 15)
                        proc.wait(20)
                finally:
                    shutil.rmtree(home, ignore_errors=True)
                ending.append(x)
                # Reap what ended two starts ago, so the next start overlaps only its predecessor's end.
                while len(ending) > 1:
                    ending.pop(0).reap()
        finally:
            for x in ending:
                x.close()


if __name__ == "__main__":
    unittest.main()
