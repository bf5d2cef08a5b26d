"""The summon listener across an upgrade without packages: copies of the built programs in a folder of their
own run the listener, other copies are renamed over them (as a package upgrade does), and Y is held. The
new program opens, from the program's path, and the listener then running is the new program."""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import XSession, processes_of, wait_until, zuvo_binary  # noqa: E402
from test_listener import Folders, Listener, cmdline, end_process, lock_held, lock_holder  # noqa: E402


def runs(pid, program):
    """Whether process `pid` runs the file now at `program`."""
    try:
        return os.stat(f"/proc/{pid}/exe").st_ino == os.stat(program).st_ino
    except OSError:
        return False


class ListenerAcrossAnUpgrade(unittest.TestCase):
    def test_new_programs_renamed_over_the_listeners_take_over_and_the_new_one_opens(self):
        # As packaged: the listener-only program in ../lib/zuvo, which `zuvo --summon-listener` becomes;
        # and the program alone, which then runs the listener itself.
        for layout in ("packaged", "program alone"):
            with self.subTest(layout):
                self.upgrade(with_listener_program=layout == "packaged")

    def upgrade(self, with_listener_program):
        x = XSession()
        folders = Folders(x)
        program = os.path.join(folders.dir, "bin", "zuvo")
        lean = os.path.join(folders.dir, "lib", "zuvo", "zuvo-summon-listener")
        files = {program: zuvo_binary()}
        if with_listener_program:
            files[lean] = os.path.join(os.path.dirname(zuvo_binary()), "zuvo-summon-listener")
        for path, built in files.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy2(built, path)
        runs_as = lean if with_listener_program else program
        listener = Listener(folders, program)
        started = []
        try:
            listener.wait_for("summon listener: listening for Hold-Y")
            old = listener.proc.pid
            self.assertTrue(runs(old, runs_as))
            self.assertEqual(cmdline(old), [program, "--summon-listener"])

            for path, built in files.items():  # one file after the other, as an upgrade renames them
                shutil.copy2(built, path + ".new")
                os.rename(path + ".new", path)
            lock = folders.lock("summon-listener.lock")
            new = wait_until(lambda: lock_held(lock) and (lock_holder(lock) != old) and lock_holder(lock),
                             timeout=60, what="the new program's listener")
            started.append(new)
            self.assertTrue(runs(new, runs_as), "the listener now running is the new program")
            self.assertEqual(cmdline(new), [program, "--summon-listener"])
            self.assertEqual(listener.proc.wait(30), 0, "the old listener ends by itself")
            self.assertIn(f"summon listener: {program} was replaced; the new program takes over", listener.log())

            # Both write the listener's log file; the new one listens for Hold-Y once it has the key.
            log = os.path.join(folders.data, "logs", "summon-listener.log")
            wait_until(lambda: open(log).read().count("summon listener: listening for Hold-Y") >= 2, timeout=60,
                       what="the new listener's Hold-Y")
            x.x("xdotool", "keydown", "y")
            time.sleep(1.0)
            x.x("xdotool", "keyup", "y")
            wait_until(lambda: lock_held(folders.lock("zuvo-running.lock")), timeout=90, what="the opened application")
            opened = processes_of(folders.data, "--summon")
            started.extend(opened)
            self.assertEqual(len(opened), 1, opened)
            self.assertTrue(runs(opened[0], program), "the new program opened")
            self.assertEqual(cmdline(opened[0]), [program, "--summon"])
            with open(log) as f:
                text = f.read()
            self.assertNotIn("(deleted)", text)
            self.assertNotIn("cannot open Zuvo", text)
        finally:
            for pid in started:
                end_process(pid)
            listener.stop()
            x.close()
            folders.close()


if __name__ == "__main__":
    unittest.main()
