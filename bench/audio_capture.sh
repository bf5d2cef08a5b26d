#!/usr/bin/env bash
# Capture benchmark: instructions per audio second (callgrind) of 48 kHz stereo capture, resampling
# and the recording session, and the CPU share of real time in a native run.
# Usage: bench/audio_capture.sh [audio seconds for the native run, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench seconds="${1:-60}" short=5 long=15
# A smoke run (bench/smoke.sh): the given build folder, one audio second, callgrind over 1 and 2.
[ -n "${ZUVO_BENCH_SMOKE:-}" ] && build=$ZUVO_BENCH_SMOKE seconds=1 short=1 long=2
# Only the benchmark and what it links: the rest of the application is not needed here.
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVO_TESTS=OFF >/dev/null
cmake --build "$build" --target audio_capture_bench >/dev/null
bin="$build/bench/audio_capture_bench"
echo "== native run"
"$bin" "$seconds"
if grep -q '^ZUVO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "callgrind skipped: valgrind cannot run a sanitizer build"
  exit 0
fi
# Two lengths, so that the one-time set-up (the resampler's map) drops out of the per-second figure.
echo "== callgrind ($short and $long audio seconds)"
out=$(mktemp -d)
count() {
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" "$bin" "$1" >/dev/null 2>"$out/log.$1"
  grep -E '^(summary|totals):' "$out/cg.$1" | head -1 | awk '{print $2}'
}
short_count=$(count "$short")
long_count=$(count "$long")
per_second=$(( (long_count - short_count) / (long - short) ))
echo "instructions, $short s: $short_count; $long s: $long_count"
echo "instructions per audio second (steady state): $per_second"
echo "one-time set-up and start-up: $(( short_count - short * per_second )) instructions"
rm -rf "$out"
