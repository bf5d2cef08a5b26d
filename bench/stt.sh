#!/usr/bin/env bash
# Speech benchmark: builds the bench program (release) and runs it on the crafted models, and on the
# real models installed in this machine's models folder when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DZUVO_TESTS=OFF >/dev/null
cmake --build build/bench --target stt_bench zuvo_test_models >/dev/null
build/bench/bench/stt_bench build/bench/test-models "$@"
