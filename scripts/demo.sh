#!/usr/bin/env bash
# Installs what is missing, builds, and runs Tarnelix on the bundled sample BBS.
#   demo.sh [SWITCHES...]    a local logon in this terminal
#   demo.sh --remote [PORT]  the sample BBS on a TCP port (2323): call it with telnet
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
remote=""
if [ "${1:-}" = "--remote" ]; then
  remote=${2:-2323}
  case $remote in
    '' | *[!0-9]*) echo "demo.sh: --remote takes a port number, not '$remote'" >&2; exit 2 ;;
  esac
fi
"$top/scripts/install-deps.sh"
echo "Configuring the build in build/..."
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
echo "Building the door and its tools (a minute or two the first time)..."
ninja -C "$top/build" tarnelix records bbsbridge
demo="$top/build/demo-bbs"
rm -rf "$demo"
"$top/samples/make_sample_bbs.sh" "$top/build/records" "$demo"
cd "$demo"
if [ -z "$remote" ]; then
  PCEXPRESS="$demo" exec "$top/build/tarnelix" -N1 "$@"
fi
echo
echo "The sample BBS answers on port $remote. From another terminal:"
echo
echo "    telnet localhost $remote"
echo
echo "Each caller gets the door through bbsbridge; this terminal shows the sysop's screen."
echo "Ctrl+C here ends the BBS."
exec python3 "$top/samples/hosting/test_bbs.py" --port "$remote" --bridge "$top/build/bbsbridge" \
  --config "$demo/EXPRESS.CF1" --door-dir "$demo" --drop-dir "$demo/nodes" -- "$top/build/tarnelix"
