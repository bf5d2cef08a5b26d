"""A summon listener whose data folder or program is removed ends and lets go of the Y key, and one started
for a data folder that is gone does not make it again. Left running, the listener of a test that is over
takes Y on whatever X server later answers at its display number, and the next application's Hold-Y is
refused with "another program holds the Y key"."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import XSession, wait_until, zuvo_binary  # noqa: E402
from test_listener import Folders, Listener, grab_key, listener_program, lock_held, put_program  # noqa: E402


class ListenerOfARemovedFolder(unittest.TestCase):
    def test_ends_and_lets_go_of_y(self):
        x = XSession()
        folders = Folders(x)
        listener = Listener(folders)
        try:
            listener.wait_for("summon listener: listening for Hold-Y")
            self.assertEqual(grab_key(x, "y"), "refused", "the listener holds Y")
            shutil.rmtree(folders.data)
            wait_until(lambda: listener.proc.poll() is not None, timeout=30, what="the listener to end")
            self.assertEqual(listener.proc.returncode, 0)
            self.assertIn("summon-listener.lock is gone; the listener ends", listener.log())
            self.assertEqual(grab_key(x, "y"), "granted", "Y is free again")
            self.assertFalse(os.path.exists(folders.data), "the folder stays gone")
        finally:
            listener.stop()
            x.close()
            folders.close()

    def test_one_started_after_it_went_ends_without_making_it_again(self):
        # As one kicked at an application's exit, or a hand-over's new program, after the data was deleted.
        x = XSession()
        folders = Folders(x)
        shutil.rmtree(folders.data)
        listener = Listener(folders)
        try:
            wait_until(lambda: listener.proc.poll() is not None, timeout=30, what="the listener to end")
            self.assertEqual(listener.proc.returncode, 0)
            log = listener.log()
            self.assertIn(f"summon listener: {folders.data} is missing; the listener ends", log)
            self.assertNotIn("listening for", log)
            self.assertFalse(os.path.exists(folders.data), "the folder was made again")
        finally:
            listener.stop()
            x.close()
            folders.close()


class ListenerOfARemovedProgram(unittest.TestCase):
    def test_ends_and_lets_go_of_y_and_the_lock_when_its_program_stays_gone(self):
        # As a package's removal leaves it: the program file the listener watches is gone for good.
        x = XSession()
        folders = Folders(x)
        program = os.path.join(folders.dir, "bin", "zuvo")
        put_program(program, f'exec {zuvo_binary()} "$@"')
        listener = Listener(folders, program, executable=listener_program())
        try:
            listener.wait_for("summon listener: listening for Hold-Y")
            self.assertEqual(grab_key(x, "y"), "refused", "the listener holds Y")
            os.unlink(program)
            wait_until(lambda: listener.proc.poll() is not None, timeout=15, what="the listener to end")
            self.assertEqual(listener.proc.returncode, 0)
            self.assertIn(f"summon listener: {program} is gone; the listener ends", listener.log())
            self.assertEqual(grab_key(x, "y"), "granted", "Y is free again")
            self.assertFalse(lock_held(folders.lock("summon-listener.lock")))
        finally:
            listener.stop()
            x.close()
            folders.close()


if __name__ == "__main__":
    unittest.main()
