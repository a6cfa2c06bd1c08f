#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need.
#   install-deps.sh            GCC, the libraries, tmux, Python (the sample test BBS), telnet (the remote demo),
#                              the shells the sysop's Jump-to-DOS is tried with (zsh, mksh, busybox),
#                              Chromium and curl (the browser tests of velkan web)
#   install-deps.sh --clang    also clang and libFuzzer (the second compiler and the fuzzers)
#   install-deps.sh --hosting  also what the package and hosting checks use: lintian, the
#                              packaging tools, man, systemd-socket-activate, openbsd-inetd
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libncurses-dev libgtest-dev libgmock-dev libvterm-dev tmux clang-format python3 telnet zsh mksh busybox
  libboost-dev libssl-dev nlohmann-json3-dev fonts-dejavu-core chromium curl openssl)
# clang-16 brings no sanitizer run-time of its own: libclang-rt-16-dev has it.
if [ "${1:-}" = "--clang" ]; then packages+=(clang-16 libclang-rt-16-dev libfuzzer-16-dev); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
