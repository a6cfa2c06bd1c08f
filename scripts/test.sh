#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers and runs every test;
# then says how many tests were skipped and why (a program that is not installed: in CI,
# CI=true, such a test fails instead).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
build="$top/build-test"
cmake -S "$top" -B "$build" -G Ninja -DVELKAN_SANITIZE=ON -DVELKAN_WERROR=ON >/dev/null
ninja -C "$build"
cd "$build"
status=0
ctest --progress --output-on-failure -j "$(nproc)" "$@" 2>&1 | tee "$build/ctest.out" || status=$?
"$top/scripts/skipped-tests.sh" "$build" "$build/ctest.out"
exit $status
