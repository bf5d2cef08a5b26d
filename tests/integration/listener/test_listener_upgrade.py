"""The summon listener across an upgrade without packages: copies of the built programs in a folder of their
own run the listener, other copies are renamed over them (as a package upgrade does), and Y is held. The
new program opens, from the program's path, and the listener then running is the new program. Then new
programs that are slow or fail to take over, and an uninstall while a new program takes over."""

import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "uninstall"))
sys.path.insert(0, os.path.join(HERE, "..", "desktop_app"))
from zuvo_harness import (XSession, processes_of, processes_with, summon_listeners_of, wait_until,  # noqa: E402
                          zuvo_binary)
from test_listener import (Folders, Listener, cmdline, end_process, grab_key, listener_program, lock_held,  # noqa: E402
                           lock_holder, put_program)
from test_uninstall import UninstallFromTheTray  # noqa: E402

NOT_TAKEN_OVER = "summon listener: the new program did not take over"
LISTENING = "summon listener: listening for Hold-Y"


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


class HandOverThatDoesNotHappenAtOnce(unittest.TestCase):
    """The listener-only program runs under the name of a program file; a script renamed over that file is
    the new program the listener hands over to."""

    def setUp(self):
        self.x = XSession()
        self.folders = Folders(self.x)
        self.program = os.path.join(self.folders.dir, "bin", "zuvo")
        put_program(self.program, f'exec {zuvo_binary()} "$@"')
        self.listener = Listener(self.folders, self.program, executable=listener_program())
        self.lock = self.folders.lock("summon-listener.lock")
        self.listener.wait_for(LISTENING)

    def tearDown(self):
        for pid in summon_listeners_of(self.folders.data):
            if pid != self.listener.proc.pid:
                end_process(pid)
        self.listener.stop()
        self.x.close()
        self.folders.close()

    def test_a_new_program_that_starts_slowly_once_is_tried_again_and_takes_over(self):
        marker = os.path.join(self.folders.dir, "started once")
        put_program(self.program, f'[ -e "{marker}" ] || {{ : > "{marker}"; exec sleep 60; }}\nexec {zuvo_binary()} "$@"')
        self.listener.wait_for(f"{NOT_TAKEN_OVER} (it did not take the lock in time); this one goes on and tries it "
                               "again later", timeout=40)
        self.listener.wait_for(LISTENING, count=2)
        self.assertIsNone(self.listener.proc.poll())
        self.assertEqual(lock_holder(self.lock), self.listener.proc.pid, "the old listener took its lock back")

        old = self.listener.proc.pid
        new = wait_until(lambda: lock_held(self.lock) and lock_holder(self.lock) != old and lock_holder(self.lock),
                         timeout=120, what="the new program's listener on a later try")
        self.assertEqual(cmdline(new)[1:], ["--summon-listener"])
        self.assertEqual(self.listener.proc.wait(30), 0, "the old listener ends by itself")
        self.assertEqual(self.listener.count("was replaced; the new program takes over"), 2)

    def test_a_new_program_that_fails_is_started_once_and_the_old_listener_goes_on(self):
        runs = os.path.join(self.folders.dir, "runs")
        put_program(self.program, f'echo run >> "{runs}"\nexit 3')
        self.listener.wait_for(f"{NOT_TAKEN_OVER} (exit status: 3); this one goes on", timeout=40)
        self.listener.wait_for(LISTENING, count=2)
        wait_until(lambda: grab_key(self.x, "y") == "refused", timeout=10, what="the old listener's Y again")
        time.sleep(25)  # past the first retry of a slow program
        with open(runs) as f:
            self.assertEqual(f.read(), "run\n", "started once, not again")
        self.assertIsNone(self.listener.proc.poll())
        self.assertEqual(lock_holder(self.lock), self.listener.proc.pid)
        self.assertEqual(self.listener.count(NOT_TAKEN_OVER), 1)
        self.assertEqual(grab_key(self.x, "y"), "refused", "still listening")


class UninstallDuringAHandOver(unittest.TestCase):
    """The uninstall's folders and tray helpers, borrowed below from UninstallFromTheTray (not its tests)."""

    def tearDown(self):
        for pid in self.listeners():
            end_process(pid)
        UninstallFromTheTray.tearDown(self)

    def listeners(self):
        """Listener processes of this home (the data folder is the home's)."""
        return processes_with("--summon-listener", f"HOME={self.home}")

    def test_after_an_uninstall_that_keeps_the_data_no_listener_runs(self):
        self.uninstall_during_a_hand_over(["Return"], delete_data=False)

    def test_after_an_uninstall_that_deletes_the_data_no_listener_runs_and_the_folder_stays_deleted(self):
        self.uninstall_during_a_hand_over(["Tab", "Return"], delete_data=True)

    def uninstall_during_a_hand_over(self, keys, delete_data):
        app = self.start()
        wait_until(lambda: "page loaded in window chat" in self.output(app), timeout=60, what="the pages")
        program = os.path.join(self.root, "bin", "zuvo")
        put_program(program, f'exec {zuvo_binary()} "$@"')
        log = open(os.path.join(self.root, "listener.log"), "w+")
        old = subprocess.Popen([program, "--summon-listener"], executable=listener_program(), env=self.env, stdout=log,
                               stderr=subprocess.STDOUT)
        old.log = log
        self.procs.append(old)
        lock = os.path.join(self.data, "summon-listener.lock")
        wait_until(lambda: lock_held(lock) and lock_holder(lock) == old.pid, what="the listener")

        # A new program that takes its time: the lock stays free while it starts.
        put_program(program, f'sleep 8\nexec {zuvo_binary()} "$@"')
        wait_until(lambda: "the new program takes over" in self.output(old), timeout=20, what="the hand-over")
        # The line comes before the listener lets go of its grabs and its lock.
        wait_until(lambda: not lock_held(lock), timeout=5, what="the lock free while the new program starts")
        self.choose(app, keys)
        self.assertEqual(app.wait(30), 0)
        self.assertIn(f"uninstalling Zuvo (delete data: {'true' if delete_data else 'false'})", self.output(app))
        self.assertIn("summon listener stopped and unregistered", self.output(app))
        self.assertEqual(old.wait(10), 0, "the listener handing over was stopped and ended cleanly")
        self.assertEqual(self.listeners(), [])
        time.sleep(12)  # past the hand-over's wait
        self.assertEqual(self.listeners(), [], "no listener took over later")
        self.assertEqual(os.path.exists(self.data), not delete_data)

for _name, _helper in vars(UninstallFromTheTray).items():
    if callable(_helper) and not _name.startswith("test") and _name not in vars(UninstallDuringAHandOver):
        setattr(UninstallDuringAHandOver, _name, _helper)


if __name__ == "__main__":
    unittest.main()
