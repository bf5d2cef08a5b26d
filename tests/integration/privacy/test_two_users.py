"""One user's Zuvo is that user's alone: the real application of a user made for the test, with a second
user made for the test trying to read its files, hold its locks and take its instance folder first; a
start without HOME; and a start that cannot run, which says so in a dialog."""

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "listener"))
from zuvo_harness import COMPLETE_SETUP, XSession, ZuvoApp, screenshots_dir, wait_until, zuvo_binary  # noqa: E402
from test_listener import lock_holder  # noqa: E402

IDENTIFIER = "com.rudozediziviz.zuvo"
LISTENER_ENTRY = IDENTIFIER + ".summon-listener.desktop"
NULL_ANSWER = {"ok": True, "value": None}
PYTHON = "/usr/bin/python3"  # one that the users made here may run
# Holds an exclusive flock on each file named, opened read-only, until killed; prints "held" once it does.
HOLDER = """
import fcntl, os, sys, time
fds = [os.open(p, os.O_RDONLY) for p in sys.argv[1:]]
for fd in fds:
    fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""


class TestUser:
    """A user made with useradd for one test (home folder of mode 0755, as `useradd -m` makes it), and
    removed with every process of its own after."""

    def __init__(self, base, tag):
        self.name = f"zuvo{tag}{uuid.uuid4().hex[:8]}"
        self.home = os.path.join(base, self.name)
        subprocess.run(["useradd", "-m", "-d", self.home, "-s", "/usr/sbin/nologin", "-U", self.name],
                       check=True, capture_output=True)
        os.chmod(self.home, 0o755)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.data = os.path.join(self.home, ".local", "share", IDENTIFIER)

    def run(self, *cmd, **kw):
        return subprocess.run(cmd, user=self.uid, group=self.gid, extra_groups=[], capture_output=True, text=True,
                              timeout=60, **kw)

    def popen(self, *cmd):
        return subprocess.Popen(cmd, user=self.uid, group=self.gid, extra_groups=[], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def write(self, path, text, mode):
        """A file of this user's, made as an earlier version made its files (folders 0755)."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        for at in (path, os.path.dirname(path)):
            while at.startswith(self.home) and at != self.home:
                os.chown(at, self.uid, self.gid)
                at = os.path.dirname(at)

    def pids(self):
        """The running processes of this user (an ended one waiting to be reaped does not count)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat(f"/proc/{pid}").st_uid != self.uid:
                    continue
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        found.append(int(pid))
            except (OSError, IndexError):
                pass
        return found

    def remove(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        wait_until(lambda: not self.pids(), timeout=20, what=f"the processes of {self.name} to end")
        subprocess.run(["userdel", "-r", self.name], capture_output=True)


def mode(path):
    return os.stat(path).st_mode & 0o7777


def owner_of(pid):
    return os.stat(f"/proc/{pid}").st_uid


def arguments_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]


def own_env(user, **more):
    """The environment of a desktop start of `user`: its HOME, and none of the test folders' variables."""
    env = {"HOME": user.home, "XDG_RUNTIME_DIR": None, "XDG_DATA_HOME": None, "XDG_CONFIG_HOME": None,
           "XDG_CACHE_HOME": None, "ZUVO_DATA_DIR": None, "USER": user.name, "LOGNAME": user.name}
    env.update(more)
    return env


@unittest.skipUnless(os.geteuid() == 0, "needs root to make users")
class SecondUser(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="zuvo-users-")
        os.chmod(self.base, 0o755)
        self.users = []
        self.leftovers = []
        self.x = XSession()

    def tearDown(self):
        for user in self.users:
            user.remove()
        for path in self.leftovers:
            shutil.rmtree(path, ignore_errors=True)
        self.x.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def user(self, tag):
        user = TestUser(self.base, tag)
        self.users.append(user)
        return user

    def test_the_second_user_reads_holds_and_blocks_nothing_of_the_first(self):
        # With a runtime folder, and without one, where the instance folder has to be found elsewhere.
        for runtime in (True, False):
            with self.subTest(runtime_folder=runtime):
                self.second_user(runtime)

    def second_user(self, with_runtime_folder):
        first, second = self.user("a"), self.user("b")
        data = first.data
        # The data folder as an earlier version left it: everyone may enter and read.
        first.write(os.path.join(data, "setup.json"), json.dumps(COMPLETE_SETUP), 0o644)
        first.write(os.path.join(data, "vocabulary.json"), json.dumps({"words": ["ProjectNightingale"]}), 0o644)
        first.write(os.path.join(data, "logs", "summon-listener.log"), "an earlier line\n", 0o644)
        running, listener = os.path.join(data, "zuvo-running.lock"), os.path.join(data, "summon-listener.lock")
        first.write(running, "", 0o644)
        first.write(listener, "", 0o644)
        for folder in (data, os.path.join(data, "logs")):
            os.chmod(folder, 0o755)
        self.assertEqual(second.run("grep", "-l", "ProjectNightingale", os.path.join(data, "vocabulary.json")).returncode, 0,
                         "the fixture: readable before the start")
        env = own_env(first)
        if with_runtime_folder:
            runtime = os.path.join(first.home, "run")
            first.write(os.path.join(runtime, "x"), "", 0o600)
            os.chmod(runtime, 0o700)
            env["XDG_RUNTIME_DIR"] = runtime
        else:
            # The second user takes the folder that used to be the instance folder without XDG_RUNTIME_DIR.
            old_fallback = f"/tmp/{IDENTIFIER}-{first.uid}"
            self.leftovers.append(old_fallback)
            self.assertEqual(second.run("mkdir", "-m", "700", old_fallback).returncode, 0)

        # The second user holds both locks (read-only is enough for a flock).
        holder = second.popen(PYTHON, "-c", HOLDER, running, listener)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            app = ZuvoApp(x=self.x, data=data, user=(first.uid, first.gid), env=env)
            try:
                self.check_kept_apart(app, first, second, holder)
            finally:
                app.close()
        finally:
            holder.kill()
            holder.wait()

    def check_kept_apart(self, app, first, second, holder):
        data = first.data
        running, listener = os.path.join(data, "zuvo-running.lock"), os.path.join(data, "summon-listener.lock")
        # Made private at the start, with everything in it.
        for folder in (data, os.path.join(data, "logs")):
            self.assertEqual(mode(folder), 0o700, folder)
        for name in ("setup.json", "vocabulary.json", "logs/summon-listener.log", "zuvo-running.lock"):
            self.assertEqual(mode(os.path.join(data, name)), 0o600, name)
        read = second.run("grep", "-l", "ProjectNightingale", os.path.join(data, "vocabulary.json"))
        self.assertNotEqual(read.returncode, 0, "the second user reads the word list")
        self.assertIn("Permission denied", read.stderr)
        # What the application writes later is private too.
        self.assertTrue(app.invoke("add_vocabulary", {"word": "Kestrel"})["ok"])
        wait_until(lambda: "Kestrel" in open(os.path.join(data, "vocabulary.json")).read(), what="the word list saved")
        self.assertEqual(mode(os.path.join(data, "vocabulary.json")), 0o600)
        if "XDG_RUNTIME_DIR" not in app.env:
            # The instance folder is one of the first user's own.
            instance = os.path.join(first.home, ".cache", IDENTIFIER, "instance")
            self.assertEqual((os.stat(instance).st_uid, mode(instance)), (first.uid, 0o700))
            self.assertTrue(os.path.exists(os.path.join(instance, "instance.sock")))

        # The running lock is the application's, not the second user's process's.
        wait_until(lambda: lock_holder(running) == app.app_pid(), timeout=20, what="the application's running lock")
        # The registration starts a listener of the first user's and says what held the lock.
        self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
        taker = lock_holder(listener)
        self.assertIsNotNone(taker)
        self.assertEqual(owner_of(taker), first.uid)
        self.assertIn("--summon-listener", arguments_of(taker))
        self.assertEqual(mode(listener), 0o600)
        log = app.driver.driver_log()
        # Each lock's warning names what held it; the registration's too.
        held = f"is held by process {holder.pid} (python3) of user {second.name}"
        self.assertIn(f"{running} {held}, not by this user's Zuvo; a new lock file takes its place", log)
        self.assertIn(f"summon listener: {listener} {held}; starting this user's own", log)
        self.assertIn("summon listener registered", log)

        # Nobody else gets at the locks now.
        for lock in (running, listener):
            tried = second.run(PYTHON, "-c", "import os, sys; os.open(sys.argv[1], os.O_RDONLY)", lock)
            self.assertNotEqual(tried.returncode, 0, lock)
            self.assertIn("PermissionError", tried.stderr, lock)
        self.assertIsNone(holder.poll(), "the second user's own process is left alone")


@unittest.skipUnless(os.geteuid() == 0, "needs root to make a user")
class StartWithoutHome(unittest.TestCase):
    def test_start_at_login_and_the_listener_use_the_home_the_password_database_gives(self):
        base = tempfile.mkdtemp(prefix="zuvo-users-")
        os.chmod(base, 0o755)
        user = TestUser(base, "h")
        x = XSession()
        try:
            user.write(os.path.join(user.data, "setup.json"), json.dumps(COMPLETE_SETUP), 0o600)
            app = ZuvoApp(x=x, data=user.data, user=(user.uid, user.gid), env=own_env(user, HOME=None))
            try:
                self.assertNotIn("HOME", app.env)
                self.assertEqual(app.invoke("plugin:autostart|enable"), NULL_ANSWER)
                self.assertEqual(app.invoke("plugin:autostart|is_enabled"), {"ok": True, "value": True})
                autostart = os.path.join(user.home, ".config", "autostart")
                self.assertTrue(os.path.exists(os.path.join(autostart, "Zuvo.desktop")))
                self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
                self.assertTrue(os.path.exists(os.path.join(autostart, LISTENER_ENTRY)))
                taker = lock_holder(os.path.join(user.data, "summon-listener.lock"))
                self.assertIsNotNone(taker, "a listener holds its lock in the data folder of that home")
                self.assertEqual(owner_of(taker), user.uid)
                self.assertIn("summon listener registered", app.driver.driver_log())
                # The model server is looked for (and installed) under that home too.
                server = os.path.join(user.home, ".local", "bin", "ollama")
                user.write(server, "#!/bin/sh\n", 0o755)
                self.assertEqual(app.invoke("ollama_status"), {"ok": True, "value": {"state": "installed", "path": server}})
            finally:
                app.close()
        finally:
            user.remove()
            x.close()
            shutil.rmtree(base, ignore_errors=True)
            shutil.rmtree(f"/tmp/{IDENTIFIER}-{user.uid}", ignore_errors=True)  # where an earlier version put it


class PrivateFiles(unittest.TestCase):
    def test_a_start_makes_the_files_private_in_a_closed_data_folder_and_closes_the_cache_folder(self):
        x = XSession()
        base = tempfile.mkdtemp(prefix="zuvo-private-")
        umask = os.umask(0o022)  # what a desktop session has: a file made without a mode of its own is 0644
        try:
            data, cache_home = os.path.join(base, "data"), os.path.join(base, "cache")
            cache = os.path.join(cache_home, IDENTIFIER)
            # The folder closed already, with files in it that an older Zuvo, still running during an
            # upgrade, wrote after it was closed; the cache folder as WebKit made it.
            for name, text in (("setup.json", json.dumps(COMPLETE_SETUP)), ("vocabulary.json", '{"words": ["Kestrel"]}'),
                               ("logs/summon-listener.log", "an earlier line\n"), ("models/tiny/model.onnx", "x")):
                path = os.path.join(data, name)
                os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, 0o644)
            os.chmod(data, 0o700)
            os.makedirs(cache, mode=0o755)
            app = ZuvoApp(x=x, data=data, env={"XDG_CACHE_HOME": cache_home})
            try:
                wait_until(lambda: lock_holder(os.path.join(data, "zuvo-running.lock")) == app.app_pid(), timeout=20,
                           what="the application's running lock")
                # The listener makes its lock and writes its log.
                self.assertEqual(app.invoke("summon_listener_ensure"), NULL_ANSWER)
                wait_until(lambda: lock_holder(os.path.join(data, "summon-listener.lock")), timeout=20, what="the listener")
                def listener_log():
                    with open(os.path.join(data, "logs", "summon-listener.log")) as f:
                        return f.read()
                wait_until(lambda: "summon listener started" in listener_log(), timeout=20, what="the listener's log line")
                self.assertEqual(mode(cache), 0o700)
                seen = []
                for folder, folders, files in os.walk(data):
                    if os.path.relpath(folder, data) == "webkit":
                        folders[:] = []  # WebKit's own, behind the closed folders
                        files = []
                    self.assertEqual(mode(folder), 0o700, folder)
                    for name in files:
                        path = os.path.join(folder, name)
                        seen.append(os.path.relpath(path, data))
                        self.assertEqual(mode(path), 0o600, path)
                for name in ("setup.json", "vocabulary.json", "logs/summon-listener.log", "models/tiny/model.onnx",
                             "zuvo-running.lock", "summon-listener.lock"):
                    self.assertIn(name, seen)
            finally:
                app.close()
        finally:
            os.umask(umask)
            x.close()
            shutil.rmtree(base, ignore_errors=True)


class StartThatCannotRun(unittest.TestCase):
    def test_a_refused_instance_folder_is_shown_in_a_dialog_and_on_standard_error(self):
        x = XSession()
        folder = tempfile.mkdtemp(prefix="zuvo-start-")
        try:
            runtime = os.path.join(folder, "run")
            os.makedirs(os.path.join(runtime, IDENTIFIER))
            os.chmod(os.path.join(runtime, IDENTIFIER), 0o755)  # others could enter it: refused
            env = x.env()
            env.update({"HOME": folder, "XDG_RUNTIME_DIR": runtime, "ZUVO_DATA_DIR": os.path.join(folder, "data"),
                        "NO_AT_BRIDGE": "1"})
            start = subprocess.Popen([zuvo_binary()], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                dialog = wait_until(lambda: x.x("xdotool", "search", "--onlyvisible", "--name", "^Zuvo$").split(),
                                    timeout=60, what="the dialog")[0]
                time.sleep(0.5)
                shot = os.path.join(screenshots_dir(), "start-that-cannot-run.png")
                x.screenshot(shot)
                self.assertIsNone(start.poll(), "the process waits for the dialog")
                # The dialog's one button, with the keyboard (XTEST, as the user types it).
                x.x("xdotool", "windowactivate", "--sync", dialog, "key", "Return")
                out, err = start.communicate(timeout=30)
            finally:
                if start.poll() is None:
                    start.kill()
                    start.wait()
            self.assertEqual(start.returncode, 1)
            line = f"cannot use {os.path.join(runtime, IDENTIFIER)}: others may enter it (mode 755)"
            self.assertIn(line, err)
            self.assertIn("[app_lib][ERROR] the application could not be built: single instance: " + line, out)
            # And in the log file, for a start from the desktop, which has no terminal.
            log = os.path.join(folder, "data", "logs", "zuvo.log")
            with open(log) as f:
                self.assertIn("[app_lib][ERROR] the application could not be built: single instance: " + line, f.read())
            self.assertEqual((mode(os.path.dirname(log)), mode(log)), (0o700, 0o600))
        finally:
            x.close()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
