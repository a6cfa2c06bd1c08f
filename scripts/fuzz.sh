#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a while.
#   scripts/fuzz.sh [SECONDS [TARGET...]]     default: 60 seconds, every target
# An input that runs longer than FUZZ_TIMEOUT seconds (default 10) counts as a hang.
# Each target starts from its seed corpus in tests/fuzz/corpus/TARGET; what it learns is
# kept in build-fuzz/corpus/TARGET, and a crashing input lands in build-fuzz/crashes/.
# Copy a crash's input into the seed corpus once it is fixed, so the test run replays it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh" --clang
seconds=${1:-60}
timeout=${FUZZ_TIMEOUT:-10}
shift || true
build="$top/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$top" -B "$build" -G Ninja -DVELKAN_SANITIZE=ON \
  -DVELKAN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$top"/tests/fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi
ninja -C "$build" "${targets[@]/#/fuzz_}"
mkdir -p "$build/crashes"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  echo "== $t: $seconds s"
  if ! "$build/fuzz_$t" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$t-" "$build/corpus/$t" "$top/tests/fuzz/corpus/$t" \
      2>"$build/fuzz_$t.log"; then
    status=1
    echo "   found a fault: see $build/fuzz_$t.log and $build/crashes/"
  fi
  grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb' \
    "$build/fuzz_$t.log" | sed 's/^/   /'
done
exit $status
