#!/usr/bin/env bash
# Runs a command (as root) on a system of its own: in private mount and network namespaces where /usr,
# /etc and /var are overlays on a private tmpfs. Packages installed, upgraded and purged there are real
# (apt-get, dpkg and their triggers run as usual), but nothing outside sees them, and they are gone
# when the command ends; its X servers and loopback ports are private too.
# Usage: tests/integration/package/isolated_root.sh <command> [arguments...]
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  layers=$(mktemp -d /tmp/zuvo-root-XXXXXX)
  status=0
  unshare --mount --net --propagation private "$0" --inside "$layers" "$@" || status=$?
  rmdir "$layers"
  exit $status
fi

layers="$2"
shift 2
mount -t tmpfs zuvo-root "$layers"
for dir in usr etc var; do
  mkdir "$layers/$dir" "$layers/$dir.work"
  mount -t overlay "zuvo-$dir" -o "lowerdir=/$dir,upperdir=$layers/$dir,workdir=$layers/$dir.work" "/$dir"
done
ip link set lo up
exec "$@"
