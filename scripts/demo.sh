#!/usr/bin/env bash
# Installs what is missing, builds, and runs Tarnelix on the bundled sample BBS.
#   demo.sh [SWITCHES...]    a local logon in this terminal
#   demo.sh --remote [PORT] [--utf8|--cp437]
#                            the sample BBS on a TCP port (2323): call it with telnet;
#                            the callers get UTF-8 when this terminal's locale is UTF-8
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
remote=""
charset=""
if [ "${1:-}" = "--remote" ]; then
  shift
  remote=2323
  case ${1:-} in
    [0-9]*) remote=$1; shift ;;
  esac
  case $remote in
    *[!0-9]*) echo "demo.sh: --remote takes a port number, not '$remote'" >&2; exit 2 ;;
  esac
  for a in "$@"; do
    case $a in
      --utf8 | --cp437) charset=${a#--} ;;
      *) echo "demo.sh: --remote takes a port, --utf8 or --cp437, not '$a'" >&2; exit 2 ;;
    esac
  done
  # The caller's telnet runs in a terminal on this machine: most likely one with this
  # terminal's character set, and today that is UTF-8, where CP437 boxes arrive garbled.
  if [ -z "$charset" ]; then
    case $(locale charmap 2>/dev/null) in
      UTF-8 | utf8) charset=utf8 ;;
      *) charset=cp437 ;;
    esac
  fi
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
if [ "$charset" = utf8 ]; then
  echo "Callers' terminals are taken to speak UTF-8 (--cp437 for one that shows CP437)."
else
  echo "Callers get the door's CP437 bytes as they are (--utf8 for a UTF-8 terminal)."
fi
echo "Each caller gets the door through bbsbridge; this terminal shows the sysop's screen."
echo "Ctrl+C here ends the BBS."
utf8=()
if [ "$charset" = utf8 ]; then utf8=(--utf8); fi
exec python3 "$top/samples/hosting/test_bbs.py" --port "$remote" "${utf8[@]}" --bridge "$top/build/bbsbridge" \
  --config "$demo/EXPRESS.CF1" --door-dir "$demo" --drop-dir "$demo/nodes" -- "$top/build/tarnelix"
