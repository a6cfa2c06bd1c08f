#!/usr/bin/env bash
# Says how many tests a ctest run skipped, each with its reason (the line after gtest's
# "Skipped", or a script's own words). CTEST_OUTPUT is what ctest printed; the reasons come
# from the run's log in BUILD.
#   scripts/skipped-tests.sh BUILD CTEST_OUTPUT
set -euo pipefail
log="${1:?usage: skipped-tests.sh BUILD CTEST_OUTPUT}/Testing/Temporary/LastTest.log"
output=${2:?usage: skipped-tests.sh BUILD CTEST_OUTPUT}
mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$output")
if [ ${#skipped[@]} -eq 0 ]; then
  echo "skipped: none"
  exit 0
fi
echo "skipped: ${#skipped[@]} (one that lacks a program fails instead in CI: scripts/install-deps.sh --hosting installs them)"
for name in "${skipped[@]}"; do
  reason=$(awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { here = ($3 == name); next }
    !here { next }
    after { print; exit }
    / Skipped$/ { after = 1; next }
    /^check-package.sh: / { print substr($0, 19); exit }' "$log")
  echo "  $name: ${reason:-(no reason given)}"
done
