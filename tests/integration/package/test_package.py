"""The Debian package for real: Debian's own checks of it, an install with apt-get, the installed program
under Xvfb with a fresh home, the purge (also while the summon listener runs), and an upgrade while the
summon listener runs.

Run by scripts/test.sh inside isolated_root.sh, so that installing touches no other run on the machine:
    ZUVO_PACKAGE=build/package/zuvo_<version>_amd64.deb tests/integration/package/isolated_root.sh \\
        python3 tests/integration/package/test_package.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "listener"))
from zuvo_harness import (XSession, ZuvoApp, process_gone, processes_of, read_lines_until,  # noqa: E402
                          screenshots_dir, summon_listeners_of, wait_until)
from test_listener import lock_held, lock_holder  # noqa: E402

PACKAGE = os.path.abspath(os.environ.get("ZUVO_PACKAGE", ""))
PROGRAM = "/usr/bin/zuvo"
# What `zuvo --summon-listener` becomes: the listener process runs this file, with PROGRAM as its argv[0].
LISTENER_PROGRAM = "/usr/lib/zuvo/zuvo-summon-listener"
APP_ID = "com.rudozediziviz.zuvo"
DESKTOP_ENTRY = f"/usr/share/applications/{APP_ID}.desktop"
COPYRIGHT = "/usr/share/doc/zuvo/copyright"
LISTENER_ENTRY = f"{APP_ID}.summon-listener.desktop"
TEXT = "return document.body.innerText"


def run(*cmd, check=True):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8")
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=600)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done


def apt_install(deb):
    run("apt-get", "install", "-y", "-q", deb)


def installed_version():
    done = run("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}", "zuvo", check=False)
    return done.stdout.split()[1] if done.returncode == 0 and done.stdout.startswith("ii") else None


def shot(page, name):
    # Two frames first, so that the picture shows what the page now holds.
    page.execute_async("const done = arguments[arguments.length - 1];"
                       "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
    with open(os.path.join(screenshots_dir(), f"{name}.png"), "wb") as f:
        f.write(page.screenshot())


def desktop_entry(path):
    """The keys of a desktop entry's [Desktop Entry] group."""
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and not line.startswith("#"):
                keys[key] = value
    return keys


def bundled_components(copyright_text):
    """What the copyright file says the installed files bundle: "name version" of each line listed
    under a Comment, as the about view shows them."""
    found = []
    for line in re.findall(r"^ (\S.*) \([^,()]+, https?://\S+\)$", copyright_text, re.M):
        found.append(line)
    return found


# What shows a library compiled into a file: its C++ namespace in the type names that stripping keeps
# (exceptions, virtual classes), or its own name in the file's texts.
LIBRARY_MARKERS = {
    "JSON for Modern C++": rb"N8nlohmann\d",  # whatever the version puts inside (json_abi_v3_11_2 from 3.11 on)
    "sherpa-onnx": rb"N11sherpa_onnx\d",
    "kaldi-native-fbank": rb"N3knf\d|kaldi-native-fbank/csrc",
    "kaldifst": rb"kaldifst",
    "kaldi-decoder": rb"kaldi_decoder",
    "OpenFst": rb"N3fst\d",
    "simple-sentencepiece": rb"ssentencepiece",
    "ONNX Runtime": rb"N11onnxruntime\d",
    "ONNX": rb"N4onnx\d",
    "Protocol Buffers": rb"N6google8protobuf",
    "Abseil": rb"N4absl\d",
    "RE2": rb"N3re2\d",
}


def named_per_file(copyright_text):
    """{installed file: [(name and version, address) of each component under its Comment]} of the copyright
    file's Files paragraphs."""
    files = {}
    for para in copyright_text.split("\n\n"):
        m = re.match(r"Files: (\S+)\n", para)
        if m and m.group(1) != "*":
            files[m.group(1)] = re.findall(r"^ (\S.*) \([^,()]+, (https?://\S+)\)$", para, re.M)
    return files


def exe_inode(pid):
    return os.stat(f"/proc/{pid}/exe").st_ino


def setUpModule():
    if not os.path.isfile(PACKAGE):
        raise RuntimeError(f"ZUVO_PACKAGE names no package file: {PACKAGE!r}")
    # Installing is only allowed on a system of its own (isolated_root.sh overlays /usr).
    with open("/proc/self/mountinfo") as f:
        if not any(line.split()[4] == "/usr" and "zuvo-usr" in line for line in f):
            raise RuntimeError("run this inside tests/integration/package/isolated_root.sh")
    os.environ["ZUVO_TEST_APP"] = PROGRAM


class PackageFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zuvo-deb-")
        run("dpkg-deb", "-x", PACKAGE, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_lintian_finds_no_error_and_every_override_gives_its_reason(self):
        done = run("lintian", "--fail-on", "error", "--show-overrides", PACKAGE, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"(?m)^E: ")
        overrides = os.path.join(self.root, "usr/share/lintian/overrides/zuvo")
        if os.path.exists(overrides):
            with open(overrides) as f:
                lines = [l.strip() for l in f if l.strip()]
            for before, line in zip([""] + lines, lines):
                if not line.startswith("#"):
                    self.assertTrue(before.startswith("#"), f"the override {line!r} has no reason above it")

    def test_the_desktop_entry_and_the_appstream_metadata_validate(self):
        entry = os.path.join(self.root, DESKTOP_ENTRY.lstrip("/"))
        done = run("desktop-file-validate", entry, check=False)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        metainfo = os.path.join(self.root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
        done = run("appstreamcli", "validate", "--no-net", metainfo, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_every_library_in_an_installed_file_is_named_for_that_file(self):
        with open(os.path.join(self.root, COPYRIGHT.lstrip("/")), encoding="utf-8") as f:
            named = named_per_file(f.read())
        programs = []
        for folder, _, names in os.walk(os.path.join(self.root, "usr")):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        programs.append(os.path.relpath(path, self.root))
        self.assertEqual(sorted(named), sorted(programs), "each installed program and library has its paragraph")
        for rel in programs:
            with open(os.path.join(self.root, rel), "rb") as f:
                content = f.read()
            found = {name for name, marker in LIBRARY_MARKERS.items() if re.search(marker, content)}
            listed = set()
            for line, address in named[rel]:
                if line.startswith("Zuvo ") or address.startswith("https://www.npmjs.com/"):
                    continue  # the application, and the packages of the pages
                # The longest known name the line starts with ("ONNX Runtime 1.28.2" is not "ONNX").
                known = [n for n in LIBRARY_MARKERS if line == n or line.startswith(n + " ")]
                self.assertTrue(known, f"{rel}: no marker known for {line!r}")
                listed.add(max(known, key=len))
            self.assertEqual(sorted(found - listed), [], f"{rel} holds libraries its paragraph does not name")
            self.assertEqual(sorted(listed - found), [], f"{rel}: named, but not in the file")

    def test_everything_lies_under_usr(self):
        listing = run("dpkg-deb", "-c", PACKAGE).stdout.splitlines()
        outside = [l.split()[-1] for l in listing if not re.search(r" \./(usr/.*)?$", l)]
        self.assertEqual(outside, [])


class InstalledPackage(unittest.TestCase):
    def test_install_run_and_purge(self):
        self.assertIsNone(installed_version(), "no zuvo package before the test")
        apt_install(PACKAGE)
        files = [f for f in run("dpkg-query", "-L", "zuvo").stdout.splitlines() if f != "/."]
        self.assertIn(PROGRAM, files)

        app = ZuvoApp()
        try:
            # The windows' class is the one the desktop entry names.
            wm_class = desktop_entry(DESKTOP_ENTRY)["StartupWMClass"]
            for role, window in app.windows().items():
                props = app.x.x("xprop", "-id", window["id"], "WM_CLASS")
                self.assertRegex(props, rf'WM_CLASS\(STRING\) = "[^"]*", "{wm_class}"', role)

            # Start at login and the summon listener name the installed program.
            config = app.env["XDG_CONFIG_HOME"]
            self.assertEqual(app.invoke("plugin:autostart|enable"), {"ok": True, "value": None})
            self.assertEqual(desktop_entry(os.path.join(config, "autostart", "Zuvo.desktop"))["Exec"], PROGRAM)
            listener_entry = os.path.join(config, "autostart", LISTENER_ENTRY)
            wait_until(lambda: os.path.exists(listener_entry), what="the listener's entry")
            self.assertEqual(desktop_entry(listener_entry)["Exec"], f"{PROGRAM} --summon-listener")
            lock = os.path.join(app.data, "summon-listener.lock")
            wait_until(lambda: lock_held(lock), what="the summon listener")
            self.assertEqual(os.readlink(f"/proc/{lock_holder(lock)}/exe"), LISTENER_PROGRAM)
            app.stop_listeners()  # it would hold Y on this display; the views are what follows

            self.look_at_the_windows_and_the_about_view(app)
        finally:
            app.close()
        self.the_class_stays_under_another_name()

        run("apt-get", "purge", "-y", "-q", "zuvo")
        self.assertIsNone(installed_version())
        left = [f for f in files if os.path.lexists(f) and not (os.path.isdir(f) and not os.path.islink(f))]
        self.assertEqual(left, [], "files of the package left after the purge")
        # Folders only stay when another package has them too.
        for folder in (f for f in files if os.path.isdir(f)):
            owners = run("dpkg-query", "-S", folder, check=False)
            self.assertEqual(owners.returncode, 0, f"{folder} is left and belongs to no package")
        self.assertEqual([n for n in os.listdir("/var/lib/dpkg/info") if n.startswith("zuvo.")], [])

    def the_class_stays_under_another_name(self):
        """Started under another name (a link, a launcher's argv[0]) the windows keep the entry's class."""
        x = XSession()
        home = tempfile.mkdtemp(prefix="zuvo-renamed-")
        env = dict(x.env(), HOME=home, ZUVO_DATA_DIR=os.path.join(home, "data"), NO_AT_BRIDGE="1")
        proc = subprocess.Popen(["zuvo-renamed"], executable=PROGRAM, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            read_lines_until(proc, lambda lines: sum("page loaded in window" in l for l in lines) >= 2, 60)
            ids = x.x("xdotool", "search", "--classname", "zuvo-renamed").split()
            classes = {x.x("xprop", "-id", i, "WM_CLASS").strip() for i in ids} - {""}
            wm_class = desktop_entry(DESKTOP_ENTRY)["StartupWMClass"]
            self.assertEqual(classes, {f'WM_CLASS(STRING) = "zuvo-renamed", "{wm_class}"'})
        finally:
            os.killpg(proc.pid, 15)
            proc.wait(30)
            x.close()
            shutil.rmtree(home, ignore_errors=True)

    def look_at_the_windows_and_the_about_view(self, app):
        app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null)")
        chat = app.page("chat")
        wait_until(lambda: chat.execute("return document.querySelector('[aria-label=\"About Zuvo\"]') !== null"),
                   what="the chat header")
        shot(chat, "package-chat")
        chat.execute("document.querySelector('[aria-label=\"About Zuvo\"]').click()")
        wait_until(lambda: chat.execute("return document.querySelectorAll('details').length") > 100,
                   what="the licence catalogue")
        with open(COPYRIGHT, encoding="utf-8") as f:
            bundled = bundled_components(f.read())
        self.assertGreaterEqual(len(bundled), 10, bundled)
        text = chat.execute(TEXT)
        missing = [c for c in bundled if c not in text]
        self.assertEqual(missing, [], "bundled components the about view does not list")
        chat.execute("""
            const f = document.querySelector('input[aria-label="Search licences"]');
            f.value = 'onnx';
            f.dispatchEvent(new Event('input', { bubbles: true }));""")
        wait_until(lambda: "kaldifst" in chat.execute(TEXT) and "Qwen" not in chat.execute(TEXT), what="the search")
        shot(chat, "package-about")


class PurgeWithTheListenerRunning(unittest.TestCase):
    """Zuvo installed, started with a login entry an older version wrote, and quit: its summon listener
    watches for Hold-Y. Then the package is purged."""

    def setUp(self):
        self.x = XSession()
        self.config = tempfile.mkdtemp(prefix="zuvo-purge-config-")
        self.data = self.app_dir = None

    def tearDown(self):
        if self.data:
            for pid in summon_listeners_of(self.data):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        self.x.close()
        if installed_version():
            run("apt-get", "purge", "-y", "-q", "zuvo")
        shutil.rmtree(self.config, ignore_errors=True)
        if self.app_dir:
            shutil.rmtree(self.app_dir, ignore_errors=True)

    def test_no_listener_of_the_removed_program_runs_and_both_entries_name_it_for_the_desktop_to_skip(self):
        apt_install(PACKAGE)
        autostart = os.path.join(self.config, "autostart")
        os.makedirs(autostart)
        login_entry = os.path.join(autostart, "Zuvo.desktop")
        with open(login_entry, "w") as f:  # as the version before TryExec wrote it
            f.write(f"[Desktop Entry]\nType=Application\nVersion=1.0\nName=Zuvo\nExec={PROGRAM}\nTerminal=false\n"
                    "X-GNOME-Autostart-enabled=true\n")
        listener_entry = os.path.join(autostart, LISTENER_ENTRY)
        app = ZuvoApp(x=self.x, env={"XDG_CONFIG_HOME": self.config})
        self.data, self.app_dir = app.data, app.dir
        lock = os.path.join(app.data, "summon-listener.lock")
        log = os.path.join(app.data, "logs", "summon-listener.log")
        try:
            wait_until(lambda: os.path.exists(listener_entry), what="the listener's entry")
            wait_until(lambda: lock_held(lock), what="the summon listener")
            app.quit()
        finally:
            # Not app.close(): the listener outlives the application, as at a user's.
            app.driver.quit()
        def listener_log():
            try:
                with open(log) as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        wait_until(lambda: "listening for Hold-Y" in listener_log(), what="the listener listening")
        listeners = summon_listeners_of(self.data)
        self.assertEqual(len(listeners), 1, listeners)
        self.assertEqual(os.readlink(f"/proc/{listeners[0]}/exe"), LISTENER_PROGRAM)

        run("apt-get", "purge", "-y", "-q", "zuvo")
        self.assertFalse(os.path.exists(PROGRAM))
        try:
            wait_until(lambda: process_gone(listeners[0]), timeout=5, what="the removed program's listener to end")
        except TimeoutError:
            self.fail(f"the listener runs on after the purge; its log:\n{listener_log()}")
        self.assertEqual(summon_listeners_of(self.data), [])
        self.assertFalse(lock_held(lock))
        self.assertIn(f"summon listener: {PROGRAM} is gone; the listener ends", listener_log())
        # A package never touches homes: the entries stay, and the desktop skips them as their program is gone.
        self.assertEqual(desktop_entry(login_entry)["TryExec"], PROGRAM)
        self.assertEqual(desktop_entry(login_entry)["Exec"], PROGRAM)
        self.assertEqual(desktop_entry(listener_entry)["TryExec"], PROGRAM)
        self.assertEqual(desktop_entry(listener_entry)["Exec"], f"{PROGRAM} --summon-listener")


class UpgradeWithTheListenerRunning(unittest.TestCase):
    """Package A installed, its summon listener running and Zuvo closed; package B installed over it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zuvo-upgrade-")
        self.x = XSession()
        self.data = self.app_dir = None

    def tearDown(self):
        if self.data:
            for pid in processes_of(self.data, "--summon") + summon_listeners_of(self.data):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        self.x.close()
        if self.app_dir:
            shutil.rmtree(self.app_dir, ignore_errors=True)
        if installed_version():
            run("apt-get", "purge", "-y", "-q", "zuvo")
        shutil.rmtree(self.dir, ignore_errors=True)

    def higher_version_of(self, deb):
        """The same package with a higher version: another program file for dpkg to put in place."""
        root = os.path.join(self.dir, "b")
        run("dpkg-deb", "-R", deb, root)
        control = os.path.join(root, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        version = re.search(r"^Version: (.+)$", text, re.M).group(1)
        with open(control, "w") as f:
            f.write(text.replace(f"Version: {version}\n", f"Version: {version}+1\n"))
        out = os.path.join(self.dir, f"zuvo_{version}+1.deb")
        run("dpkg-deb", "--root-owner-group", "-b", root, out)
        return out, f"{version}+1"

    def test_holding_y_opens_the_new_program_and_the_new_listener_runs(self):
        b, b_version = self.higher_version_of(PACKAGE)
        apt_install(PACKAGE)
        app = ZuvoApp(x=self.x)
        self.data = app.data
        env = app.env
        lock = os.path.join(app.data, "summon-listener.lock")
        log = os.path.join(app.data, "logs", "summon-listener.log")

        def listening_lines():
            with open(log) as f:
                return f.read().count("summon listener: listening for Hold-Y")
        self.app_dir = app.dir
        try:
            wait_until(lambda: lock_held(lock), what="the summon listener of package A")
            a_listener = lock_holder(lock)
            app.quit()
        finally:
            # Not app.close(): the listener outlives the application with its folders, as at a user's.
            app.driver.quit()
        wait_until(lambda: listening_lines() >= 1, what="the listener listening")
        listened = listening_lines()
        a_inode = exe_inode(a_listener)

        apt_install(b)
        self.assertEqual(installed_version(), b_version)
        b_inode = os.stat(PROGRAM).st_ino
        b_listener_inode = os.stat(LISTENER_PROGRAM).st_ino
        self.assertNotEqual(a_inode, b_listener_inode, "dpkg put a new listener program file in place")

        # The listener notices its program was replaced and hands over to the new one.
        def b_listening():
            holder = lock_held(lock) and lock_holder(lock)
            return holder and holder != a_listener and exe_inode(holder) == b_listener_inode and holder
        try:
            b_listener = wait_until(b_listening, timeout=30, what="the listener of package B")
        except TimeoutError:
            with open(log) as f:
                self.fail(f"package B's listener does not run; the listener's log:\n{f.read()}")
        wait_until(lambda: process_gone(a_listener), what="package A's listener to end")
        wait_until(lambda: listening_lines() > listened, what="package B's listener listening")

        self.x.x("xdotool", "keydown", "y")
        time.sleep(1.0)
        self.x.x("xdotool", "keyup", "y")
        try:
            opened = wait_until(lambda: processes_of(self.data, "--summon"), timeout=30, what="Zuvo opened")
        except TimeoutError:
            with open(log) as f:
                self.fail(f"holding Y opened nothing; the listener's log:\n{f.read()}")
        self.assertEqual(len(opened), 1)
        self.assertEqual(os.readlink(f"/proc/{opened[0]}/exe"), PROGRAM)
        self.assertEqual(exe_inode(opened[0]), b_inode, "the program opened is package B's")
        wait_until(lambda: lock_held(os.path.join(self.data, "zuvo-running.lock")), timeout=60,
                   what="the opened Zuvo running")
        self.assertEqual(lock_holder(lock), b_listener)
        self.assertEqual(env["ZUVO_DATA_DIR"], self.data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
