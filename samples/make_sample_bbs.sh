#!/bin/sh
# Builds a BBS folder for a demo run of the door on node 1 (samples/bbs/ unless another
# folder is given) from the forms in samples/bbs-src/ with the records tool, and the
# BBS's display screens from samples/display/.
#   samples/make_sample_bbs.sh [PATH-TO-RECORDS-TOOL [FOLDER]]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

tool=${1:-}
if [ -z "$tool" ]; then
  for candidate in "$top"/build/records "$top"/build-*/records; do
    if [ -x "$candidate" ]; then
      tool=$candidate
      break
    fi
  done
fi
if [ -z "$tool" ]; then
  tool=$(command -v records || true)  # an installed door
fi
if [ -z "$tool" ] || [ ! -x "$tool" ]; then
  echo "make_sample_bbs.sh: no records tool found; build it (ninja -C build records)" >&2
  echo "or give its path: $0 PATH-TO-RECORDS [FOLDER]" >&2
  exit 1
fi

src=$here/bbs-src
out=${2:-$here/bbs}
mkdir -p "$out"
"$tool" create "$out/PCEDOOR.DA1" --type dropfile "$src/pcedoor.txt"
"$tool" create "$out/EXPRESS.CF1" --type config "$src/express.txt"
"$tool" create "$out/CONFER.CFG" --type conference "$src/confer.txt"
"$tool" create "$out/BBS.DAT" --type stats "$src/bbs_dat.txt"
# The BBS's own screens: the chat's start and end and the lock-out, each in ANSI and plain.
cp "$here"/display/*.ANS "$here"/display/*.ASC "$out"/
echo "sample BBS in $out: PCEDOOR.DA1 EXPRESS.CF1 CONFER.CFG BBS.DAT, CHATSTART CHATEND LOCKOUT (.ANS .ASC)"
