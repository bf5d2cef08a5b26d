#!/usr/bin/env bash
# Download and unpacking benchmark (release build): 1 GiB over loopback HTTPS from the stand-in against
# `curl -o` (target: at least 0.8x curl's rate) and against `curl -o` with a `sync` of the file (the
# downloader flushes the file to the device before it verifies it; curl does not); peak memory for
# 100 MiB and 1 GiB (target: the same);
# a resume of a 1 GiB partial file (target: reads at most 1.05x its size); unpacking .tar.bz2 of 100 MiB,
# 256 MiB and 1 GiB against `tar -xjf` (target: at most 0.5x its time at 256 MiB, peak memory with the
# decoder process under 64 MiB, peak growth under 16 MiB from 100 MiB to 1 GiB);
# the same for the model server's 1 GiB .tar.zst against `tar --zstd -xf`.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench mib=$((1024 * 1024))
# A smoke run (bench/smoke.sh): the given build, every size a thousandth (a "MiB" of 1 KiB).
if [ -n "${ZUVO_BENCH_SMOKE:-}" ]; then build=$ZUVO_BENCH_SMOKE mib=1024; else
  scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DZUVO_TESTS=OFF >/dev/null; fi
cmake --build "$build" --target download_bench >/dev/null
bench="$build/bench/download_bench"
work=$(mktemp -d "${TMPDIR:-/tmp}/zuvo-dl-bench-XXXXXX")
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

tests/fakes/make_test_certs.sh "$work/certs"
cat > "$work/script.json" <<JSON
{"/100m": {"generate": {"size": $((100 * mib)), "seed": 1}},
 "/1g": {"generate": {"size": $((1024 * mib)), "seed": 2}}}
JSON
node tests/fakes/download_server.js --script "$work/script.json" --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --ready "$work/ready" >/dev/null &
server_pid=$!
for _ in $(seq 200); do [ -f "$work/ready" ] && break; sleep 0.05; done
base=$(awk '{print $2}' "$work/ready")
field() { sed -n "s/.*$1 \([0-9.]*\).*/\1/p"; }

echo "== download over loopback HTTPS"
for size in 100m 1g; do
  out=$("$bench" download "$base/$size" "$work/$size.bin" "$work/certs/ca.pem")
  t=$(echo "$out" | field seconds)
  start=$(/usr/bin/time -f '%e %M' curl -sS --cacert "$work/certs/ca.pem" -o "$work/$size.curl" "$base/$size" 2>&1 | tail -1)
  ct=${start% *}
  cmp "$work/$size.bin" "$work/$size.curl"
  rm -f "$work/$size.curl"
  st=$( { /usr/bin/time -f '%e' sh -c "curl -sS --cacert '$work/certs/ca.pem' -o '$work/$size.curl' '$base/$size' && sync '$work/$size.curl'"; } 2>&1 | tail -1)
  rm -f "$work/$size.curl"
  echo "$size: zuvo ${t}s peak $(echo "$out" | field peak_rss_kib) KiB; curl ${ct}s peak ${start#* } KiB; rate vs curl $(echo "scale=2; $ct / $t" | bc)x;" \
    "curl and sync ${st}s, rate vs that $(echo "scale=2; $st / $t" | bc)x"
done

echo "== resume of a 1 GiB partial file"
head -c $((1024 * mib - 65536)) "$work/1g.bin" > "$work/1g.resume.bin.part"
out=$("$bench" download "$base/1g" "$work/1g.resume.bin" "$work/certs/ca.pem")
read_b=$(echo "$out" | field file_read_bytes)
echo "read $read_b bytes for a $((1024 * mib - 65536))-byte partial file: $(echo "scale=3; $read_b / (1024 * $mib - 65536)" | bc)x"
cmp "$work/1g.bin" "$work/1g.resume.bin"
rm -f "$work/1g.resume.bin" "$work/100m.bin"

echo "== unpacking .tar.bz2 (compressing the samples takes a while)"
for size in 100m 256m 1g; do
  mkdir -p "$work/src-$size"
  case $size in
    100m) head -c $((100 * mib)) "$work/1g.bin" > "$work/src-$size/data.bin" ;;
    256m) head -c $((256 * mib)) "$work/1g.bin" > "$work/src-$size/data.bin" ;;
    *) mv "$work/1g.bin" "$work/src-$size/data.bin" ;;
  esac
  tar -cf - -C "$work/src-$size" data.bin | lbzip2 -9 > "$work/$size.tar.bz2"
  rm -rf "$work/src-$size"
  sync
  out=$("$bench" unpack "$work/$size.tar.bz2" "$work/out-$size")
  rm -rf "$work/out-$size"
  mkdir -p "$work/tar-$size"
  tt=$( { /usr/bin/time -f '%e' tar -xjf "$work/$size.tar.bz2" -C "$work/tar-$size"; } 2>&1 | tail -1)
  rm -rf "$work/tar-$size" "$work/$size.tar.bz2"
  t=$(echo "$out" | field seconds)
  echo "$size: zuvo ${t}s (tar ${tt}s, $(echo "scale=2; $t / $tt" | bc)x) peak $(echo "$out" | field peak_rss_kib) KiB, decoder $(echo "$out" | field decoder_peak_kib) KiB"
done

echo "== unpacking the model server's .tar.zst"
for size in 100m 1g; do
  n=100; [ "$size" = 1g ] && n=1024
  # Half noise, half zeros in 32 MiB files: zstd has real work, as with the release's libraries.
  mkdir -p "$work/src-$size/bin" "$work/src-$size/lib/ollama"
  printf '#!/bin/sh\n' > "$work/src-$size/bin/ollama"
  chmod 755 "$work/src-$size/bin/ollama"
  for i in $(seq 1 $((n / 32))); do
    { head -c $((16 * mib)) /dev/urandom; head -c $((16 * mib)) /dev/zero; } > "$work/src-$size/lib/ollama/part$i.so"
  done
  tar -cf - -C "$work/src-$size" . | zstd -q -3 -T0 -o "$work/$size.tar.zst"
  rm -rf "$work/src-$size"
  sync
  out=$("$bench" unpack-server "$work/$size.tar.zst" "$work/out-$size")
  rm -rf "$work/out-$size"
  mkdir -p "$work/tar-$size"
  tt=$( { /usr/bin/time -f '%e' tar --zstd -xf "$work/$size.tar.zst" -C "$work/tar-$size"; } 2>&1 | tail -1)
  rm -rf "$work/tar-$size" "$work/$size.tar.zst"
  t=$(echo "$out" | field seconds)
  echo "$size: zuvo ${t}s (tar ${tt}s, $(echo "scale=2; $t / $tt" | bc)x) peak $(echo "$out" | field peak_rss_kib) KiB"
done
