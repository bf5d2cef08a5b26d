"""The summon listener for real: the built executable with --summon-listener under Xvfb + openbox, with
a private home and data folder, opening the real application; and its start entry through the bridge."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import XSession, ZuvoApp, binary_dir, process_gone, summon_listeners_of, wait_until, zuvo_binary  # noqa: E402

LABEL = "com.rudozediziviz.zuvo.summon-listener"
NULL_ANSWER = {"ok": True, "value": None}
# `count` calls of one command at once from a page; their answers in order.
INVOKE_MANY = """
const done = arguments[arguments.length - 1];
Promise.all(Array.from({ length: arguments[1] }, () => window.__ZUVO__.invoke(arguments[0], {}).then(
  (value) => ({ ok: true, value }),
  (error) => ({ ok: false, error: String(error) })))).then(done);
"""


def lock_held(path):
    """Whether another process holds an exclusive flock on `path` (the application's own probe)."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def same_file(path, st):
    s = os.stat(path)
    return (s.st_dev, s.st_ino) == (st.st_dev, st.st_ino)


def lock_holder(path):
    """The pid of the process holding an exclusive flock on `path`, or None: one with the file open whose
    /proc/PID/fdinfo lists the lock for that descriptor (the one that took it, when several share it).
    Not /proc/locks: its device numbers are not stat()'s on every file system (a btrfs subvolume's differ)."""
    st = os.stat(path)
    sharer = None
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if not same_file(f"/proc/{pid}/fd/{fd}", st):
                    continue
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    info = f.read()
                if not same_file(f"/proc/{pid}/fd/{fd}", st):  # closed and reused meanwhile
                    continue
            except OSError:
                continue
            for line in info.splitlines():
                # "lock:	1: FLOCK  ADVISORY  WRITE 2034 00:2c:1234 0 EOF", a lock of this very description
                w = line.split()
                if len(w) >= 7 and w[0] == "lock:" and w[2:5] == ["FLOCK", "ADVISORY", "WRITE"]:
                    if w[5] == pid:
                        return int(pid)
                    sharer = sharer or int(pid)
    return sharer


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def grab_key(x, *key):
    """What another program asking the X server `x` for `key` (a key name, then modifiers: ctrl, alt,
    shift, super) gets: "refused" while somebody holds it, else "granted"."""
    return x.x(os.path.join(binary_dir(), "tests", "integration", "listener", "zuvo_grab_probe"), *key).strip()


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


class Folders:
    """A private home, data, config and runtime folder, as the application sees them."""

    def __init__(self, x):
        self.dir = tempfile.mkdtemp(prefix="zuvo-listener-")
        self.home = os.path.join(self.dir, "home")
        self.data = os.path.join(self.dir, "data")
        self.config = os.path.join(self.home, ".config")
        runtime = os.path.join(self.dir, "run")
        for d in (self.home, self.data, self.config, runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.env = x.env()
        self.env.update({"HOME": self.home, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": self.config,
                         "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"), "ZUVO_DATA_DIR": self.data,
                         "NO_AT_BRIDGE": "1"})

    def lock(self, name):
        return os.path.join(self.data, name)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Listener:
    """`program --summon-listener`; with `executable`, that file runs under the name `program` (as the
    listener-only program runs under the Zuvo program's path)."""

    def __init__(self, folders, program=None, executable=None):
        self.log_path = os.path.join(folders.dir, f"listener-{time.monotonic_ns()}.out")
        self.out = open(self.log_path, "w")
        self.proc = subprocess.Popen([program or zuvo_binary(), "--summon-listener"], executable=executable,
                                     env=folders.env, stdout=self.out, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def count(self, line):
        return self.log().count(line)

    def wait_for(self, line, count=1, timeout=30):
        try:
            wait_until(lambda: self.count(line) >= count, timeout=timeout, what=line)
        except TimeoutError:
            raise AssertionError(f"{line!r} x{count} not in the listener's log:\n{self.log()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)  # a sanitizer build checks for leaks at exit, slowly on a loaded machine
        self.out.close()


def listener_program():
    return os.path.join(binary_dir(), "zuvo-summon-listener")


def put_program(path, script):
    """A shell script as the program at `path`, renamed into place as an upgrade puts a file."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path + ".new", 0o755)
    os.rename(path + ".new", path)


def end_process(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    wait_until(lambda: process_gone(pid), timeout=20, what=f"process {pid} to end")


class ListenerOpensTheApplication(unittest.TestCase):
    def setUp(self):
        self.x = XSession()
        self.folders = Folders(self.x)
        self.extra = []

    def tearDown(self):
        for pid in self.extra:
            end_process(pid)
        self.x.close()
        self.folders.close()

    def opened_app(self, listener):
        """The application the listener started with --summon, once it holds its running lock."""
        wait_until(lambda: lock_held(self.folders.lock("zuvo-running.lock")), timeout=60, what="the running lock")
        pids = [p for p in children(listener.proc.pid) if cmdline(p)[1:] == ["--summon"]]
        self.assertEqual(len(pids), 1, [cmdline(p) for p in children(listener.proc.pid)])
        self.extra.append(pids[0])
        return pids[0]

    def grab(self, *key):
        return grab_key(self.x, *key)

    def assert_the_app_holds(self, *key):
        try:
            wait_until(lambda: self.grab(*key) == "refused", timeout=20, what=f"the application's grab of {key}")
        except TimeoutError:
            self.fail(f"with the listener stopped, {key} is free: the application does not hold it")

    def test_a_second_listener_exits_at_once(self):
        first = Listener(self.folders)
        try:
            first.wait_for("summon listener started")
            second = Listener(self.folders)
            self.assertEqual(second.proc.wait(20), 0)
            second.stop()
            self.assertIn("summon listener already running; this copy exits", second.log())
            self.assertIsNone(first.proc.poll())
        finally:
            first.stop()

    def test_its_log_file_starts_again_at_40000_bytes(self):
        logs = os.path.join(self.folders.data, "logs")
        os.makedirs(logs)
        log = os.path.join(logs, "summon-listener.log")
        for size, kept in ((39_000, True), (39_990, False)):
            with open(log, "w") as f:
                f.write("x" * (size - 1) + "\n")
            listener = Listener(self.folders)
            try:
                listener.wait_for("summon listener: listening for Hold-Y")
            finally:
                listener.stop()
            with open(log) as f:
                text = f.read()
            self.assertIn("summon listener: listening for Hold-Y", text)
            self.assertEqual(text.startswith("x"), kept, f"a file of {size} bytes")
            self.assertLessEqual(len(text), 40_000)

    def test_holding_y_opens_the_application_and_types_nothing(self):
        text = subprocess.Popen([os.path.join(binary_dir(), "tests", "integration", "hold_y", "hold_y_text_window")],
                                env=self.x.env(), stdout=subprocess.PIPE)
        self.assertEqual(text.stdout.readline().strip(), b"ready")
        os.set_blocking(text.stdout.fileno(), False)

        def typed():
            try:
                return os.read(text.stdout.fileno(), 4096)
            except BlockingIOError:
                return b""
        self.assertEqual(self.grab("y"), "granted", "nobody holds Y yet")
        listener = Listener(self.folders)
        try:
            listener.wait_for("summon listener: listening for Hold-Y")
            self.x.x("xdotool", "keydown", "y")
            time.sleep(1.0)
            self.x.x("xdotool", "keyup", "y")
            listener.wait_for("summon while Zuvo is closed; opening Zuvo")
            app = self.opened_app(listener)
            listener.wait_for("Zuvo is running; summon listener resting")
            time.sleep(0.3)
            self.assertEqual(typed(), b"", "nothing was typed into the focused window")

            # After it quits, holding Y opens it again at once.
            end_process(app)
            self.extra.remove(app)
            listener.wait_for("summon listener: listening for Hold-Y", count=2)
            self.x.x("xdotool", "keydown", "y")
            time.sleep(1.0)
            self.x.x("xdotool", "keyup", "y")
            listener.wait_for("summon while Zuvo is closed; opening Zuvo", count=2)
            again = self.opened_app(listener)

            # Stopping the listener leaves the application it opened running, and its Hold-Y has the Y key
            # (not the chord fallback): another program's grab of Y is refused.
            listener.stop()
            time.sleep(0.5)
            self.assertFalse(process_gone(again))
            self.assertEqual(listener.count("summon while Zuvo is closed; opening Zuvo"), 2)
            self.assert_the_app_holds("y")
        finally:
            listener.stop()
            text.kill()
            text.wait()

    def test_the_chord_from_the_settings_opens_the_application(self):
        with open(os.path.join(self.folders.data, "settings.json"), "w") as f:
            json.dump({"settings": {"summon": {"mode": "chord", "threshold_ms": 400, "chord": "CommandOrControl+Alt+K"}}}, f)
        listener = Listener(self.folders)
        try:
            listener.wait_for("summon listener: listening for the shortcut")
            self.x.x("xdotool", "key", "ctrl+alt+k")
            listener.wait_for("summon while Zuvo is closed; opening Zuvo")
            app = self.opened_app(listener)
            listener.wait_for("Zuvo is running; summon listener resting")

            # After it quits, the chord (which the application held until it went) opens it again.
            end_process(app)
            self.extra.remove(app)
            listener.wait_for("summon listener: listening for the shortcut", count=2)
            self.x.x("xdotool", "key", "ctrl+alt+k")
            listener.wait_for("summon while Zuvo is closed; opening Zuvo", count=2)
            again = self.opened_app(listener)
            listener.wait_for("Zuvo is running; summon listener resting", count=2)
            listener.stop()
            self.assertFalse(process_gone(again))
            self.assert_the_app_holds("k", "ctrl", "alt")
        finally:
            listener.stop()

    def test_a_pipe_at_the_settings_file_counts_as_no_settings(self):
        # Read without waiting: a pipe in the file's place would hold the listener before it listens
        # and after it is told to stop.
        os.mkfifo(os.path.join(self.folders.data, "settings.json"))
        listener = Listener(self.folders)
        try:
            listener.wait_for("summon listener: listening for Hold-Y")
            listener.proc.terminate()
            self.assertEqual(listener.proc.wait(30), 0)
        finally:
            listener.stop()


class ListenerOfAnXServerThatEnds(unittest.TestCase):
    """The X server goes away under a running application: its listener ends and lets its lock go, so
    that the listener of the next login, on another display number, serves the summon."""

    def test_the_listener_ends_with_its_x_server_and_the_next_display_gets_the_summon(self):
        first_x = XSession()
        app = ZuvoApp(x=first_x)
        second_x = listener = None
        opened = []
        try:
            lock = os.path.join(app.data, "summon-listener.lock")
            wait_until(lambda: lock_held(lock), timeout=30, what="the listener the pages start")
            stranded = lock_holder(lock)
            app_pid = app.app_pid()
            first_x.procs[0].kill()  # the X server dies (openbox and the application follow)
            ended = time.monotonic()
            wait_until(lambda: process_gone(app_pid), timeout=20, what="the application to end with its X server")
            try:
                wait_until(lambda: process_gone(stranded), timeout=5, what="the listener to end")
            except TimeoutError:
                self.fail("the listener outlived its X server by 5 s and holds its lock")
            self.assertLess(time.monotonic() - ended, 6)
            wait_until(lambda: not summon_listeners_of(app.data) and not lock_held(lock), timeout=10,
                       what="no listener left and the lock free")

            # The next login's listener on another display takes the lock and Hold-Y opens the application.
            second_x = XSession()
            self.assertNotEqual(second_x.display, first_x.display)
            env = dict(app.env, DISPLAY=second_x.display)
            env.pop("ZUVO_AUTOMATION", None)
            out = os.path.join(app.dir, "second-listener.out")
            with open(out, "w") as f:
                listener = subprocess.Popen([zuvo_binary(), "--summon-listener"], env=env, stdout=f, stderr=subprocess.STDOUT)

            def log():
                with open(out) as f:
                    return f.read()
            wait_until(lambda: "summon listener: listening for Hold-Y" in log(), timeout=30, what="Hold-Y in the new listener")
            second_x.x("xdotool", "keydown", "y")
            time.sleep(1.0)
            second_x.x("xdotool", "keyup", "y")
            wait_until(lambda: lock_held(os.path.join(app.data, "zuvo-running.lock")), timeout=60,
                       what="the application the new listener opened")
            opened = [p for p in children(listener.pid) if cmdline(p)[1:] == ["--summon"]]
            self.assertEqual(len(opened), 1, log())
            self.assertIn("summon while Zuvo is closed; opening Zuvo", log())
        finally:
            for pid in opened:
                end_process(pid)
            if listener:
                listener.terminate()
                listener.wait(30)
            app.close()
            first_x.close()
            if second_x:
                second_x.close()

    def test_a_listener_whose_display_never_answers_ends_after_a_short_wait(self):
        x = XSession()
        folders = Folders(x)
        gone = x.display
        x.close()  # its number stays unused: the harness never gives it out again
        folders.env["DISPLAY"] = gone
        listener = Listener(folders)
        try:
            listener.wait_for("summon listener started")
            started = time.monotonic()
            self.assertEqual(listener.proc.wait(20), 0, listener.log())
            self.assertLess(time.monotonic() - started, 10)
            self.assertFalse(lock_held(folders.lock("summon-listener.lock")))
            self.assertIn(f"summon listener: the X display {gone} does not answer", listener.log())
            self.assertIn("the listener ends", listener.log())
            self.assertNotIn("could not register", listener.log(), "nothing is tried without a display")
        finally:
            listener.stop()
            folders.close()


    def test_a_listener_whose_x_server_takes_the_connection_and_never_answers_ends_within_the_time_limit(self):
        x = XSession()
        folders = Folders(x)
        server = x.procs[0]
        server.send_signal(signal.SIGSTOP)  # the kernel still takes connections for it; nothing answers
        listener = Listener(folders)
        try:
            listener.wait_for("summon listener started")
            started = time.monotonic()
            try:
                self.assertEqual(listener.proc.wait(20), 0, listener.log())
            except subprocess.TimeoutExpired:
                self.fail(f"the listener still waits for the stopped X server after 20 s:\n{listener.log()}")
            self.assertLess(time.monotonic() - started, 10)
            self.assertFalse(lock_held(folders.lock("summon-listener.lock")))
            self.assertIn(f"summon listener: the X display {x.display} does not answer (the X server took the connection and"
                          " did not answer within 5000 ms); the listener ends", listener.log())
        finally:
            listener.stop()
            server.send_signal(signal.SIGCONT)
            folders.close()
            x.close()


class StartEntryThroughTheBridge(unittest.TestCase):
    def test_ensure_writes_the_entry_once_and_keeps_one_listener_running(self):
        app = ZuvoApp()
        listeners = []
        try:
            entry = os.path.join(app.env["XDG_CONFIG_HOME"], "autostart", LABEL + ".desktop")
            lock = os.path.join(app.data, "summon-listener.lock")
            asked = time.monotonic()
            self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
            # Once the listener it started holds the lock, not at the end of the 10 s it waits at most.
            self.assertLess(time.monotonic() - asked, 8, "the registration did not see the listener take its lock")
            try_exec = "TryExec=" + zuvo_binary_exec() + "\n"
            expected = ("[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + LABEL + "\nExec=" + zuvo_binary_exec()
                        + " --summon-listener\n" + try_exec + "Terminal=false\nX-GNOME-Autostart-enabled=true\n")
            with open(entry) as f:
                self.assertEqual(f.read(), expected)
            # Held at the answer: an uninstall right after it finds the listener.
            first = lock_holder(lock)
            self.assertIsNotNone(first, "the listener holds its lock when the registration answers")
            listeners.append(first)
            self.assertEqual(cmdline(first), [os.path.realpath(zuvo_binary()), "--summon-listener"])
            before = os.stat(entry)

            self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
            after = os.stat(entry)
            self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns), "not rewritten")
            time.sleep(0.5)
            self.assertEqual(lock_holder(lock), first, "no second listener")

            # An entry of another executable, or one an older version wrote without TryExec, is replaced,
            # its listener stopped and a new one started.
            for older in (expected.replace("Exec=", "Exec=/old/place/"), expected.replace(try_exec, "")):
                with open(entry, "w") as f:
                    f.write(older)
                self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
                with open(entry) as f:
                    self.assertEqual(f.read(), expected)
                wait_until(lambda: process_gone(listeners[-1]), timeout=10, what="the old listener to end")
                self.assertNotIn(lock_holder(lock), (None, listeners[-1]), "a new listener holds the lock at the answer")
                listeners.append(lock_holder(lock))

            # Both pages ask as they load: registrations at the same moment all succeed, one listener runs.
            with open(entry, "w") as f:
                f.write(expected.replace("Exec=", "Exec=/old/place/"))
            answers = app.page("mascot").execute_async(INVOKE_MANY, "summon_listener_ensure", 4)
            self.assertEqual(answers, [NULL_ANSWER] * 4)
            with open(entry) as f:
                self.assertEqual(f.read(), expected)
            self.assertEqual(os.listdir(os.path.dirname(entry)), [LABEL + ".desktop"], "no temporary file left")
            wait_until(lambda: lock_held(lock) and lock_holder(lock) != listeners[-1], timeout=20, what="a new listener")
            listeners.append(lock_holder(lock))
            # Copies started before the first one took the lock end by themselves.
            wait_until(lambda: summon_listeners_of(app.data) == [listeners[-1]], timeout=20, what="one listener left")

            # Quitting with the entry installed and no listener running hands the summon to a new one.
            end_process(listeners[-1])
            wait_until(lambda: not lock_held(lock), what="the listener's lock to come free")
            app.quit()  # the menu's Quit: the ordinary exit
            wait_until(lambda: lock_held(lock), timeout=20, what="the listener the quit started")
            listeners.append(lock_holder(lock))
        finally:
            app.close()
            for pid in listeners:
                end_process(pid)


    def test_a_listener_running_an_older_program_is_restarted_with_the_one_installed_now(self):
        # The application runs from a folder of its own with its listener-only program beside it; the
        # listener running is the build's (another file, as after an upgrade it would be the old one).
        folder = tempfile.mkdtemp(prefix="zuvo-installed-")
        program = os.path.join(folder, "zuvo")
        lean = os.path.join(folder, "zuvo-summon-listener")
        shutil.copy2(zuvo_binary(), program)
        shutil.copy2(listener_program(), lean)
        before = os.environ.get("ZUVO_TEST_APP")
        os.environ["ZUVO_TEST_APP"] = program
        app = None
        older = None
        try:
            app = ZuvoApp()
            lock = os.path.join(app.data, "summon-listener.lock")
            self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
            wait_until(lambda: lock_held(lock), timeout=20, what="a listener")
            end_process(lock_holder(lock))
            older = subprocess.Popen([listener_program(), "--summon-listener"], env=app.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
            wait_until(lambda: lock_held(lock) and lock_holder(lock) == older.pid, timeout=20, what="the older listener")

            self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
            self.assertEqual(older.wait(20), 0, "the older listener was stopped")
            wait_until(lambda: lock_held(lock), timeout=20, what="the listener started in its place")
            self.assertEqual(os.stat(f"/proc/{lock_holder(lock)}/exe").st_ino, os.stat(lean).st_ino,
                             "the listener runs the program installed beside the application")
            running = lock_holder(lock)
            self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
            time.sleep(0.5)
            self.assertEqual(lock_holder(lock), running, "one running the installed program is not restarted")
        finally:
            if older and older.poll() is None:
                older.kill()
                older.wait()
            if app:
                app.close()
            if before is None:
                os.environ.pop("ZUVO_TEST_APP", None)
            else:
                os.environ["ZUVO_TEST_APP"] = before
            shutil.rmtree(folder, ignore_errors=True)

    def test_quitting_with_a_listener_running_starts_no_other(self):
        app = ZuvoApp()
        listener = None
        try:
            lock = os.path.join(app.data, "summon-listener.lock")
            self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
            wait_until(lambda: lock_held(lock), timeout=20, what="a listener")
            listener = lock_holder(lock)
            # A copy started while one runs only logs this line (to the listener's log file) and ends.
            log = os.path.join(app.data, "logs", "summon-listener.log")
            time.sleep(1)  # the pages ask for the registration too as they load
            with open(log) as f:
                copies = f.read().count("summon listener already running")
            app.quit()
            time.sleep(1)
            self.assertEqual(lock_holder(lock), listener)
            with open(log) as f:
                self.assertEqual(f.read().count("summon listener already running"), copies, "no copy was started")
        finally:
            app.close()
            if listener:
                end_process(listener)


def zuvo_binary_exec():
    return os.path.realpath(zuvo_binary())


if __name__ == "__main__":
    unittest.main()
