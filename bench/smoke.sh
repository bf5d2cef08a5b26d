#!/usr/bin/env bash
# Runs every benchmark script of this folder once, small, so a bench that no longer runs fails the
# test run. Each script reads ZUVO_BENCH_SMOKE: when it is set it names a configured build folder
# whose programs the script uses (it builds the targets it needs there, never a folder of its own),
# and the script makes one short run at small sizes. Figures are printed but no target is judged.
#   bench/smoke.sh [build folder, default build/test] [script...]
# The benches bind 127.0.0.1:11434 and start Xvfb, so they run in a network namespace of their own
# with nothing but a loopback: nothing outside reaches them and they reach nothing outside, a model
# server of the user's on that port included. As root that is `unshare -n`, otherwise a user
# namespace (`unshare -rn`) where the kernel allows one; where neither can be made they do not run.
set -uo pipefail
if [ "${ZUVO_BENCH_OWN_NETWORK:-}" != 1 ]; then
  for how in -n -rn; do
    if unshare "$how" true 2>/dev/null; then
      exec env ZUVO_BENCH_OWN_NETWORK=1 unshare "$how" sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
    fi
  done
  echo "bench/smoke.sh: no network namespace of its own can be made here (unshare -n needs root, unshare -rn" >&2
  echo "user namespaces), and the benches bind 127.0.0.1:11434: run it as root." >&2
  exit 1
fi
cd "$(dirname "$0")/.."
build="$(cd "${1:-build/test}" && pwd)" || exit 1
shift || true
# Helpers that other scripts call, not benchmarks of their own.
helpers='^bench/(smoke\.sh|make_attachments\.py)$'
if [ $# -gt 0 ]; then
  scripts=("$@")
else
  mapfile -t scripts < <(ls bench/*.sh bench/*.py bench/*.mjs | grep -vE "$helpers")
fi
[ ${#scripts[@]} -gt 0 ] || { echo "no benches to run"; exit 1; }
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
passed=0
failed=0
for script in "${scripts[@]}"; do
  case "$script" in
    *.py) run=(python3 "$script") ;;
    *.mjs) run=(node "$script") ;;
    *) run=(bash "$script") ;;
  esac
  started=$SECONDS
  out="$log/$(basename "$script").log"
  if ZUVO_BENCH_SMOKE="$build" timeout 300 "${run[@]}" >"$out" 2>&1 </dev/null; then
    passed=$((passed + 1))
    echo "ok   $script ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1))
    echo "FAIL $script ($((SECONDS - started)) s):"
    tail -40 "$out" | sed 's/^/    /'
  fi
done
echo "benches: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
