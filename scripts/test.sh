#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers and runs every test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
build="$top/build-test"
cmake -S "$top" -B "$build" -G Ninja -DVELKAN_SANITIZE=ON -DVELKAN_WERROR=ON >/dev/null
ninja -C "$build"
cd "$build"
ctest --progress --output-on-failure -j "$(nproc)" "$@"
