#!/usr/bin/env bash
# Builds the fuzz targets (clang-16, libFuzzer, ASan + UBSan) in build/fuzz and runs each for
# [seconds] (default 60, a positive whole number), several at once. One line per target, then
# "<n> targets, <k> failed, <s> stalls". Exits non-zero on any crash, leak, sanitizer report, input
# slower than one second, target that ran no input, or target list that differs from the target
# sources in tests/fuzz/ (those whose objects define LLVMFuzzerTestOneInput).
# The seeds in tests/fuzz/corpus are only read: new inputs go to a scratch corpus. Findings stay in
# build/fuzz/findings/<target>/ with the run's log.
# ZUVO_FUZZ_JOBS: how many targets run at once (default: half the cores); ZUVO_FUZZ_BUILD: the build
# folder (default build/fuzz). `scripts/fuzz.sh --build-only` builds the targets and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
[ "${1:-}" = --build-only ] && { build_only=1; shift; }
seconds="${1:-60}"
build="${ZUVO_FUZZ_BUILD:-build/fuzz}"
# 0 or a word would run nothing and report no crash.
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$((10#$seconds))" -eq 0 ]; then
  echo "the duration must be a positive whole number of seconds, not '$seconds'" >&2
  exit 2
fi
seconds=$((10#$seconds))

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=None -DZUVO_TESTS=OFF -DZUVO_FUZZ=ON >/dev/null
fi
nice cmake --build "$build" --target fuzz_targets -j "$(nproc)" >"$build/build.log" 2>&1 || {
  tail -n 40 "$build/build.log"
  echo "the fuzz targets did not build"
  exit 1
}
[ "$build_only" = 0 ] || exit 0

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

# The targets built are the target sources, no fewer and no more (told by the symbol their objects
# define, however the source spells it).
targets="$build/fuzz_targets.txt"
scripts/fuzz_sources.sh "$targets" "$build/fuzz_sources.txt" tests/fuzz

# slow_input <name> <input>: whether the input takes more than a second in more than one of three
# runs alone. On a loaded machine one run can stall for a second on an input that takes
# milliseconds; an input that stalls again is slow.
slow_input() {
  local name="$1" input="$2" i slow=0
  for i in 1 2 3; do
    if ! TMPDIR="$work/tmp/$name" ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/$name" -timeout=1 -runs=1 "$input" >/dev/null 2>&1; then
      slow=$((slow + 1))
    fi
  done
  [ "$slow" -gt 1 ]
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
    # The same input stalling again in a later run is slow too.
    if [ -n "$timeout" ] && ! grep -qxF "$(basename "$timeout")" "$work/$name.stalled" 2>/dev/null && ! slow_input "$name" "$timeout"; then
      stalls=$((stalls + 1))
      basename "$timeout" >>"$work/$name.stalled"
      rm -f "$timeout"
      rc=0
      continue
    fi
    break
  done
  if [ "$rc" -eq 0 ] && [ "$runs" -eq 0 ]; then
    echo "$name: NO RUNS: the target ran no input; log $out/log.txt" >"$work/$name.line"
    cp "$log" "$out/log.txt"
  elif [ "$rc" -eq 0 ]; then
    echo "$name: $runs runs, $added new, $stalls stalls, no crash" >"$work/$name.line"
    rm -rf "$out"
  else
    cp "$log" "$out/log.txt"
    local what input
    what="$(grep -m 1 -E '^(==[0-9]+==|SUMMARY|ERROR|.*runtime error:)' "$log" | cut -c 1-160 || true)"
    input="$(find "$out" -maxdepth 1 -type f ! -name log.txt | head -n 1)"
    echo "$name: CRASH after $runs runs: ${what:-exit status $rc}; input ${input:-none}; log $out/log.txt" >"$work/$name.line"
  fi
  echo "$stalls" >"$work/$name.stalls"
}
export -f run_target slow_input
export seconds build work findings symbolizer

# xargs stops starting targets when one ends by a signal or with 255: the summary still follows, and
# the targets it never started have no result.
xargs_status=0
xargs -P "$jobs" -L 1 bash -c 'run_target "$0" "$1"' <"$targets" || xargs_status=$?

total=0
failed=0
stalls=0
while read -r name _; do
  total=$((total + 1))
  line="$(cat "$work/$name.line" 2>/dev/null || echo "$name: CRASH: the run left no result")"
  echo "$line"
  case "$line" in *", no crash") ;; *) failed=$((failed + 1)) ;; esac
  stalls=$((stalls + $(cat "$work/$name.stalls" 2>/dev/null || echo 0)))
done <"$targets"
echo "$total targets, $failed failed, $stalls stalls"
if [ "$xargs_status" -ne 0 ]; then
  echo "the runs of the targets ended with status $xargs_status"
  exit 1
fi
[ "$failed" -eq 0 ]
