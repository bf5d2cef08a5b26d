#!/usr/bin/env bash
# Attachment benchmark: builds the bench program (release) and times a 5 MiB text file, the walk of a
# .docx with a 25 MiB main part, and a 100-page PDF through the worker child and in-process.
# Targets: text within 50 ms; docx within 1 s at most three times its main part in peak memory;
# the child at most 100 ms over the in-process extraction.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench small=
# A smoke run (bench/smoke.sh): the given build folder and small inputs.
[ -n "${ZUVO_BENCH_SMOKE:-}" ] && build=$ZUVO_BENCH_SMOKE small=--small
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target attachments_bench -j "${ZUVO_JOBS:-$(nproc)}" >/dev/null
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
python3 bench/make_attachments.py "$inputs" $small
bench="$build/bench/attachments_bench"
"$bench" text "$inputs/five-mib.txt"
"$bench" docx "$inputs/large.docx"
"$bench" pdf-in-process "$inputs/hundred-pages.pdf"
"$bench" pdf-child "$inputs/hundred-pages.pdf"
