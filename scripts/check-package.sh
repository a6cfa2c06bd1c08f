#!/usr/bin/env bash
# Builds the Debian packages (tarnelix, libvelkan-dev, velkan-common) in a build folder of
# its own and checks them as Debian would: lintian finds nothing (no errors, warnings,
# informational or pedantic notes beyond those packaging/lintian-overrides explains), and
# every manual page renders without a complaint. Exit 77 (skipped) when lintian is not installed, except in CI (CI=true), where
# that is a failure (scripts/install-deps.sh --hosting installs it).
#   scripts/check-package.sh [BUILD]      default build-package; JOBS=N caps the build
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build=$(realpath -m "${1:-$top/build-package}")
status=0
for page in "$top"/docs/*.1; do
  complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || echo "man failed")
  if [ -n "$complaints" ]; then
    echo "$(basename "$page"): $complaints"
    status=1
  fi
done
[ $status -eq 0 ] && echo "every manual page renders: $(cd "$top/docs" && echo *.1)"
if ! command -v lintian >/dev/null; then
  echo "check-package.sh: lintian is not installed (scripts/install-deps.sh --hosting): the package is not checked"
  case ${CI:-} in '' | false | 0) [ $status -eq 0 ] && exit 77 ;; *) exit 1 ;; esac
  exit $status
fi
mkdir -p "$build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >"$build/cmake.log" 2>&1 ||
  { cat "$build/cmake.log"; exit 1; }
ninja -C "$build" -j "${JOBS:-$(nproc)}" >"$build/ninja.log" 2>&1 || { tail -40 "$build/ninja.log"; exit 1; }
packages="tarnelix libvelkan-dev velkan-common"
for name in $packages; do rm -f "$build/${name}"_*.deb; done
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; exit 1; }
: >"$build/lintian.txt"
for name in $packages; do
  deb=$(ls "$build/${name}"_*.deb 2>/dev/null || true)
  if [ -z "$deb" ]; then
    echo "no package $name"
    status=1
    continue
  fi
  echo "package: $deb"
  dpkg-deb -c "$deb" | awk '{print "  " $6}'
  lintian --fail-on none -I --pedantic "$deb" 2>/dev/null | grep -E '^[EWIP]: ' >>"$build/lintian.txt" || true
done
if [ -s "$build/lintian.txt" ]; then
  sed 's/^/lintian: /' "$build/lintian.txt"
  status=1
fi
[ $status -eq 0 ] && echo "lintian: no errors, no warnings, no informational or pedantic notes"
exit $status
