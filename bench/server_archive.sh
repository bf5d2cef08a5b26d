#!/usr/bin/env bash
# The installer's .tar.zst unpacking against `tar --zstd -xf`, at 100 MiB and 1 GiB of content.
# Usage: bench/server_archive.sh [BUILD_DIR]   (a build without sanitizers measures what ships)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/bench}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVO_TESTS=OFF >/dev/null
cmake --build "$build" --target server_archive_bench -j 6 >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for mib in 100 1024; do
  # Half noise, half runs of zeros: zstd has real work, as with the release's libraries.
  mkdir -p "$work/src/bin" "$work/src/lib/ollama"
  printf '#!/bin/sh\n' > "$work/src/bin/ollama"; chmod 755 "$work/src/bin/ollama"
  parts=$((mib / 32))
  for i in $(seq 1 "$parts"); do
    { head -c $((16 << 20)) /dev/urandom; head -c $((16 << 20)) /dev/zero; } > "$work/src/lib/ollama/part$i.so"
  done
  tar -C "$work/src" -cf - . | zstd -q -3 -T0 -o "$work/a.tar.zst"
  rm -rf "$work/src"
  sync
  mkdir "$work/tar"
  t0=$(date +%s.%N); tar --zstd -xf "$work/a.tar.zst" -C "$work/tar"; t1=$(date +%s.%N)
  rm -rf "$work/tar"
  mkdir "$work/ours"
  ours=$("$build/bench/server_archive_bench" "$work/a.tar.zst" "$work/ours")
  rm -rf "$work/ours" "$work/a.tar.zst"
  tar_s=$(echo "$t1 - $t0" | bc -l)
  ours_s=$(echo "$ours" | awk '{print $2}')
  printf '%5d MiB  tar %.3f s  ours %.3f s  ratio %.2f  peak RSS %s KiB\n' "$mib" "$tar_s" "$ours_s" \
    "$(echo "$ours_s / $tar_s" | bc -l)" "$(echo "$ours" | awk '{print $4}')"
done
