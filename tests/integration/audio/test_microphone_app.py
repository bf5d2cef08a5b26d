"""Microphone troubles in the real application, recording from a private PulseAudio whose sources are
pipes: each notice goes once a take records, the sound server going away mid-take is told in plain
words, and the settings view follows a microphone that goes and comes back."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "main_road"))
from road_kit import install_models, text_of  # noqa: E402
from zuvo_harness import ZuvoApp, screenshots_dir, wait_until  # noqa: E402

NO_SERVER = ("Audio error: The requested audio host is not available. The subsystem or daemon may not be installed "
             "or running.")
LOST = "The microphone was disconnected or stopped working."
NOT_CONNECTED = "That microphone is not connected, so the system default is used."
NOTICE = "const n = document.querySelector('.notice-bar'); return n ? n.querySelector('span').textContent : null"
CLICK = """const b = document.querySelector(`button[aria-label="${arguments[0]}"]`); if (b) b.click(); return !!b;"""
OPTIONS = "return [...document.querySelector('[aria-label=\"Microphone\"]').options].map((o) => o.textContent)"


class PrivatePulse:
    """A PulseAudio of its own (no D-Bus, no autospawn) on a socket in a private folder; its sources
    are pipes, added and removed as microphones are plugged in and pulled out."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zuvo-pulse-")
        self.server = "unix:" + os.path.join(self.dir, "native")
        self.proc = None
        self.modules = {}

    def env(self):
        return {"HOME": self.dir, "XDG_RUNTIME_DIR": self.dir, "PATH": "/usr/bin:/bin", "PULSE_SERVER": self.server,
                "DBUS_SESSION_BUS_ADDRESS": "disabled:"}

    def start(self, *names):
        script = os.path.join(self.dir, "server.pa")
        with open(script, "w") as f:
            f.write(f"load-module module-native-protocol-unix socket={self.server[5:]} auth-anonymous=1\n")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=file:" + os.path.join(self.dir, "server.log")],
            env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.pactl("info").returncode == 0, timeout=20, what="the private PulseAudio")
        self.modules = {}
        for name in names:
            self.plug(name)
        if names:
            self.pactl("set-default-source", self.source_of(names[0]), check=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(20)
        self.proc = None

    def pactl(self, *args, check=False):
        return subprocess.run(["pactl", *args], env=self.env(), capture_output=True, text=True, timeout=30, check=check)

    @staticmethod
    def source_of(name):
        return "zuvo_" + str(abs(hash(name)))

    def plug(self, name):
        """A microphone whose description is `name` (no blanks), fed by a pipe nobody writes to."""
        fifo = os.path.join(self.dir, self.source_of(name) + ".fifo")
        out = self.pactl("load-module", "module-pipe-source", f"source_name={self.source_of(name)}", f"file={fifo}",
                         "format=s16le", "rate=16000", "channels=1", f"source_properties=device.description={name}",
                         check=True)
        self.modules[name] = out.stdout.strip()

    def pull_out(self, name):
        self.pactl("unload-module", self.modules.pop(name), check=True)

    def recording_from(self):
        """The descriptions of the sources that streams record from now."""
        outputs = self.pactl("list", "short", "source-outputs").stdout.split("\n")
        sources = {line.split("\t")[0]: line.split("\t")[1] for line in self.pactl("list", "short", "sources").stdout.split("\n") if line}
        names = {self.source_of(n): n for n in self.modules}
        return [names.get(sources.get(line.split("\t")[1]), "?") for line in outputs if line]

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class MicrophoneInTheApp(unittest.TestCase):
    def setUp(self):
        self.pulse = PrivatePulse()
        self.folder = tempfile.mkdtemp(prefix="zuvo-mic-")
        self.data = os.path.join(self.folder, "data")
        os.makedirs(self.data)
        install_models(self.data, whisper=False)
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.close()
        self.pulse.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start_app(self, settings=None):
        if settings:
            with open(os.path.join(self.data, "settings.json"), "w") as f:
                json.dump({"settings": settings}, f)
        self.app = ZuvoApp(data=self.data, env={"PULSE_SERVER": self.pulse.server, "ZUVO_PAGE_CONSOLE": "1"})
        self.app.stop_own_listener()
        self.app.invoke("plugin:event|emit_to", {"target": "mascot", "event": "hotkey:summon", "payload": None})
        wait_until(lambda: text_of(self.app, ".state-chip") == "idle", what="the chat idle after the summon")
        chat = wait_until(lambda: (w := self.app.windows()["chat"])["mapped"] and w, what="the chat shown")
        self.app.x.x("xdotool", "windowactivate", "--sync", chat["id"])
        wait_until(lambda: self.app.x.x("xdotool", "getwindowfocus").strip() == chat["id"], what="the chat focused")
        return self.app

    def notice(self):
        return self.app.page("chat").execute(NOTICE)

    def state(self):
        return text_of(self.app, ".state-chip")

    def key(self, name):
        self.app.x.x("xdotool", "key", name)

    def wait_notice(self, text):
        try:
            wait_until(lambda: self.notice() == text, timeout=20, what=f"the notice {text!r}")
        except TimeoutError:
            raise AssertionError(f"the notice reads {self.notice()!r}, not {text!r}") from None
        wait_until(lambda: self.state() == "idle", what="idle after the failure")

    def take_records(self, before):
        """Y: a take starts and records; the notice `before` is gone from above it. Esc ends it."""
        self.key("y")
        wait_until(lambda: self.state() == "recording" and self.pulse.recording_from(), timeout=20, what="the take recording")
        try:
            wait_until(lambda: self.notice() is None, timeout=10, what="the notice gone")
        except TimeoutError:
            raise AssertionError(f"{before!r} stays above a take that records: {self.notice()!r}") from None
        self.key("Escape")
        wait_until(lambda: self.state() == "idle" and not self.pulse.recording_from(), what="the take ended")

    def log(self):
        return self.app.driver.driver_log()

    def shot(self, name):
        # Two frames, so that the picture shows what the page holds now.
        chat = self.app.page("chat")
        chat.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
        with open(os.path.join(screenshots_dir(), f"{name}.png"), "wb") as f:
            f.write(chat.screenshot())

    def test_each_microphone_notice_goes_once_a_take_records(self):
        self.start_app()
        # No sound server at all.
        self.key("y")
        self.wait_notice(NO_SERVER)
        self.pulse.start("ZuvoTestMic")
        self.take_records(NO_SERVER)

        # The microphone pulled out during a take, then plugged in again.
        self.key("y")
        wait_until(lambda: self.state() == "recording" and self.pulse.recording_from() == ["ZuvoTestMic"], what="recording")
        self.pulse.pull_out("ZuvoTestMic")
        self.wait_notice(LOST)
        self.pulse.plug("ZuvoTestMic")
        self.pulse.pactl("set-default-source", self.pulse.source_of("ZuvoTestMic"), check=True)
        self.take_records(LOST)

        # The sound server restarted during a take: the same plain sentence, the library's words only
        # in the log.
        self.key("y")
        wait_until(lambda: self.state() == "recording" and self.pulse.recording_from(), what="recording")
        self.pulse.stop()
        self.wait_notice(LOST)
        self.shot("microphone-server-gone")
        wait_until(lambda: "audio error: DeviceLost: The microphone was disconnected or stopped working. (Connection terminated)"
                   in self.log(), what="the warning with the library's words")
        self.assertIn("the recording did not start: Other: " + NO_SERVER, self.log())
        self.pulse.start("ZuvoTestMic")
        self.take_records(LOST)
        self.shot("microphone-notice-gone")

    def test_settings_follow_a_microphone_that_goes_and_comes_back(self):
        self.pulse.start("ZuvoTestMic", "DeskMic")
        self.start_app({"microphone": {"device": "DeskMic"}})
        chat = self.app.page("chat")
        wait_until(lambda: chat.execute(CLICK, "Settings"), what="the Settings button")
        wait_until(lambda: "DeskMic" in (chat.execute(OPTIONS) if chat.execute(
            "return !!document.querySelector('[aria-label=\"Microphone\"]')") else []), what="the microphone list")
        self.assertEqual(chat.execute(OPTIONS), ["System default", "ZuvoTestMic (default)", "DeskMic"])
        self.pulse.pull_out("DeskMic")
        wait_until(lambda: NOT_CONNECTED in chat.execute("return document.body.textContent"), timeout=15,
                   what="the microphone marked as not connected")
        self.assertEqual(chat.execute(OPTIONS), ["System default", "DeskMic (not connected)", "ZuvoTestMic (default)"])
        self.pulse.plug("DeskMic")
        try:
            wait_until(lambda: NOT_CONNECTED not in chat.execute("return document.body.textContent"), timeout=15,
                       what="the microphone connected again")
        except TimeoutError:
            self.fail(f"the settings still say the microphone is not connected: {chat.execute(OPTIONS)}")
        self.assertEqual(chat.execute(OPTIONS), ["System default", "ZuvoTestMic (default)", "DeskMic"])
        self.shot("microphone-settings-back")

    def test_a_long_device_name_is_recorded_from_and_not_its_cut_namesake(self):
        whole, cut = "M" * 201, "M" * 200
        self.pulse.start(cut, whole)  # the cut name's microphone is the default
        self.start_app({"microphone": {"device": whole}})
        self.key("y")
        wait_until(lambda: self.state() == "recording" and self.pulse.recording_from(), timeout=20, what="recording")
        self.assertEqual(self.pulse.recording_from(), [whole])
        self.key("Escape")
        with open(os.path.join(self.data, "settings.json")) as f:
            self.assertEqual(json.load(f)["settings"]["microphone"]["device"], whole)
        self.assertEqual(self.app.invoke("get_settings")["value"]["microphone"]["device"], whole)


if __name__ == "__main__":
    unittest.main()
