#!/usr/bin/env bash
# The summon listener's cost at rest: its CPU time over a window (default 60 s) while resting (Zuvo's
# running lock held), in Hold-Y mode and in chord mode, and its PSS; beside it the idle application's
# CPU time with Hold-Y on and off, and its PSS; as root also the listener in Hold-Y mode while another
# user's process holds the running lock. Every process gets a private Xvfb and data folder, and
# all of them run at once, so the whole run takes one window plus start-up.
#   bench/listener_idle.sh [seconds]
# Targets: resting at most 0.05 % of one core; Hold-Y mode at most the application's Hold-Y cost;
# PSS at most a tenth of the application's.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}" build=build/bench-idle
# A smoke run (bench/smoke.sh): a one-second window over the given build.
[ -n "${ZUVO_BENCH_SMOKE:-}" ] && seconds=1 build=$ZUVO_BENCH_SMOKE
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zuvo -j "${JOBS:-3}" >/dev/null
exe="$(cd "$build" && pwd)/zuvo"
ticks=$(getconf CLK_TCK)
out=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT

cpu_ms() { # utime + stime of a process, in milliseconds
  awk -v t="$ticks" '{ print int(($14 + $15) * 1000 / t) }' "/proc/$1/stat"
}

descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}

pss_kb() { # proportional set size of a process and, with "tree", of its descendants too
  local total=0 pid
  for pid in "$1" $([ "${2:-}" = tree ] && descendants "$1"); do
    total=$((total + $(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# measure NAME listener|app MODE [rest]: CPU ms over the window and PSS kB, into $out/NAME.
measure() {
  local name="$1" what="$2" mode="$3" rest="${4:-}" work; work=$(mktemp -d)
  local data="$work/data/com.rudozediziviz.zuvo"
  mkdir -p "$data" "$work/run" "$work/home/.config"
  chmod 700 "$work/run"
  printf '{"settings":{"summon":{"mode":"%s","threshold_ms":400,"chord":"CommandOrControl+Shift+Y"}}}\n' "$mode" \
    >"$data/settings.json"
  local holder=""
  if [ "$rest" = rest ]; then # Zuvo "running": its lock held by a stand-in
    flock "$data/zuvo-running.lock" sleep $((seconds + 60)) &
    holder=$!
  elif [ "$rest" = foreign ]; then # another user's process holds the lock file an earlier version left readable
    : >"$data/zuvo-running.lock"
    chmod 755 "$work" "$work/data" "$data"
    chmod 644 "$data/zuvo-running.lock"
    setpriv --reuid=65534 --regid=65534 --clear-groups flock "$data/zuvo-running.lock" sleep $((seconds + 60)) &
    holder=$!
    sleep 1
  fi
  local fd
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -nolisten tcp -noreset -screen 0 1280x800x24 >/dev/null 2>&1 &
  local xvfb=$!
  local display; read -r -u "$fd" display
  local args=()
  [ "$what" = listener ] && args=(--summon-listener)
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" DISPLAY=":$display" GDK_BACKEND=x11 \
    XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1 "$exe" "${args[@]}" >"$work/log" 2>&1 &
  local pid=$!
  sleep 5 # start-up is not part of the idle cost
  local before; before=$(cpu_ms "$pid")
  sleep "$seconds"
  local after; after=$(cpu_ms "$pid")
  local pss; pss=$(pss_kb "$pid")
  local tree; tree=$(pss_kb "$pid" tree)
  local expect
  case "$what/$mode/$rest" in
    listener/*/rest) expect="summon listener started" ;; # resting from the start: no switch, no line
    listener/*/foreign) expect="summon listener: listening for Hold-Y" ;; # not this user's Zuvo: it listens
    listener/chord/) expect="summon listener: listening for the shortcut" ;;
    listener/*) expect="summon listener: listening for Hold-Y" ;;
    app/chord/) expect="summon chord registered" ;;
    app/*) expect="keyboard permissions" ;;
  esac
  grep -q "$expect" "$work/log" || echo "warning: $name: no \"$expect\" in its log" >&2
  if [ "$rest" = rest ] && grep -q "listening for" "$work/log"; then echo "warning: $name did not rest" >&2; fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  [ -n "$holder" ] && { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true; }
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
  echo "$((after - before)) $pss $tree" >"$out/$name"
}

measure resting listener longpress-y rest &
measure hold_y listener longpress-y &
measure chord listener chord &
measure app_on app longpress-y &
measure app_off app chord &
# As root: in Hold-Y mode while another user's process holds the running lock, which it does not rest for.
[ "$(id -u)" = 0 ] && measure foreign listener longpress-y foreign &
wait

read -r rest_ms _ _ <"$out/resting"
read -r hold_ms listener_pss _ <"$out/hold_y"
read -r chord_ms _ _ <"$out/chord"
read -r app_on_ms app_pss app_tree_pss <"$out/app_on"
read -r app_off_ms _ _ <"$out/app_off"
app_cost=$((app_on_ms - app_off_ms))
percent() { awk -v ms="$1" -v s="$seconds" 'BEGIN { printf "%.3f", ms / (s * 10) }'; }
echo "listener CPU over ${seconds} s: resting ${rest_ms} ms ($(percent "$rest_ms") % of a core; target <= 0.05 %)," \
  "Hold-Y ${hold_ms} ms, chord ${chord_ms} ms"
if [ -f "$out/foreign" ]; then
  read -r foreign_ms _ _ <"$out/foreign"
  echo "listener CPU over ${seconds} s in Hold-Y mode while another user's process holds the running lock: ${foreign_ms} ms" \
    "($(percent "$foreign_ms") % of a core; target: about Hold-Y's ${hold_ms} ms)"
fi
echo "application CPU over ${seconds} s: Hold-Y on ${app_on_ms} ms, off ${app_off_ms} ms, Hold-Y's cost ${app_cost} ms" \
  "(target: listener Hold-Y <= this)"
echo "PSS: listener ${listener_pss} kB, application ${app_pss} kB (with its web processes ${app_tree_pss} kB);" \
  "target: listener <= $((app_pss / 10)) kB"
