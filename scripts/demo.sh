#!/usr/bin/env bash
# Installs what is missing, builds, and runs Tarnelix on the bundled sample BBS.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
ninja -C "$top/build" tarnelix records >/dev/null
demo="$top/build/demo-bbs"
rm -rf "$demo"
"$top/samples/make_sample_bbs.sh" "$top/build/records" "$demo"
cd "$demo"
PCEXPRESS="$demo" exec "$top/build/tarnelix" -N1 "$@"
