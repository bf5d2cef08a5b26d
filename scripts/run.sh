#!/usr/bin/env bash
# Sets up this machine, builds Zuvo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUVO_TESTS=OFF
export GDK_BACKEND=x11
exec build/release/zuvo "$@"
