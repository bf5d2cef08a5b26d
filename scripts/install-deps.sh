#!/usr/bin/env bash
# Installs every Debian package that building and testing Zuvo needs, then the npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  g++ cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libx11-xcb-dev libxtst-dev libpulse-dev libkissfft-dev libicu-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libzip-dev libpoppler-cpp-dev
  libbrotli-dev libglib2.0-dev nodejs npm
  # run: the multi-core bzip2 decoder for speech-model archives (libarchive's own is the fallback)
  lbzip2
  # the Debian package: its icons, its tools and checks, the programs it depends on
  libgdk-pixbuf2.0-bin librsvg2-common dpkg-dev lintian desktop-file-utils appstream iproute2
  xdg-utils
  # tests
  googletest libgtest-dev libgmock-dev xvfb xdotool openbox x11-utils xcompmgr
  pulseaudio pulseaudio-utils sox espeak-ng python3-onnx python3-numpy python3-gi chromium qpdf
  webkit2gtk-driver dbus dbus-x11 libglib2.0-bin procps psmisc curl openssl xclip
  libcairo2-dev zlib1g-dev bzip2 fonts-dejavu-core strace
  # the lock tests' file systems on loop images (tests/integration/harness/on_filesystem.py)
  btrfs-progs xfsprogs
  # bench smoke (bench/smoke.sh)
  bc zstd time
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes, llvm for the symbolizer
  clang-16 libfuzzer-16-dev libclang-rt-16-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from outside Debian on some machines
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${filtered[@]}"
fi

# npm ci starts node_modules afresh; skip it when it already matches the lockfile.
stamp=node_modules/.zuvo-lock-stamp
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
