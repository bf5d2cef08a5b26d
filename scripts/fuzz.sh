#!/usr/bin/env bash
# Builds the fuzz targets (clang-16, libFuzzer, ASan + UBSan) in build/fuzz and runs each for
# [seconds] (default 60), several at once. One line per target, then "<n> targets, <k> crashes".
# Exits non-zero on any crash, leak, sanitizer report or input slower than one second.
# The seeds in tests/fuzz/corpus are only read: new inputs go to a scratch corpus. Findings stay in
# build/fuzz/findings/<target>/ with the run's log.
# ZUVO_FUZZ_JOBS: how many targets run at once (default: half the cores); ZUVO_FUZZ_BUILD: the build
# folder (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${ZUVO_FUZZ_BUILD:-build/fuzz}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=None -DZUVO_TESTS=OFF -DZUVO_FUZZ=ON >/dev/null
fi
nice cmake --build "$build" --target fuzz_targets -j "$(nproc)" >"$build/build.log" 2>&1 || {
  tail -n 40 "$build/build.log"
  echo "the fuzz targets did not build"
  exit 1
}

# Without a symbolizer found, every new function and stack would cost a failed start of one.
symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
jobs="${ZUVO_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
# The targets' scratch files go to memory where there is a /dev/shm: a loaded disk stalls them.
scratch=/dev/shm
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch="${TMPDIR:-/tmp}"
work="$(mktemp -d "$scratch/zuvo-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
findings="$PWD/$build/findings"
rm -rf "$findings"

# slow_input <name> <input>: whether the input takes more than a second on each of three runs alone.
# On a loaded machine a run can stall for a second on an input that takes milliseconds.
slow_input() {
  local name="$1" input="$2" i
  for i in 1 2 3; do
    if TMPDIR="$work/tmp/$name" ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/$name" -timeout=1 -runs=1 "$input" >/dev/null 2>&1; then
      return 1
    fi
  done
  return 0
}

# run_target <name> <dictionary or ->: fuzzes for $seconds; its summary line goes to $work/<name>.line.
run_target() {
  local name="$1" dict="$2"
  local corpus="$work/corpus/$name" out="$findings/$name" log="$work/$name.log"
  mkdir -p "$corpus" "$out" "$work/tmp/$name"
  local args=(-timeout=1 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/")
  [ "$dict" != "-" ] && args+=(-dict="$dict")
  local runs=0 added=0 rc=0 stalls=0 end=$((SECONDS + seconds)) left
  while left=$((end - SECONDS)); [ "$left" -gt 0 ]; do
    rc=0
    # New inputs land in the first folder only; the seeds' folder is read.
    TMPDIR="$work/tmp/$name" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ASAN_SYMBOLIZER_PATH="$symbolizer" \
      nice "$build/fuzz/$name" "${args[@]}" -max_total_time="$left" "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
    runs=$((runs + $(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 | grep . || echo 0)))
    added=$((added + $(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1 | grep . || echo 0)))
    [ "$rc" -eq 0 ] && break
    # A timeout that does not come back when the input runs alone was the machine, not the input:
    # the run goes on for the time left.
    local timeout
    timeout="$(find "$out" -maxdepth 1 -name 'timeout-*' | head -n 1)"
    if [ -n "$timeout" ] && ! slow_input "$name" "$timeout"; then
      stalls=$((stalls + 1))
      rm -f "$timeout"
      rc=0
      continue
    fi
    break
  done
  [ "$stalls" -gt 0 ] && echo "$name: $stalls stall(s) of a second on inputs that run fast alone, not counted" >&2
  if [ "$rc" -eq 0 ]; then
    echo "$name: $runs runs, $added new, no crash" >"$work/$name.line"
    rm -rf "$out"
  else
    cp "$log" "$out/log.txt"
    local what input
    what="$(grep -m 1 -E '^(==[0-9]+==|SUMMARY|ERROR|.*runtime error:)' "$log" | cut -c 1-160 || true)"
    input="$(find "$out" -maxdepth 1 -type f ! -name log.txt | head -n 1)"
    echo "$name: CRASH after $runs runs: ${what:-exit status $rc}; input ${input:-none}; log $out/log.txt" >"$work/$name.line"
  fi
}
export -f run_target slow_input
export seconds build work findings symbolizer

targets="$build/fuzz_targets.txt"
xargs -P "$jobs" -L 1 bash -c 'run_target "$0" "$1"' <"$targets"

total=0
crashes=0
while read -r name _; do
  total=$((total + 1))
  line="$(cat "$work/$name.line" 2>/dev/null || echo "$name: CRASH: the run left no result")"
  echo "$line"
  case "$line" in *", no crash") ;; *) crashes=$((crashes + 1)) ;; esac
done <"$targets"
echo "$total targets, $crashes crashes"
[ "$crashes" -eq 0 ]
