#!/usr/bin/env python3
"""What the mascot's animations cost: CPU time of zuvo's whole process tree and the frames the page
sees (requestAnimationFrame callbacks) over a stretch of time while the mascot plays its looks.

    bench/animation_cpu.py [--seconds 20] [--runs 3] [--looks listening,thinking,done] BUILD_DIR...

Several build folders (e.g. two builds that differ in one setting) are measured in turn, run by run,
under one Xvfb + openbox, so that a changing machine load falls on all of them alike.
"""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "harness"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from webhost_bench import tree  # noqa: E402
from zuvo_harness import XSession, ZuvoApp  # noqa: E402

# Counts frames and switches the mascot's look on a schedule; Preact only writes data-look when its
# model changes, which nothing does while the bench runs.
PLAY = """
const [looks, seconds] = arguments;
const root = document.querySelector('.zuvo-mascot');
window.__bench = { frames: 0 };
const tick = () => { window.__bench.frames++; requestAnimationFrame(tick); };
requestAnimationFrame(tick);
root.dataset.look = looks[0];
looks.slice(1).forEach((look, i) => setTimeout(() => { root.dataset.look = look; }, (i + 1) * seconds * 1000 / looks.length));
return getComputedStyle(document.querySelector('.mascot-picture')).animationName;
"""


def cpu_seconds(pid):
    ticks = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def measure(x, build, looks, seconds):
    # The harness takes ZUVO_TEST_BINARY_DIR first: both name the build measured here.
    os.environ["ZUVO_BINARY_DIR"] = os.environ["ZUVO_TEST_BINARY_DIR"] = os.path.abspath(build)
    app = ZuvoApp(x=x)
    try:
        time.sleep(3)  # past the start
        pid = app.app_pid()
        playing = app.page("mascot").execute(PLAY, looks, seconds)
        if not playing or playing == "none":
            raise RuntimeError("the mascot's picture has no animation")
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = cpu_seconds(pid), time.monotonic()
        frames = app.page("mascot").execute("return window.__bench.frames")
        return {"cpu_percent": 100 * (cpu1 - cpu0) / (t1 - t0), "fps": frames / (t1 - t0)}
    finally:
        app.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--looks", default="listening,thinking,done")
    # A smoke run (bench/smoke.sh): one short run of the given build.
    smoke = os.environ.get("ZUVO_BENCH_SMOKE")
    args = parser.parse_args([smoke, "--seconds", "1", "--runs", "1"] if smoke else None)
    looks = args.looks.split(",")
    results = {b: [] for b in args.builds}
    x = XSession()
    try:
        for run in range(args.runs):
            for build in args.builds:
                r = measure(x, build, looks, args.seconds)
                results[build].append(r)
                print(f"run {run + 1} {build}: CPU {r['cpu_percent']:.1f} % of one core, {r['fps']:.1f} frames/s",
                      flush=True)
    finally:
        x.close()
    print(f"{'build':40} {'CPU, % of one core':>20} {'frames/s':>10}  (medians of {args.runs} x {args.seconds:g} s)")
    for build, rs in results.items():
        print(f"{build:40} {statistics.median(r['cpu_percent'] for r in rs):20.1f} "
              f"{statistics.median(r['fps'] for r in rs):10.1f}")


if __name__ == "__main__":
    main()
