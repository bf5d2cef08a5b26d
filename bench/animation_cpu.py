#!/usr/bin/env python3
"""What the mascot's animations cost: CPU time of zuvo's whole process tree (and of its web process)
over a stretch of time, and the frames the page sees (requestAnimationFrame callbacks).

    bench/animation_cpu.py [--seconds 20] [--runs 3] [--cases looks,rest,rest-off,bare-smooth,bare-steps]
                           [--looks listening,thinking,done] BUILD_DIR...

Cases: "looks" plays the given looks in turn; "rest" is the application as it waits after setup (the
mascot asleep, its breathe on, the chat hidden); "rest-off" the same with the animations setting off.
The frame counter costs a good part of a frame itself, so "looks" counts frames in a stretch of its
own (a third of the time) after the CPU is measured.

"bare-smooth" and "bare-steps" are the floor: a bare WebKitGTK window pair (bench/bare_pair.c) under
the same policy and environment as zuvo's web host, whose transparent 184 px window animates one 2 px
square 60 times a second, or moves it 8 times every 4 s as the breathe does. What they cost, any page
that animates so costs at least.

Several build folders (e.g. two builds that differ in one setting) are measured in turn, run by run,
under one Xvfb + openbox, so that a changing machine load falls on all of them alike. The load
average is printed with the figures: on a loaded machine compare builds within one call.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "harness"))
from zuvo_harness import XSession, ZuvoApp, cpu_seconds, process_tree, read_lines_until, web_process_of  # noqa: E402
from webhost_bench import WEB_HOST_ENV, build_bare  # noqa: E402

# Counts frames and switches the mascot's look on a schedule; Preact only writes data-look when its
# model changes, which nothing does while the bench runs.
PLAY = """
const [looks, seconds, counting] = arguments;
const root = document.querySelector('.zuvo-mascot');
window.__bench = { frames: 0 };
const tick = () => { window.__bench.frames++; requestAnimationFrame(tick); };
if (counting) requestAnimationFrame(tick);
root.dataset.look = looks[0];
looks.slice(1).forEach((look, i) => setTimeout(() => { root.dataset.look = look; }, (i + 1) * seconds * 1000 / looks.length));
return getComputedStyle(document.querySelector('.mascot-picture')).animationName;
"""

RESTING = """
return [document.querySelector('.zuvo-mascot').dataset.look,
        getComputedStyle(document.querySelector('.mascot-picture')).animationName];
"""


def play(page, looks, seconds, counting):
    playing = page.execute(PLAY, looks, seconds, counting)
    if not playing or playing == "none":
        raise RuntimeError("the mascot's picture has no animation")


def start_case(app, case, looks, seconds):
    """Puts the application into the case's state; answers whether it plays looks."""
    page = app.page("mascot")
    if case == "looks":
        play(page, looks, seconds, False)
        return True
    if case == "rest-off":
        answer = app.invoke("set_settings", {"settings": {"appearance": {"animations": False}}})
        if not answer.get("ok"):
            raise RuntimeError(f"set_settings failed: {answer}")
    time.sleep(1)
    look, animation = page.execute(RESTING)
    expected = "none" if case == "rest-off" else "zuvo-breathe"
    if look != "asleep" or animation != expected:
        raise RuntimeError(f"not at rest: look {look}, animation {animation}")
    return False


def cpu_over(pid, seconds):
    """CPU of the tree under `pid` and of its web process over `seconds`, in % of one core."""
    web = web_process_of(pid)
    pids = process_tree(pid)
    cpu0, web0, t0 = cpu_seconds(pids), cpu_seconds([web]), time.monotonic()
    time.sleep(seconds)
    pids = process_tree(pid)
    cpu1, web1, t1 = cpu_seconds(pids), cpu_seconds([web]), time.monotonic()
    return {"cpu_percent": 100 * (cpu1 - cpu0) / (t1 - t0), "web_percent": 100 * (web1 - web0) / (t1 - t0)}


def measure(x, build, case, looks, seconds):
    if case.startswith("bare-"):
        return measure_bare(x, build, case[len("bare-"):], seconds)
    # The harness takes ZUVO_TEST_BINARY_DIR first: both name the build measured here.
    os.environ["ZUVO_BINARY_DIR"] = os.environ["ZUVO_TEST_BINARY_DIR"] = os.path.abspath(build)
    app = ZuvoApp(x=x)
    try:
        time.sleep(3)  # past the start
        pid = app.app_pid()
        plays = start_case(app, case, looks, seconds)
        r = cpu_over(pid, seconds)
        r["fps"] = None
        if plays:
            page = app.page("mascot")
            counted = seconds / 3
            play(page, looks, counted, True)
            t0 = time.monotonic()
            time.sleep(counted)
            r["fps"] = page.execute("return window.__bench.frames") / (time.monotonic() - t0)
        return r
    finally:
        app.close()


def measure_bare(x, bare, animation, seconds):
    env = x.env()
    env.update(WEB_HOST_ENV)
    proc = subprocess.Popen([bare, "--policy", "always", "--animate", animation], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        read_lines_until(proc, lambda lines: sum("loaded" in line for line in lines) >= 2, 20)
        time.sleep(2)
        r = cpu_over(proc.pid, seconds)
        r["fps"] = None
        return r
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", default="looks,rest,rest-off,bare-smooth,bare-steps")
    parser.add_argument("--looks", default="listening,thinking,done")
    # A smoke run (bench/smoke.sh): one short run of the given build.
    smoke = os.environ.get("ZUVO_BENCH_SMOKE")
    args = parser.parse_args([smoke, "--seconds", "1", "--runs", "1"] if smoke else None)
    looks = args.looks.split(",")
    cases = args.cases.split(",")
    for case in cases:
        if case not in ("looks", "rest", "rest-off", "bare-smooth", "bare-steps"):
            parser.error(f"unknown case {case}")
    work = tempfile.TemporaryDirectory(prefix="zuvo-anim-bench-")
    bare = build_bare(work.name) if any(c.startswith("bare-") for c in cases) else None
    # The bare cases run once a run whatever the builds: the floor is the same for all of them.
    plan = [(b, c) for c in cases for b in ([bare] if c.startswith("bare-") else args.builds)]
    results = {key: [] for key in plan}
    label = lambda build: "bare pair" if build == bare else build  # noqa: E731
    load_before = os.getloadavg()[0]
    x = XSession()
    try:
        for run in range(args.runs):
            for build, case in plan:
                r = measure(x, build, case, looks, args.seconds)
                results[(build, case)].append(r)
                fps = f", {r['fps']:.1f} frames/s" if r["fps"] is not None else ""
                print(f"run {run + 1} {label(build)} {case}: CPU {r['cpu_percent']:.2f} % of one core "
                      f"(web process {r['web_percent']:.2f} %){fps}", flush=True)
    finally:
        x.close()
        work.cleanup()
    print(f"{'build':32} {'case':11} {'CPU, % of one core':>19} {'web process':>12} {'frames/s':>9}"
          f"  (medians of {args.runs} x {args.seconds:g} s; load average {load_before:.0f} to {os.getloadavg()[0]:.0f}"
          f" on {os.cpu_count()} cores)")
    for (build, case), rs in results.items():
        fps = [r["fps"] for r in rs if r["fps"] is not None]
        fps_text = f"{statistics.median(fps):9.1f}" if fps else f"{'-':>9}"
        print(f"{label(build):32} {case:11} {statistics.median(r['cpu_percent'] for r in rs):19.2f} "
              f"{statistics.median(r['web_percent'] for r in rs):12.2f} {fps_text}")


if __name__ == "__main__":
    main()
