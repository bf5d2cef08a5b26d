#!/usr/bin/env bash
# Sets up this machine, builds Zuvo with its tests (sanitizers on) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The application's own build (scripts/run.sh) leaves the tests out: it must configure too.
cmake -S . -B build/check-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUVO_TESTS=OFF >/dev/null
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=Debug -DZUVO_SANITIZE=ON -DZUVO_WERROR=ON
export ZUVO_TEST_BINARY_DIR="$PWD/build/test"

status=0
echo "== C++ tests"
# Tests that time real key presses, real-time audio or whole application runs go one at a time
# after the rest, so a loaded machine cannot make them miss their timings.
serial='real_app|slow|timing'
ctest --test-dir build/test --output-on-failure -j "$(nproc)" -LE "$serial" || status=1
ctest --test-dir build/test --output-on-failure -j 1 -L "$serial" || status=1

mapfile -t page_tests < <(find ui tests -name '*.test.js' -not -path '*/node_modules/*' 2>/dev/null | sort)
if [ ${#page_tests[@]} -gt 0 ]; then
  echo "== page tests"
  node --test --test-reporter=spec "${page_tests[@]}" || status=1
fi
exit $status
