#!/usr/bin/env bash
# Hold-Y's cost at rest: CPU time of the idle application over a window (default 60 s) with Hold-Y on,
# compared with the chord (Hold-Y off). Each run gets a private Xvfb and its own data folder.
#   bench/hold_y_idle.sh [seconds] [build folder, default build/bench-idle: another build, e.g. an older one]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${2:-build/bench-idle}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zuvo >/dev/null
exe="$(cd "$build" && pwd)/zuvo"
ticks=$(getconf CLK_TCK)

cpu_ms() { # utime + stime of a process, in milliseconds
  awk -v t="$ticks" '{ print int(($14 + $15) * 1000 / t) }' "/proc/$1/stat"
}

run_idle() { # mode -> CPU milliseconds spent over the window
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
  local before; before=$(cpu_ms "$app")
  sleep "$seconds"
  local after; after=$(cpu_ms "$app")
  grep -q "summon chord registered\|keyboard permissions" "$work/log" || echo "warning: no summon line in the log" >&2
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
  echo $((after - before))
}

on=$(run_idle longpress-y)
off=$(run_idle chord)
echo "idle CPU over ${seconds} s: Hold-Y on ${on} ms, Hold-Y off ${off} ms, difference $((on - off)) ms"
