#!/usr/bin/env bash
# The same build and tests as scripts/test.sh, with clang instead of GCC.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh" --clang
build="$top/build-clang"
CC=clang-16 CXX=clang++-16 cmake -S "$top" -B "$build" -G Ninja -DVELKAN_SANITIZE=ON \
  -DVELKAN_WERROR=ON >/dev/null
ninja -C "$build"
cd "$build"
status=0
ctest --progress --output-on-failure -j "$(nproc)" "$@" 2>&1 | tee "$build/ctest.out" || status=$?
"$top/scripts/skipped-tests.sh" "$build" "$build/ctest.out"
exit $status
