#!/usr/bin/env bash
# Capture benchmark: instructions per audio second (callgrind) of 48 kHz stereo capture, resampling
# and the recording session, and the CPU share of real time in a native run.
# Usage: bench/audio_capture.sh [audio seconds for the native run, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the benchmark and what it links: the rest of the application is not needed here.
[ -f build/bench/build.ninja ] || cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVO_TESTS=OFF >/dev/null
cmake --build build/bench --target audio_capture_bench >/dev/null
bin=build/bench/bench/audio_capture_bench
echo "== native run"
"$bin" "${1:-60}"
# Two lengths, so that the one-time set-up (the resampler's map) drops out of the per-second figure.
echo "== callgrind (5 and 15 audio seconds)"
out=$(mktemp -d)
count() {
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1" "$bin" "$1" >/dev/null 2>"$out/log.$1"
  grep -E '^(summary|totals):' "$out/cg.$1" | head -1 | awk '{print $2}'
}
short=$(count 5)
long=$(count 15)
per_second=$(( (long - short) / 10 ))
echo "instructions, 5 s: $short; 15 s: $long"
echo "instructions per audio second (steady state): $per_second"
echo "one-time set-up and start-up: $(( short - 5 * per_second )) instructions"
rm -rf "$out"
