"""What the real-application road tests set up: a tone take for ZUVO_AUDIO_FILE, the crafted speech
models in the data folder, and readers of the pages (the model-server stand-in is tests/fakes/fake_ollama.py)."""

import math
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes"))
from zuvo_harness import binary_dir, wait_until  # noqa: E402
from fake_ollama import FakeOllama  # noqa: E402,F401 (the road tests take it from here)

HELLO, WORLD, AGAIN = 300, 1000, 2500  # tones the crafted streaming model reads as words
STREAM_ID, WHISPER_ID = "stt-stream-zipformer-en-20m", "stt-final-whisper-tiny-en"


def tone_take():
    """"Hello world." then "Hello again.", each ended by a pause the live recogniser takes as an end."""
    return [(HELLO, 0.3), (WORLD, 0.3), (None, 1.6), (HELLO, 0.3), (AGAIN, 0.3), (None, 1.6)]


def write_wav(path, parts, rate=16000, channels=1, amplitude=0.3):
    frames = bytearray()
    for hz, seconds in parts:
        for i in range(int(seconds * rate)):
            v = 0.0 if hz is None else amplitude * math.sin(2 * math.pi * hz * i / rate)
            frames += struct.pack("<h", int(round(v * 32767))) * channels
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVEfmt ")
        f.write(struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16))
        f.write(b"data" + struct.pack("<I", len(frames)) + bytes(frames))
    return path


def install_models(data, stream=True, whisper=True, crafted=None):
    crafted = crafted or os.path.join(binary_dir(), "test-models")
    for wanted, source, model_id in ((stream, "stream", STREAM_ID), (whisper, "whisper", WHISPER_ID)):
        if not wanted:
            continue
        target = os.path.join(data, "models", model_id)
        shutil.copytree(os.path.join(crafted, source), target, dirs_exist_ok=True)
        open(os.path.join(target, ".complete"), "w").close()


# Listens in the chat page to what the mascot page announces, so a test reads the whole story.
WATCH = """
const seen = window.__seen = { progress: [], level: [], notice: [], transcript: [], error: [], result: [] };
const z = window.__ZUVO__;
z.listen('app:progress', (e) => seen.progress.push(e.payload));
z.listen('audio:level', (e) => seen.level.push(e.payload));
z.listen('app:notice', (e) => seen.notice.push(e.payload));
z.listen('app:transcript', (e) => seen.transcript.push(e.payload));
z.listen('app:error', (e) => seen.error.push(e.payload));
z.listen('app:result', (e) => seen.result.push(e.payload));
"""


def seen(app, what):
    return app.page("chat").execute(f"return window.__seen.{what}")


def text_of(app, selector, label="chat"):
    return app.page(label).execute("const el = document.querySelector(arguments[0]); return el ? el.textContent : null", selector)


def hold_y(app, seconds=0.6):
    import time
    app.x.x("xdotool", "keydown", "y")
    time.sleep(seconds)
    app.x.x("xdotool", "keyup", "y")


def summon_and_wait(app):
    hold_y(app)
    wait_until(lambda: text_of(app, ".state-chip") == "idle", what="the chat idle after the summon")
    chat = wait_until(lambda: (w := app.windows()["chat"])["mapped"] and w, what="the chat shown")
    wait_until(lambda: app.x.x("xdotool", "getwindowfocus").strip() == chat["id"], what="the chat focused")
    return chat


def controller_log(app):
    return [line for line in app.driver.driver_log().splitlines() if "[controller]" in line]
