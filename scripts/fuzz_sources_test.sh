#!/usr/bin/env bash
# scripts/fuzz_sources.sh against a scratch folder of compiled sources: a target however its
# declaration is written (over two lines, in an extern "C" block) is a target source, so one left out
# of the build list fails the check, and so does a source without an object.
# Run as: scripts/fuzz_sources_test.sh <C++ compiler> <scratch folder>
set -euo pipefail
cxx="$1"
work="$2"
check="$(dirname "$0")/fuzz_sources.sh"
rm -rf "$work"
mkdir -p "$work/fuzz" "$work/objects"

cat >"$work/fuzz/one_line.cpp" <<'CODE'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
CODE
cat >"$work/fuzz/two_lines.cpp" <<'CODE'
#include <cstddef>
#include <cstdint>
extern "C"
int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
CODE
cat >"$work/fuzz/block.cpp" <<'CODE'
#include <cstddef>
#include <cstdint>
extern "C" {
int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
}
int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
CODE
cat >"$work/fuzz/helper.cpp" <<'CODE'
// Names the entry point without defining it.
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t);
int call_it() { return LLVMFuzzerTestOneInput(nullptr, 0); }
CODE
: >"$work/objects.txt"
for source in one_line two_lines block helper; do
  "$cxx" -std=c++20 -c "$work/fuzz/$source.cpp" -o "$work/objects/$source.o"
  echo "$source $work/objects/$source.o" >>"$work/objects.txt"
done

failures=0
# expect <case> <pass|fail> <text the check prints, or ""> <listed target>...
expect() {
  local name="$1" want="$2" said="$3" rc=0 out
  shift 3
  printf '%s -\n' "$@" >"$work/targets.txt"
  out="$("$check" "$work/targets.txt" "$work/objects.txt" "$work/fuzz" 2>&1)" || rc=$?
  if { [ "$want" = pass ] && [ "$rc" -ne 0 ]; } || { [ "$want" = fail ] && [ "$rc" -eq 0 ]; }; then
    echo "$name: expected the check to $want, it exited with $rc: $out"
    failures=$((failures + 1))
  elif [ -n "$said" ] && ! grep -qF -- "$said" <<<"$out"; then
    echo "$name: expected '$said' in: $out"
    failures=$((failures + 1))
  fi
}

expect "every target listed" pass "" one_line two_lines block
expect "a two-line declaration left out" fail "source, not built: two_lines" one_line block
expect "a target in an extern block left out" fail "source, not built: block" one_line two_lines
expect "a source without the entry point listed" fail "built, no source: helper" one_line two_lines block helper
expect "nothing listed" fail "no fuzz targets are listed"
grep -v '^helper ' "$work/objects.txt" >"$work/objects.kept" && mv "$work/objects.kept" "$work/objects.txt"
expect "a source without an object" fail "source, no object: helper" one_line two_lines block

rm -rf "$work"
[ "$failures" -eq 0 ] && echo "the fuzz source check tells the target sources by their objects"
[ "$failures" -eq 0 ]
