#!/usr/bin/env bash
# Builds and installs the door on a fresh Debian machine (a debootstrap chroot), as a sysop
# would: a Release build without the test packages, `cmake --install` into a prefix and a
# Debian package; then installs that package on a second fresh machine and runs the door.
# Needs root, debootstrap and about 1 GB in WORK. Leaves WORK behind for a look.
#   scripts/fresh-machine-check.sh [WORK]     default /tmp/tarnelix-fresh; JOBS=N caps the build
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
work=${1:-/tmp/tarnelix-fresh}
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine-check.sh: run as root" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
mkdir -p "$work"
base="$work/base"
if [ ! -d "$base/usr" ]; then
  debootstrap --variant=minbase bookworm "$base" http://deb.debian.org/debian >"$work/debootstrap.log"
  cp /etc/resolv.conf "$base/etc/"
fi
rm -rf "$work/build" "$work/install"
cp -a "$base" "$work/build"
cp -a "$base" "$work/install"
git clone -q "$top" "$work/build/root/src"
in_chroot() {
  local root=$1; shift
  mount -t proc proc "$root/proc"
  trap 'umount "$root/proc"' RETURN
  chroot "$root" bash -euo pipefail -c "$*"
}
in_chroot "$work/build" "jobs=${JOBS:-$(nproc)}"'
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends g++ cmake ninja-build pkg-config libncurses-dev file dpkg-dev >/dev/null
  cd /root/src
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  ninja -C build-release -j "$jobs" >/tmp/ninja.log 2>&1
  if grep -E "warning|error:" /tmp/ninja.log; then echo "the build is not clean"; exit 1; fi
  cmake --install build-release --prefix /opt/tarnelix >/dev/null
  VPC_CONSOLE=headless /opt/tarnelix/bin/tarnelix -? | grep -q "Valid command line switches"
  (cd build-release && cpack -G DEB >/dev/null)
  echo "built, installed into /opt/tarnelix, packaged"'
cp "$work"/build/root/src/build-release/tarnelix_*.deb "$work/install/root/"
in_chroot "$work/install" '
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq /root/tarnelix_*.deb >/dev/null 2>&1
  cd /tmp && VPC_CONSOLE=headless tarnelix -? | grep -q "Valid command line switches"
  apt-get install -y -qq --no-install-recommends man-db >/dev/null 2>&1
  MANPAGER=cat man bbsbridge | grep -q "run a PC-Express door under a BBS"
  echo "the package installs on a fresh machine; tarnelix -? runs from $(command -v tarnelix) and man bbsbridge shows its page"'
