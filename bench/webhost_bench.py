#!/usr/bin/env python3
"""Web host benchmark: start to both pages loaded, bridge round trips and memory at rest, each
beside a bare WebKitGTK window pair measured in the same run under the same Xvfb + openbox.

    bench/webhost_bench.py [--build build/release] [--runs 5] [--policy always] [--state rest]

zuvo starts at rest (--state rest: a finished setup record, so the mascot sleeps and the chat stays
hidden) or, with --state setup, on a fresh data folder (the setup wizard's state).

The bare pair runs twice: with WebKit's defaults, and with the hardware-acceleration policy zuvo
chooses (--policy) and the environment its web host sets, so the ratio compares like with like. Memory is also given per process.

Builds bench/bare_pair.c with the system compiler. Use a release build of zuvo for real figures
(scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUVO_TESTS=OFF).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "harness"))
from zuvo_harness import (COMPLETE_SETUP, XSession, ZuvoApp, process_tree as tree, read_lines_until,  # noqa: E402
                          stop_summon_listeners)

ROUND_TRIP = """
const done = arguments[arguments.length - 1];
(async () => {
  const z = window.__ZUVO__;
  const call = () => z.invoke('plugin:app|version');
  for (let i = 0; i < 50; i++) await call();
  let t = performance.now();
  for (let i = 0; i < 1000; i++) await call();
  const seq = (performance.now() - t) / 1000;
  t = performance.now();
  await Promise.all(Array.from({ length: 1000 }, call));
  const par = performance.now() - t;
  t = performance.now();
  for (let i = 0; i < 1000; i++) await z.invoke('no_such_command').catch(() => {});
  const dispatcher = (performance.now() - t) / 1000;
  done({ sequential_ms_per_call: seq, parallel_1000_ms: par, dispatcher_ms_per_call: dispatcher });
})();
"""


# What zuvo's web host sets for WebKit unless the user did (src/desktop/web_host.cpp): the bare pair
# with zuvo's policy gets it too, so that the two run WebKit alike.
WEB_HOST_ENV = {"LP_NUM_THREADS": "0", "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}


def build_bare(out_dir):
    exe = os.path.join(out_dir, "bare_pair")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], capture_output=True,
                           text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(ROOT, "bench", "bare_pair.c")] + flags, check=True)
    return exe


def app_env(x, home, setup_done=False):
    env = x.env()
    for d in ("home", "data", "run"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    if setup_done:
        with open(os.path.join(home, "data", "setup.json"), "w") as f:
            json.dump(COMPLETE_SETUP, f)
    os.chmod(os.path.join(home, "run"), 0o700)
    env.update({"HOME": os.path.join(home, "home"), "ZUVO_DATA_DIR": os.path.join(home, "data"),
                "XDG_RUNTIME_DIR": os.path.join(home, "run"), "NO_AT_BRIDGE": "1"})
    return env


def start_until_loaded(cmd, env, marker, count=2, timeout=20):
    """Starts `cmd`; answers (process, seconds until `count` lines containing `marker`)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        read_lines_until(proc, lambda lines: sum(marker in line for line in lines) >= count, timeout)
    except TimeoutError:
        proc.kill()
        raise TimeoutError(f"{cmd[0]} did not load its pages") from None
    except RuntimeError:
        raise RuntimeError(f"{cmd[0]} ended early") from None
    return proc, time.monotonic() - t0


PROCESS_KINDS = (("WebKitWebProces", "web"), ("WebKitNetworkP", "network"))


def pss_kib(pid):
    """PSS of the tree under `pid` in KiB: {"total", "ui", "web", "network", "other"}, and "private",
    the tree's pages that no other process shares (unlike PSS, the same whatever else runs)."""
    out = {"total": 0, "ui": 0, "web": 0, "network": 0, "other": 0, "private": 0}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                lines = f.readlines()
            kib = sum(int(line.split()[1]) for line in lines if line.startswith("Pss:"))
            out["private"] += sum(int(line.split()[1]) for line in lines if line.startswith("Private_"))
        except OSError:
            continue
        kind = "ui" if p == pid else next((k for prefix, k in PROCESS_KINDS if comm.startswith(prefix)), "other")
        out[kind] += kib
        out["total"] += kib
    return out


def stop(proc):
    for p in reversed(tree(proc.pid)):
        try:
            os.kill(p, 15)
        except OSError:
            pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--policy", default="always", choices=("never", "on-demand", "always"),
                        help="the hardware-acceleration policy zuvo's web host sets")
    parser.add_argument("--state", default="rest", choices=("rest", "setup"),
                        help="zuvo at rest after setup, or on a fresh data folder")
    # A smoke run (bench/smoke.sh): one run of the given build.
    smoke = os.environ.get("ZUVO_BENCH_SMOKE")
    args = parser.parse_args(["--build", smoke, "--runs", "1"] if smoke else None)
    zuvo = os.path.join(os.path.abspath(args.build), "zuvo")
    work = tempfile.mkdtemp(prefix="zuvo-bench-")
    x = XSession()
    try:
        bare = build_bare(work)
        results = {}
        configs = (("zuvo", [zuvo], "page loaded in window"), ("bare", [bare, "--policy", args.policy], "loaded"),
                   ("bare_default", [bare], "loaded"))
        for name, cmd, marker in configs:
            starts, pss = [], []
            for run in range(args.runs):
                env = app_env(x, os.path.join(work, f"{name}-{run}"), setup_done=args.state == "rest" and name == "zuvo")
                if name == "bare":
                    env.update(WEB_HOST_ENV)
                proc, seconds = start_until_loaded(cmd, env, marker)
                starts.append(seconds)
                time.sleep(3)  # at rest
                pss.append(pss_kib(proc.pid))
                stop(proc)
                if name == "zuvo":
                    # The summon listener that the closed application leaves behind keeps the Y key
                    # grabbed, which would make the next run (another data folder) wait for it.
                    stop_summon_listeners(env["ZUVO_DATA_DIR"], signal.SIGTERM)
            totals = [p["total"] for p in pss]
            middle = sorted(pss, key=lambda p: p["total"])[len(pss) // 2]
            results[name] = {"start_s": statistics.median(starts), "pss_kib": middle["total"],
                             "pss_spread_kib": max(totals) - min(totals), "pss": middle,
                             "private_kib": statistics.median(p["private"] for p in pss)}

        env = app_env(x, os.path.join(work, "bare-rt"))
        env.update(WEB_HOST_ENV)
        proc = subprocess.Popen([bare, "--bench", "--policy", args.policy], env=env, stdout=subprocess.PIPE, text=True)
        out, _ = proc.communicate(timeout=120)
        results["bare"].update(json.loads(next(l for l in out.splitlines() if l.startswith("result "))[7:]))

        # The harness takes ZUVO_TEST_BINARY_DIR first: both name the build measured here.
        os.environ["ZUVO_BINARY_DIR"] = os.environ["ZUVO_TEST_BINARY_DIR"] = os.path.abspath(args.build)
        app = ZuvoApp(x=x)
        try:
            results["zuvo"].update(app.page("mascot").execute_async(ROUND_TRIP, timeout=120))
        finally:
            app.close()

        z, b, d = results["zuvo"], results["bare"], results["bare_default"]
        print(f"zuvo in state '{args.state}'; bare pair with policy '{args.policy}' beside it; "
              "last column: bare pair with WebKit's default")
        print(f"{'figure':34} {'zuvo':>10} {'bare pair':>10} {'ratio':>7} {'bare dflt':>10}")
        rows = [
            ("start to both pages loaded (s)", "start_s", 3),
            ("PSS at rest, whole tree (MiB)", "pss_kib", 1),
            ("private memory at rest, tree (MiB)", "private_kib", 1),
            ("round trip, sequential (ms/call)", "sequential_ms_per_call", 3),
            ("1,000 calls in parallel (ms)", "parallel_1000_ms", 1),
        ]
        for label, key, digits in rows:
            zv, bv, dv = z[key], b[key], d.get(key)
            if key in ("pss_kib", "private_kib"):
                zv, bv, dv = zv / 1024, bv / 1024, dv / 1024
            default = f"{dv:10.{digits}f}" if dv is not None else f"{'':>10}"
            print(f"{label:34} {zv:10.{digits}f} {bv:10.{digits}f} {zv / bv:7.2f} {default}")
        print(f"{'dispatcher miss (ms/call)':34} {z['dispatcher_ms_per_call']:10.3f}")
        for kind in ("ui", "web", "network", "other"):
            print(f"{'  PSS, ' + kind + ' process (MiB)':34} {z['pss'][kind] / 1024:10.1f} {b['pss'][kind] / 1024:10.1f} "
                  f"{'':7} {d['pss'][kind] / 1024:10.1f}")
        print(f"{'  PSS spread over runs (MiB)':34} {z['pss_spread_kib'] / 1024:10.1f} {b['pss_spread_kib'] / 1024:10.1f} "
              f"{'':7} {d['pss_spread_kib'] / 1024:10.1f}")
    finally:
        x.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
