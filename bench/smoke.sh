#!/usr/bin/env bash
# Runs every benchmark script of this folder once, small, so a bench that no longer runs fails the
# test run. Each script reads ZUVO_BENCH_SMOKE: when it is set it names a configured build folder
# whose programs the script uses (it builds the targets it needs there, never a folder of its own),
# and the script makes one short run at small sizes. Figures are printed but no target is judged.
#   bench/smoke.sh [build folder, default build/test] [script...]
# A bench binds 127.0.0.1:11434 and starts Xvfb: on a shared machine run this inside `unshare -n`.
set -uo pipefail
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
