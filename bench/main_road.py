#!/usr/bin/env python3
"""Times the main road in the release build: from the release of the summon hold to the whole prompt
shown, timed from outside the pages (a wrapper around window.__ZUVO__.invoke in the mascot page, an
observer of the result card in the chat page, the stand-in's receive and answer times).

Each run is split into ours (windows, bridge, pages, pipeline), the recogniser (stt_start's load,
stt_stop's flush, final_pass_run), the server (each chat request) and by design (the user's pauses,
the take's length and the result card's reveal). Every part is a set of measured intervals; where
they overlap, the time goes to one part only (the server, then the recogniser, then by design, then
ours), so the parts add up to the whole and none goes below zero. Runs with an instant stand-in and
a 400 ms one; the first run of each is cold and reported apart.

Usage (the stand-in binds 127.0.0.1:11434: on a shared machine run it inside `unshare -n`):
  python3 bench/main_road.py [--runs 10] [--release build/release] [--models build/test/test-models]
With ZUVO_BENCH_SMOKE set to a build folder (bench/smoke.sh): one warm run, instant stand-in, that build.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "main_road"))

# When two parts' intervals overlap, the time goes to the first of them.
PARTS = ("server", "recogniser", "by_design", "ours")

WRAP = """
const z = window.__ZUVO__;
const now = () => performance.timeOrigin + performance.now();
const invoke = z.invoke.bind(z);
window.__calls = [];
z.invoke = (cmd, args, options) => {
  const rec = [cmd, now(), null];
  window.__calls.push(rec);
  const p = invoke(cmd, args, options);
  p.then(() => (rec[2] = now()), () => (rec[2] = now()));
  return p;
};
"""

OBSERVE = """
const now = () => performance.timeOrigin + performance.now();
window.__prompt = null;
window.__revealing = null;
window.__shown = null;
window.__ZUVO__.listen('app:result', (e) => { if (e.payload) window.__prompt = e.payload.prompt; });
new MutationObserver(() => {
  const card = document.querySelector('.result-card');
  if (!card) return;
  // Each run starts without a card: the first one seen is the run's, its reveal starting.
  if (window.__revealing === null) window.__revealing = now();
  if (window.__shown === null && window.__prompt !== null && card.textContent === window.__prompt) window.__shown = now();
}).observe(document.body, { subtree: true, childList: true, characterData: true });
"""


def split(start, end, intervals):
    """Gives every moment of [start, end] to the first part of PARTS whose intervals cover it:
    {part: ms}, with "unaccounted" for moments that no interval covers."""
    cuts = sorted({start, end} | {t for spans in intervals.values() for span in spans for t in span if start < t < end})
    out = dict.fromkeys(PARTS + ("unaccounted",), 0.0)
    for a, b in zip(cuts, cuts[1:]):
        mid = (a + b) / 2
        part = next((p for p in PARTS if any(lo <= mid < hi for lo, hi in intervals.get(p, ()))), "unaccounted")
        out[part] += b - a
    return out


def one_run(app, stand_in, take_ms, road):
    from road_kit import hold_y, text_of
    from zuvo_harness import wait_until
    app.page("mascot").execute("window.__calls = []")
    app.page("chat").execute("window.__shown = null; window.__revealing = null; window.__prompt = null")
    hold_y(app)
    released = time.time() * 1000
    wait_until(lambda: text_of(app, ".state-chip") == "idle", what="idle")
    chat = app.windows()["chat"]
    wait_until(lambda: app.x.x("xdotool", "getwindowfocus").strip() == chat["id"], what="focus")
    app.x.x("xdotool", "key", "y")
    first_y = time.time() * 1000
    wait_until(lambda: (text_of(app, ".transcript-text") or "").endswith("Hello again. "), timeout=30, what="the take")
    app.x.x("xdotool", "key", "y")
    second_y = time.time() * 1000
    shown = wait_until(lambda: app.page("chat").execute("return window.__shown"), timeout=60, what="the prompt shown")
    revealing = app.page("chat").execute("return window.__revealing")
    calls = app.page("mascot").execute("return window.__calls")
    spans = lambda *names: [(c[1], c[2]) for c in calls if c[0] in names and c[2]]  # noqa: E731
    audio_start = next(c for c in calls if c[0] == "audio_start")
    chats = [r for r in stand_in.requests("/api/chat") if r.get("received_ms", 0) >= released]
    whole = shown - released
    parts = split(released, shown, {
        "server": [(r["received_ms"], r["answered_ms"]) for r in chats],
        "recogniser": spans("stt_start", "stt_stop", "final_pass_run"),
        # The user's pauses until the first y, the take until the second, the result card's reveal.
        "by_design": [(released, first_y), (audio_start[2], second_y), (revealing, shown)],
        # From each y to what it started: the recording, and the prompt shown.
        "ours": [(first_y, audio_start[2]), (second_y, shown)],
    })
    # Ready for the next run: a fresh session, the chat hidden.
    app.page("chat").execute("window.__ZUVO__.emit('app:event', { type: 'NEW_SESSION' })")
    wait_until(lambda: text_of(app, ".state-chip") == "idle" and not text_of(app, ".result-card"), what="a new session")
    app.x.x("xdotool", "key", "Escape")
    wait_until(lambda: not app.windows()["chat"]["mapped"], what="hidden")
    if parts["unaccounted"] > 0.5:
        raise RuntimeError(f"{parts['unaccounted']:.1f} ms of the run lie in no part's intervals")
    return {"whole": whole, "ours": parts["ours"], "recogniser": parts["recogniser"], "server": parts["server"],
            "by_design": parts["by_design"], "reveal": shown - revealing, "requests": len(chats)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--release", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--models", default=os.path.join(ROOT, "build", "test", "test-models"))
    parser.add_argument("--delays", default="0,400")
    smoke = os.environ.get("ZUVO_BENCH_SMOKE")
    a = parser.parse_args(["--runs", "1", "--delays", "0", "--release", smoke,
                           "--models", os.path.join(smoke, "test-models")] if smoke else None)
    # The harness takes ZUVO_TEST_BINARY_DIR first: both name the build measured here.
    os.environ["ZUVO_BINARY_DIR"] = os.environ["ZUVO_TEST_BINARY_DIR"] = os.path.abspath(a.release)
    import road_kit
    from test_main_road import road_script
    from zuvo_harness import ZuvoApp

    take = road_kit.tone_take()
    take_ms = sum(s for _, s in take) * 1000
    for delay in map(int, a.delays.split(",")):
        stand_in = road_kit.FakeOllama(road_script(delay))
        folder = tempfile.mkdtemp(prefix="zuvo-bench-")
        data = os.path.join(folder, "data")
        os.makedirs(data)
        road_kit.install_models(data, crafted=os.path.abspath(a.models))
        wav = road_kit.write_wav(os.path.join(folder, "take.wav"), take)
        app = ZuvoApp(data=data, env={"ZUVO_AUDIO_FILE": wav})
        try:
            app.page("chat").execute(OBSERVE)
            app.page("mascot").execute(WRAP)
            runs = [one_run(app, stand_in, take_ms, road_script) for _ in range(a.runs + 1)]
        finally:
            app.close()
            stand_in.close()
        cold, warm = runs[0], runs[1:]
        print(f"stand-in delay {delay} ms per request; take {take_ms:.0f} ms; {len(warm)} warm runs")
        print("  cold: " + ", ".join(f"{k} {v:.0f}" for k, v in cold.items() if k != "requests") + " ms")
        for key in ("whole", "ours", "recogniser", "server", "by_design", "reveal"):
            values = [r[key] for r in warm]
            print(f"  {key:10s} median {statistics.median(values):7.1f} ms   min {min(values):7.1f}   max {max(values):7.1f}")
        ours = statistics.median(r["ours"] for r in warm)
        whole = statistics.median(r["whole"] for r in warm)
        print(f"  ours / whole: {ours / whole:.1%} (target: ours at most 150 ms, median {ours:.0f} ms: "
              f"{'met' if ours <= 150 else 'missed'}); chat requests per run: {warm[0]['requests']}")


if __name__ == "__main__":
    main()
