#!/usr/bin/env bash
# Installs what is missing, builds, and runs Tarnelix on the bundled sample BBS.
#   demo.sh [SWITCHES...]    a local logon in this terminal
#   demo.sh --remote [PORT] [--utf8|--cp437]
#                            the sample BBS on a TCP port (2323): call it with telnet;
#                            each caller's terminal is asked whether it shows UTF-8 or
#                            CP437, unless --utf8 or --cp437 says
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
  if [ "${#remote}" -gt 5 ] || [ "$remote" -lt 1 ] || [ "$remote" -gt 65535 ]; then
    echo "demo.sh: --remote takes a port from 1 to 65535, not '$remote'" >&2
    exit 2
  fi
  for a in "$@"; do
    case $a in
      --utf8 | --cp437) charset=${a#--} ;;
      *) echo "demo.sh: --remote takes a port, --utf8 or --cp437, not '$a'" >&2; exit 2 ;;
    esac
  done
  charset=${charset:-auto}
fi
"$top/scripts/install-deps.sh"
# A busy port is said before the build, in one line.
if [ -n "$remote" ] && ! python3 - "$remote" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError as e:
    sys.exit("demo.sh: port %s is busy (%s): is a BBS or another demo already there? "
             "Give another: demo.sh --remote PORT" % (sys.argv[1], e.strerror))
PY
then
  exit 1
fi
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
case $charset in
  auto) echo "Each caller's terminal is asked whether it shows UTF-8 or CP437 ($demo/node.log says)." ;;
  utf8) echo "Callers' terminals are taken to speak UTF-8 (--cp437 for one that shows CP437)." ;;
  *) echo "Callers get the door's CP437 bytes as they are (--utf8 for a UTF-8 terminal)." ;;
esac
echo "Each caller gets the door through bbsbridge; this terminal shows the sysop's screen."
echo "Between calls Ctrl+C here ends the BBS; during a call this terminal is the door's own"
echo "console, whose keys go to the door (Alt+H hangs up the caller)."
export VPC_LOG=${VPC_LOG:-$demo/node.log}
exec python3 "$top/samples/hosting/test_bbs.py" --port "$remote" --charset "$charset" --bridge "$top/build/bbsbridge" \
  --config "$demo/EXPRESS.CF1" --door-dir "$demo" --drop-dir "$demo/nodes" -- "$top/build/tarnelix"
