#!/usr/bin/env bash
# Builds the Debian package of Zuvo: build/package/zuvo_<version>_<arch>.deb, its path the last line printed.
#
# The release build is build/release, the same folder and options as scripts/run.sh, so that one
# release build serves starting Zuvo, the package and whatever else wants a release build in CI: in
# scripts/test.sh this script builds it before the package tests, so a later step (a release PDF worker,
# say) finds it built in build/release.
#
# CMake's install() rules are the one list of what the package holds: they fill a staging root
# (cmake --install, prefix /usr, then stripped), and Debian's own tools do the rest as a package build
# would: dpkg-shlibdeps names the packages of the libraries the program and its private libraries load,
# dpkg-gencontrol writes the control file from packaging/control with them, dpkg-deb builds the archive.
# `scripts/package.sh --build-only` makes the release build and stops there.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
out=build/package
# The machine set up as scripts/run.sh does it: the Debian packages and the npm packages.
scripts/install-deps.sh >&2
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUVO_TESTS=OFF >&2
[ "${1:-}" != --build-only ] || exit 0

# The layout Debian's tools expect: debian/control, debian/changelog, debian/<package>/ as the root.
work="$out/work"
root="$work/debian/zuvo"
rm -rf "$work"
mkdir -p "$root"
DESTDIR="$PWD/$root" cmake --install "$build" --prefix /usr >&2
# Stripped as Debian strips (the prebuilt libraries come with their symbols).
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/zuvo" "$root/usr/lib/zuvo/zuvo-summon-listener"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root"/usr/lib/zuvo/*.so
cp "$build/packaging/control" "$work/debian/control"
cp "$build/packaging/changelog" "$work/debian/changelog"

outside=$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr -printf '/%P\n')
if [ -n "$outside" ]; then
  echo "package.sh: the install rules put files outside /usr: $outside" >&2
  exit 1
fi
# Whatever the umask was: folders and programs 0755, everything else 0644.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -perm -u+x -exec chmod 0755 {} +
find "$root" -type f ! -perm -u+x -exec chmod 0644 {} +

(
  cd "$work"
  mkdir -p debian/zuvo/DEBIAN
  # The private libraries are found inside the package itself, through the program's run path. The
  # warnings about links the prebuilt libraries need not have are left out: nothing here can change them.
  dpkg-shlibdeps --warnings=1 -Tdebian/substvars debian/zuvo/usr/bin/zuvo debian/zuvo/usr/lib/zuvo/zuvo-summon-listener \
    debian/zuvo/usr/lib/zuvo/*.so >&2
  (cd debian/zuvo && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > debian/zuvo/DEBIAN/md5sums
  chmod 0644 debian/zuvo/DEBIAN/md5sums
  dpkg-gencontrol -pzuvo -Tdebian/substvars -Pdebian/zuvo
)

version=$(dpkg-parsechangelog -l "$work/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb="$out/zuvo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >&2
echo "$PWD/$deb"
