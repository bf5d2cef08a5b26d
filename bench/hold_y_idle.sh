#!/usr/bin/env bash
# Hold-Y's cost at rest: CPU time of the idle application over a window (default 60 s) with Hold-Y on,
# compared with the chord (Hold-Y off), and the Hold-Y timer thread's own share (CPU and wake-ups),
# which the pages' idle cost and the machine's load do not blur. Each run gets a private Xvfb and its
# own data folder.
#   bench/hold_y_idle.sh [seconds] [build folder, default build/bench-idle: another build, e.g. an older one]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${2:-build/bench-idle}"
# A smoke run (bench/smoke.sh): a one-second window over the given build.
[ -n "${ZUVO_BENCH_SMOKE:-}" ] && seconds=1 build=$ZUVO_BENCH_SMOKE
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zuvo >/dev/null
exe="$(cd "$build" && pwd)/zuvo"
ticks=$(getconf CLK_TCK)

cpu_ms() { # utime + stime of a process or thread (its /proc folder), in milliseconds
  awk -v t="$ticks" '{ print int(($14 + $15) * 1000 / t) }' "$1/stat"
}

timer_task() { # the task of the Hold-Y timer thread of a process, if it has one
  local t
  for t in /proc/"$1"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = zuvo-hook-timer ] && { echo "$t"; return; }
  done
  return 0
}

timer_figures() { # task -> "CPU-milliseconds wake-ups" of that thread
  local cpu; cpu=$(cpu_ms "$1")
  local switches; switches=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n + 0 }' "$1/status")
  echo "$cpu $switches"
}

run_idle() { # mode -> "process-CPU-ms timer-CPU-ms timer-wake-ups" over the window
  local mode="$1" work; work=$(mktemp -d)
  mkdir -p "$work/data/com.rudozediziviz.zuvo" "$work/run"
  chmod 700 "$work/run"
  printf '{"settings":{"summon":{"mode":"%s","threshold_ms":400,"chord":"CommandOrControl+Shift+Y"}}}\n' "$mode" \
    > "$work/data/com.rudozediziviz.zuvo/settings.json"
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -nolisten tcp -noreset -screen 0 1280x800x24 >/dev/null 2>&1 &
  local xvfb=$!
  local display; read -r -u "$fd" display
  DISPLAY=":$display" GDK_BACKEND=x11 XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
    "$exe" >"$work/log" 2>&1 &
  local app=$!
  sleep 5 # start-up is not part of the idle cost
  local before; before=$(cpu_ms "/proc/$app")
  local task; task=$(timer_task "$app")
  local timer_before="" timer_after=""
  [ -z "$task" ] || timer_before=$(timer_figures "$task")
  sleep "$seconds"
  local after; after=$(cpu_ms "/proc/$app")
  [ -z "$task" ] || timer_after=$(timer_figures "$task")
  grep -q "summon chord registered\|keyboard permissions" "$work/log" || echo "warning: no summon line in the log" >&2
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
  if [ -z "$task" ]; then
    echo "$((after - before)) none none" # no timer thread in this mode
  else
    read -r cpu0 wake0 <<<"$timer_before"
    read -r cpu1 wake1 <<<"$timer_after"
    echo "$((after - before)) $((cpu1 - cpu0)) $((wake1 - wake0))"
  fi
}

read -r on on_timer on_wakes <<<"$(run_idle longpress-y)"
read -r off off_timer off_wakes <<<"$(run_idle chord)"
echo "idle CPU over ${seconds} s: Hold-Y on ${on} ms, Hold-Y off ${off} ms, difference $((on - off)) ms"
timer_text() { # cpu wake-ups -> words
  if [ "$1" = none ]; then echo "no timer thread"; else echo "$1 ms CPU, $2 wake-ups"; fi
}
echo "Hold-Y timer thread over ${seconds} s: on $(timer_text "$on_timer" "$on_wakes"); off $(timer_text "$off_timer" "$off_wakes")"
