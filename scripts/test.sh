#!/usr/bin/env bash
# Sets up this machine, builds Zuvo with its tests (sanitizers on) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=Debug -DZUVO_SANITIZE=ON -DZUVO_WERROR=ON
export ZUVO_TEST_BINARY_DIR="$PWD/build/test"
# The leak checker leaves GTK's, WebKit's and their libraries' caches alone (CTest sets the same).
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

# worker_release_build: a small release build of the PDF worker's limits test alone (see below).
worker_release_build() {
  [ -f build/worker-release/build.ninja ] ||
    cmake -S . -B build/worker-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/worker-release -j "$(nproc)" --target attachments_pdf_limits_test
}

status=0
echo "== C++ tests"
# Whole application runs and real-time audio go after the rest, a few at once, so a loaded machine
# cannot make them miss their timings; the tests that time real key presses or cost go one at a time.
# Side by side they need a network namespace each (the model server's port): without one, one at a time.
serial='real_app|slow|timing'
beside=1
unshare -n true 2>/dev/null && beside=3
# A filter that matches no test fails (--no-tests=error) rather than passing with nothing run.
ctest --test-dir build/test --output-on-failure --no-tests=error -j "$(nproc)" -LE "$serial" || status=1
# Meanwhile the builds that later steps use (the release build the package is made of, the release PDF
# worker, the fuzz targets) take the cores those tests leave idle, at the lowest priority; the steps
# that use them find them built, or build them again and say why they could not.
(
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  scripts/package.sh --build-only && worker_release_build && scripts/fuzz.sh --build-only
) >build/builds-beside.log 2>&1 &
builds_beside=$!
ctest --test-dir build/test --output-on-failure --no-tests=error -j "$beside" -L 'real_app|slow' -LE 'timing|filesystem' || status=1
wait "$builds_beside" || echo "the builds beside the tests stopped (build/builds-beside.log); the steps below build again"
ctest --test-dir build/test --output-on-failure --no-tests=error -j 1 -L timing -LE filesystem || status=1
# Their copies on btrfs and xfs mostly wait on the listener's own retry times, each in a mount namespace
# and on an X display of its own: a few at once.
ctest --test-dir build/test --output-on-failure --no-tests=error -j 4 -L filesystem || status=1

echo "== PDF worker limits (release build)"
# AddressSanitizer leaves out the worker's address-space limit: a small release build of the worker
# alone shows that the limit holds where users run it.
worker_release_build >build/worker-release.log 2>&1 || { tail -50 build/worker-release.log; status=1; }
ctest --test-dir build/worker-release --output-on-failure --no-tests=error -R '^PdfWorkerLimits\.' || status=1

echo "== bench smoke"
# Every benchmark script once, small, over the test build: a bench that no longer runs fails here.
# It runs them in a network namespace of their own (the benches bind the model server's port).
bench/smoke.sh build/test || status=1

echo "== fuzzing"
# Every reader of outside input for a little while (scripts/fuzz.sh runs them longer).
scripts/fuzz.sh 15 || status=1

echo "== package"
# The application's own release build (build/release, without the tests) and its Debian package, then
# the package's tests on a private copy of /usr, /etc and /var, one at a time like the serial tests.
if deb=$(scripts/package.sh | tail -n 1); then
  ZUVO_PACKAGE="$deb" tests/integration/package/isolated_root.sh python3 tests/integration/package/test_package.py || status=1
else
  status=1
fi

echo "== page types"
# The page files that carry // @ts-check, checked against the JSDoc types (ui/tsconfig.json).
node_modules/.bin/tsc -p ui/tsconfig.json || status=1

echo "== page tests"
mapfile -t page_tests < <(find ui tests -name '*.test.js' -not -path '*/node_modules/*' 2>/dev/null | sort)
if [ ${#page_tests[@]} -eq 0 ]; then
  echo "no page test files found under ui/ and tests/"
  status=1
else
  # Files that drive chromium run one at a time after the rest, like the C++ tests that time real keys.
  mapfile -t browser_tests < <(grep -l -E 'startPages|playwright' "${page_tests[@]}" || true)
  mapfile -t node_tests < <(printf '%s\n' "${page_tests[@]}" | grep -vxF -f <(printf '%s\n' "${browser_tests[@]}" ""))
  # A test that fails while a timer of its page is pending would otherwise keep its file running forever.
  [ ${#node_tests[@]} -gt 0 ] && { node --test --test-force-exit --test-reporter=spec "${node_tests[@]}" || status=1; }
  [ ${#browser_tests[@]} -gt 0 ] && { node --test --test-force-exit --test-concurrency=1 --test-reporter=spec "${browser_tests[@]}" || status=1; }
fi
exit $status
