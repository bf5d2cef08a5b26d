"""The real application when its stores cannot be written, and over outsized store files."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import ZuvoApp, wait_until  # noqa: E402

LISTEN = """
window.__summons = [];
window.__ZUVO__.listen('hotkey:summon', (e) => window.__summons.push(e.payload));
"""

STORE_FILES = ("settings.json", "vocabulary.json", "savings.json")
MIB = 1024 * 1024


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


class SummonChecks:
    """What the summon keys do in the running application (its mascot page records hotkey:summon)."""

    def summons(self):
        return self.app.page("mascot").execute("return window.__summons")

    def assert_summon(self, hold_y, chord):
        """Holding Y summons exactly when `hold_y`; Ctrl+Shift+Y exactly when `chord`. The chat goes first:
        while it has the keyboard, Y is its own key, not a summon."""
        x = self.app.x
        self.assertTrue(self.app.invoke("hide_chat")["ok"])
        self.app.page("mascot").execute("window.__summons = []")
        x.x("xdotool", "key", "ctrl+shift+y")
        if chord:
            wait_until(self.summons, timeout=10, what="a summon by Ctrl+Shift+Y")
        else:
            time.sleep(0.8)
            self.assertEqual(self.summons(), [], "Ctrl+Shift+Y summoned")
        self.app.page("mascot").execute("window.__summons = []")
        x.x("xdotool", "keydown", "y")
        try:
            if hold_y:
                wait_until(self.summons, timeout=10, what="a summon while Y is held")
            else:
                time.sleep(1.2)
                self.assertEqual(self.summons(), [], "holding Y summoned")
        finally:
            x.x("xdotool", "keyup", "y")


class RefusedChangesTakeNoEffect(SummonChecks, unittest.TestCase):
    """A folder in the place of each store's temporary file refuses every save (also for root)."""

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix="zuvo-refused-")
        cls.addClassCleanup(shutil.rmtree, cls.data, ignore_errors=True)
        write_json(os.path.join(cls.data, "vocabulary.json"), {"words": ["Alpha", "Bravo"]})
        write_json(os.path.join(cls.data, "settings.json"), {"settings": {"summon": {"mode": "longpress-y"}}})
        write_json(os.path.join(cls.data, "savings.json"),
                   {"savings": {"prompts": 1, "total_in": 9, "total_out": 4, "total_saved": 5,
                                "entries": [{"at": 1, "tokens_in": 9, "tokens_out": 4}]}})
        cls.app = ZuvoApp(data=cls.data)
        cls.addClassCleanup(cls.app.close)
        # These tests time the application's own summon: the summon listener that the page starts
        # (it rests while the application runs) goes.
        cls.app.stop_own_listener()
        cls.app.page("mascot").execute(LISTEN)

    def test_a_refused_delete_add_import_and_settings_change_leave_answers_summon_and_files_as_before(self):
        app, data = self.app, self.data
        answers = {cmd: app.invoke(cmd) for cmd in ("get_vocabulary", "get_settings", "get_savings")}
        self.assertEqual(answers["get_vocabulary"], {"ok": True, "value": ["Alpha", "Bravo"]})
        self.assertEqual(answers["get_settings"]["value"]["summon"]["mode"], "longpress-y")
        files = {name: read_bytes(os.path.join(data, name)) for name in STORE_FILES}
        self.assert_summon(hold_y=True, chord=False)

        for name in STORE_FILES:
            os.mkdir(os.path.join(data, name + ".tmp"))
        words = os.path.join(app.dir, "words.txt")
        with open(words, "w", encoding="utf-8") as f:
            f.write("Charlie\n")
        settings = json.loads(json.dumps(answers["get_settings"]["value"]))
        settings["summon"].update({"mode": "chord", "chord": "Ctrl+Shift+Y"})
        settings["appearance"]["animations"] = False
        refused = [("set_vocabulary", {"words": ["Bravo"]}, "vocabulary.json"),  # Alpha deleted
                   ("add_vocabulary", {"word": "Delta"}, "vocabulary.json"),
                   ("vocabulary_import", {"path": words}, "vocabulary.json"),
                   ("set_settings", {"settings": settings}, "settings.json"),
                   ("savings_record", {"tokensIn": 50, "tokensOut": 10}, "savings.json")]
        for cmd, args, name in refused:
            with self.subTest(cmd):
                answer = app.invoke(cmd, args, label="chat")
                self.assertFalse(answer["ok"], answer)
                self.assertIn(name + ".tmp", answer["error"])
                for query, before in answers.items():
                    self.assertEqual(app.invoke(query), before, f"{query} after the refused {cmd}")
        self.assert_summon(hold_y=True, chord=False)

        for name in STORE_FILES:
            os.rmdir(os.path.join(data, name + ".tmp"))
        app.quit()
        for name in STORE_FILES:
            self.assertEqual(read_bytes(os.path.join(data, name)), files[name], f"{name} after the quit")


class RefusedResetChangesNothing(SummonChecks, unittest.TestCase):
    """"Reset everything" with each of its three writes refused in turn (a folder in the place of the
    file's temporary file): settings, summon, words, savings and files stay as they were, and the error
    is the answer; unblocked, the reset changes all of it."""

    @classmethod
    def setUpClass(cls):
        cls.app = ZuvoApp()
        cls.addClassCleanup(cls.app.close)
        cls.app.stop_own_listener()
        cls.app.page("mascot").execute(LISTEN)

    def test_a_refused_reset_changes_nothing_and_one_that_succeeds_changes_all(self):
        app = self.app
        settings = app.invoke("get_settings")["value"]
        settings["summon"].update({"mode": "chord", "threshold_ms": 700, "chord": "CommandOrControl+Shift+Y"})
        settings["appearance"]["animations"] = False
        # Written by the application itself, as a user's files are.
        self.assertTrue(app.invoke("set_settings", {"settings": settings}, label="chat")["ok"])
        self.assertEqual(app.invoke("set_vocabulary", {"words": ["Alpha"]}, label="chat"), {"ok": True, "value": ["Alpha"]})
        self.assertTrue(app.invoke("savings_record", {"tokensIn": 50, "tokensOut": 10})["ok"])
        answers = {cmd: app.invoke(cmd) for cmd in ("get_settings", "get_vocabulary", "get_savings")}
        self.assertEqual(answers["get_savings"]["value"]["prompts"], 1)
        files = {name: read_bytes(os.path.join(app.data, name)) for name in STORE_FILES}
        self.assert_summon(hold_y=False, chord=True)

        for name in STORE_FILES:
            with self.subTest(blocked=name):
                blocked = os.path.join(app.data, name + ".tmp")
                os.mkdir(blocked)
                try:
                    answer = app.invoke("reset_everything", label="chat")
                finally:
                    os.rmdir(blocked)
                self.assertEqual(answer, {"ok": False, "error": f"cannot write {blocked}: Is a directory"})
                for query, before in answers.items():
                    self.assertEqual(app.invoke(query), before, f"{query} after the refused reset")
                for stored in STORE_FILES:
                    self.assertEqual(read_bytes(os.path.join(app.data, stored)), files[stored], f"{stored} after the refused reset")
                self.assert_summon(hold_y=False, chord=True)

        reset = app.invoke("reset_everything", label="chat")
        self.assertTrue(reset["ok"], reset)
        self.assertEqual(reset["value"]["summon"], {"mode": "longpress-y", "threshold_ms": 400, "chord": "CommandOrControl+Shift+Y"})
        self.assertEqual(app.invoke("get_settings"), {"ok": True, "value": reset["value"]})
        self.assertEqual(app.invoke("get_vocabulary"), {"ok": True, "value": []})
        self.assertEqual(app.invoke("get_savings")["value"]["prompts"], 0)
        for name in STORE_FILES:
            self.assertNotEqual(read_bytes(os.path.join(app.data, name)), files[name], f"{name} after the reset")
        self.assert_summon(hold_y=True, chord=False)


PAGE = 4096


def free_pages(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize // PAGE


class RefusedResetOnAFullDisk(SummonChecks, unittest.TestCase):
    """"Reset everything" on a small tmpfs whose old store files are held by extra links (replacing one
    frees no room), with room for none, one and two of its three new files in turn: each refusal
    changes no file, answer or summon, now and after a restart."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a small file system needs root")
        cls.dir = tempfile.mkdtemp(prefix="zuvo-reset-full-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.data = os.path.join(cls.dir, "data")
        os.mkdir(cls.data)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", cls.data]).returncode != 0:
            raise unittest.SkipTest("no tmpfs can be mounted here")
        cls.addClassCleanup(subprocess.run, ["umount", "-l", cls.data])
        # The log lives elsewhere, so that only the reset writes into the small file system.
        cls.logs = os.path.join(cls.data, "logs")
        os.mkdir(cls.logs, 0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", cls.logs], check=True)
        cls.addClassCleanup(subprocess.run, ["umount", "-l", cls.logs])

    def start(self):
        self.app = ZuvoApp(data=self.data)
        self.addCleanup(self.app.close)
        self.app.stop_own_listener()
        self.app.page("mascot").execute(LISTEN)
        return self.app

    def answers(self):
        return {cmd: self.app.invoke(cmd) for cmd in ("get_settings", "get_vocabulary", "get_savings")}

    def files(self):
        return {name: read_bytes(os.path.join(self.data, name)) for name in STORE_FILES}

    def test_a_refused_reset_changes_nothing_on_a_full_disk(self):
        app = self.start()
        settings = app.invoke("get_settings")["value"]
        settings["summon"].update({"mode": "chord", "threshold_ms": 700, "chord": "CommandOrControl+Shift+Y"})
        settings["appearance"]["animations"] = False
        self.assertTrue(app.invoke("set_settings", {"settings": settings}, label="chat")["ok"])
        self.assertEqual(app.invoke("set_vocabulary", {"words": ["Alpha", "Bravo"]}, label="chat")["ok"], True)
        self.assertTrue(app.invoke("savings_record", {"tokensIn": 50, "tokensOut": 10})["ok"])
        answers, files = self.answers(), self.files()
        held = os.path.join(self.data, "held")
        os.mkdir(held)
        for name in STORE_FILES:
            os.link(os.path.join(self.data, name), os.path.join(held, name))
        filler = os.path.join(self.data, "filler")

        # Each new file takes one page: with none, one and two left, the first, second and third write is refused.
        for left, refused in enumerate(STORE_FILES):
            with self.subTest(refused=refused):
                with open(filler, "wb") as f:
                    f.write(b"\0" * ((free_pages(self.data) - left) * PAGE))
                self.assertEqual(free_pages(self.data), left)
                try:
                    answer = app.invoke("reset_everything", label="chat")
                finally:
                    os.remove(filler)
                blocked = os.path.join(self.data, refused + ".tmp")
                self.assertEqual(answer, {"ok": False, "error": f"cannot write {blocked}: No space left on device"})
                self.assertEqual(self.answers(), answers)
                self.assertEqual(self.files(), files)
                self.assertEqual([n for n in os.listdir(self.data) if n.endswith(".tmp")], [])
        self.assert_summon(hold_y=False, chord=True)

        app.quit()
        self.assertEqual(self.files(), files)
        self.start()
        self.assertEqual(self.answers(), answers)
        self.assertEqual(self.files(), files)
        self.assert_summon(hold_y=False, chord=True)


def process_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024  # kB
    raise KeyError(field)


def large_files(folder):
    """(name, inode) of every entry of `folder` taking more than 1 MiB, links not followed."""
    out = set()
    for name in os.listdir(folder):
        st = os.lstat(os.path.join(folder, name))
        if st.st_size > MIB or st.st_blocks * 512 > MIB:
            out.add((name, st.st_ino))
    return out


class OutsizedStoreFiles(unittest.TestCase):
    """settings.json a link to a 2 GiB sparse file, vocabulary.json 40 MB, savings.json 53 MB and a
    sparse window-state.json of 1 GiB: past the stores' bound (4 MiB), so they are damaged and never
    read: the start is quick, the memory small, and the first save renames each aside instead of
    copying it."""

    # The application process alone (not its web processes), as high as it ever got (VmHWM): at most
    # this much above the same start and saves over ordinary files (about 370 MiB with the sanitisers
    # on). Reading the files whole took 2.5 GB and more.
    PEAK_MARGIN = 64 * MIB
    START_BOUND = 10  # seconds to both pages ready (about 1 s here); loaded CI machines included

    @staticmethod
    def start_and_save(data):
        app = ZuvoApp(data=data)
        app.invoke("set_settings", {"settings": {"appearance": {"animations": False}}})
        app.invoke("add_vocabulary", {"word": "Zuvo"})
        app.invoke("savings_record", {"tokensIn": 10, "tokensOut": 4})
        return app

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zuvo-outsized-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.data = os.path.join(cls.dir, "data")
        os.mkdir(cls.data)
        cls.target = os.path.join(cls.dir, "elsewhere.json")
        with open(cls.target, "wb") as f:
            f.write(b'{"settings":{}}')
            f.truncate(2 * 1024 * MIB)
        os.symlink(cls.target, os.path.join(cls.data, "settings.json"))
        with open(os.path.join(cls.data, "vocabulary.json"), "w", encoding="utf-8") as f:
            f.write('{"words":[')
            f.write(",".join('"word%07d"' % i for i in range(3_400_000)))
            f.write("]}")
        with open(os.path.join(cls.data, "savings.json"), "w", encoding="utf-8") as f:
            f.write('{"savings":{"prompts":1,"entries":[')
            f.write(",".join('{"at":%d,"tokens_in":120,"tokens_out":45}' % i for i in range(1_200_000)))
            f.write("]}}")
        with open(os.path.join(cls.data, "window-state.json"), "wb") as f:
            f.truncate(1024 * MIB)
        cls.target_before = os.stat(cls.target)
        control = cls.start_and_save(os.path.join(cls.dir, "control"))
        try:
            cls.control_peak = process_status(control.app_pid(), "VmHWM")
        finally:
            control.close()
        start = time.monotonic()
        cls.app = ZuvoApp(data=cls.data)
        cls.start_seconds = time.monotonic() - start
        cls.addClassCleanup(cls.app.close)

    def assert_target_untouched(self):
        after = os.stat(self.target)
        self.assertEqual((after.st_size, after.st_mtime_ns, after.st_blocks),
                         (self.target_before.st_size, self.target_before.st_mtime_ns, self.target_before.st_blocks))
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(16), b'{"settings":{}}\0')

    def test_the_start_is_quick_the_memory_small_and_a_save_renames_the_files_aside(self):
        app, data = self.app, self.data
        self.assertGreater(os.path.getsize(os.path.join(data, "vocabulary.json")), 40_000_000)
        self.assertGreater(os.path.getsize(os.path.join(data, "savings.json")), 53_000_000)
        self.assertLess(self.start_seconds, self.START_BOUND)
        self.assertEqual(app.invoke("get_vocabulary"), {"ok": True, "value": []})
        self.assertEqual(app.invoke("get_savings")["value"]["prompts"], 0)
        self.assertEqual(app.invoke("get_settings")["value"]["summon"]["mode"], "longpress-y")
        before = large_files(data)

        changed = app.invoke("set_settings", {"settings": {"appearance": {"animations": False}}})
        self.assertTrue(changed["ok"], changed)
        self.assertEqual(app.invoke("add_vocabulary", {"word": "Zuvo"}), {"ok": True, "value": ["Zuvo"]})
        self.assertEqual(app.invoke("savings_record", {"tokensIn": 10, "tokensOut": 4})["value"]["prompts"], 1)
        peak = process_status(app.app_pid(), "VmHWM")
        self.assertLess(peak, self.control_peak + self.PEAK_MARGIN,
                        f"peak {peak // MIB} MiB against {self.control_peak // MIB} MiB over ordinary files")

        self.assertEqual(json.loads(read_bytes(os.path.join(data, "settings.json")))["settings"]["appearance"],
                         {"animations": False})
        self.assertEqual(json.loads(read_bytes(os.path.join(data, "vocabulary.json"))), {"words": ["Zuvo"]})
        self.assertEqual(os.readlink(os.path.join(data, "settings.json.damaged")), self.target, "the link itself, renamed")
        kept = {name for name, _ in large_files(data)}
        self.assertEqual(kept, {"vocabulary.json.damaged", "savings.json.damaged", "window-state.json"})
        self.assertEqual({inode for _, inode in large_files(data)}, {inode for _, inode in before},
                         "renamed, not copied: no new large file")
        self.assert_target_untouched()

        app.quit()
        self.assertEqual({inode for _, inode in large_files(data)}, {inode for _, inode in before})
        self.assert_target_untouched()


if __name__ == "__main__":
    unittest.main()
