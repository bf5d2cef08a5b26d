#!/usr/bin/env bash
# Speech benchmark: builds the bench program (release) and runs it on the crafted models, and on the
# real models installed in this machine's models folder when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${ZUVO_BENCH_SMOKE:-}" ]; then
  # A smoke run (bench/smoke.sh): the given build, the crafted models only (an empty models folder).
  build=$ZUVO_BENCH_SMOKE
  set -- "$(mktemp -d)"
else
  build=build/bench
  scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DZUVO_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target stt_bench zuvo_test_models >/dev/null
"$build/bench/stt_bench" "$build/test-models" "$@"
