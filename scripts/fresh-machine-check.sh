#!/usr/bin/env bash
# Builds and installs the door on a fresh Debian machine (a debootstrap chroot), as a sysop
# would from the README: the build packages (install-deps.sh --build), a Release build that
# must be free of warnings, `cmake --install` into a prefix and a Debian package in which
# lintian, pedantic, finds nothing; then installs the packages on a second fresh machine,
# runs the door there, and builds and runs the door template from the installed kit.
# Needs root, debootstrap and about 1.5 GB in WORK. Leaves WORK behind for a look; the
# chroots' /proc is unmounted on every way out.
#   scripts/fresh-machine-check.sh [WORK]     default /tmp/tarnelix-fresh; JOBS=N caps the build
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
work=$(realpath -m "${1:-/tmp/tarnelix-fresh}")
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine-check.sh: run as root" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
mounted=()
cleanup() {
  local status=$?
  for m in ${mounted[@]+"${mounted[@]}"}; do
    mountpoint -q "$m" && umount "$m"
  done
  [ $status -eq 0 ] || echo "fresh-machine-check.sh: FAILED (status $status); what was made is in $work" >&2
}
trap cleanup EXIT
mkdir -p "$work"
# A /proc a failed earlier run left mounted would be walked into by rm -rf.
for root in "$work/build" "$work/install"; do
  mountpoint -q "$root/proc" && umount "$root/proc"
done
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
  local root=$1
  shift
  mount -t proc proc "$root/proc"
  mounted+=("$root/proc")
  chroot "$root" bash -euo pipefail -c "$*"
  umount "$root/proc"
}
echo "== a build from the README on a fresh machine"
in_chroot "$work/build" "jobs=${JOBS:-$(nproc)}"'
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  cd /root/src
  ./scripts/install-deps.sh --build >/tmp/install-deps.log 2>&1 || { tail -20 /tmp/install-deps.log; exit 1; }
  echo "build packages: $(sed -n "s/^Installing: //p" /tmp/install-deps.log)"
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >/tmp/cmake.log 2>&1 ||
    { cat /tmp/cmake.log; exit 1; }
  if grep -iE "warning" /tmp/cmake.log; then echo "cmake warns"; exit 1; fi
  ninja -C build-release -j "$jobs" >/tmp/ninja.log 2>&1 || { tail -40 /tmp/ninja.log; exit 1; }
  if grep -E "warning|error:" /tmp/ninja.log; then echo "the build is not clean"; exit 1; fi
  echo "$(g++ --version | head -1): a Release build without a warning"
  cmake --install build-release --prefix /opt/tarnelix >/dev/null
  VPC_CONSOLE=headless /opt/tarnelix/bin/tarnelix -? | grep -q "Valid command line switches"
  (cd build-release && cpack -G DEB >/tmp/cpack.log 2>&1) || { cat /tmp/cpack.log; exit 1; }
  echo "built, installed into /opt/tarnelix, packaged: $(cd build-release && echo *.deb)"'
cp "$work"/build/root/src/build-release/*.deb "$work/install/root/"
echo "== the package on a second fresh machine"
in_chroot "$work/install" '
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq /root/*.deb >/tmp/apt.log 2>&1 || { tail -20 /tmp/apt.log; exit 1; }
  echo "Depends: $(dpkg-query -W -f="\${Depends}" tarnelix)"
  cd /tmp && VPC_CONSOLE=headless tarnelix -? | grep -q "Valid command line switches"
  apt-get install -y -qq --no-install-recommends man-db lintian >/tmp/apt.log 2>&1 || { tail -20 /tmp/apt.log; exit 1; }
  MANPAGER=cat man bbsbridge | grep -q "run a PC-Express door under a BBS"
  echo "the package installs; tarnelix -? runs from $(command -v tarnelix) and man bbsbridge shows its page"
  lintian --fail-on none -I --pedantic --show-overrides /root/*.deb >/tmp/lintian.txt 2>/dev/null || true
  if grep -E "^[EWIP]: " /tmp/lintian.txt; then echo "lintian finds the lines above"; exit 1; fi
  echo "lintian -I --pedantic on every package: nothing ($(grep -c "^O: " /tmp/lintian.txt || true) notes overridden with their reasons)"
  start=$(date +%s%N)
  cp -r /usr/share/velkan/door-template /root/my_door && cd /root/my_door
  { cmake -S . -B build && cmake --build build; } >/tmp/door.log 2>&1 || { cat /tmp/door.log; exit 1; }
  g++ -std=c++20 main.cpp $(pkg-config --cflags --libs velkan) -o my_door_pc >>/tmp/door.log 2>&1 ||
    { cat /tmp/door.log; exit 1; }
  sh /usr/share/tarnelix/samples/make_sample_bbs.sh "$(command -v records)" /tmp/bbs >/dev/null
  cd /tmp/bbs
  for door in /root/my_door/build/my_door /root/my_door/my_door_pc; do
    { sleep 1; for key in H i ! "$(printf "\r")"; do printf "%s" "$key"; sleep 0.2; done; sleep 1; printf x; sleep 2; } |
      PCEXPRESS=/tmp/bbs VPC_CONSOLE=headless VPC_MONITOR=off VPC_SCREEN_DUMP=/tmp/screen "$door" -N1 >/tmp/out
    grep -q "You said: Hi!" /tmp/screen || { cat /tmp/screen; exit 1; }
  done
  echo "the door template built with CMake and pkg-config and run, $(( ($(date +%s%N) - start) / 1000000 )) ms from the copy"'
echo "fresh-machine-check.sh: passed"
