"""A summon listener whose data folder is removed ends and lets go of the Y key. Left running, the listener
of a test that is over takes Y on whatever X server later answers at its display number (the test servers
all take the lowest free one), and the next application's Hold-Y is refused with "another program holds
the Y key"."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import XSession, wait_until  # noqa: E402
from test_listener import Folders, Listener, grab_key  # noqa: E402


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
        finally:
            listener.stop()
            x.close()
            folders.close()


if __name__ == "__main__":
    unittest.main()
