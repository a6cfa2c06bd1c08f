#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need.
#   install-deps.sh --build    only what a build for use at a BBS and its Debian package need
#                              (GCC, CMake, Ninja, the libraries, the font of velkan web, cpack's
#                              dpkg-dev and file): the README's "Building and installing"
#   install-deps.sh            all that and what the tests need: GTest, libvterm, tmux, Python
#                              (the sample test BBS), telnet (the remote demo), the shells the
#                              sysop's Jump-to-DOS is tried with (zsh, mksh, busybox), Chromium
#                              and curl (the browser tests of velkan web)
#   install-deps.sh --clang    also clang and libFuzzer (the second compiler and the fuzzers)
#   install-deps.sh --hosting  also what the package and hosting checks use: lintian,
#                              man, systemd-socket-activate, openbsd-inetd
#   The options go together: install-deps.sh --clang --hosting.
set -euo pipefail
build=(g++ cmake ninja-build pkg-config libncurses-dev libboost-dev libssl-dev fonts-dejavu-core dpkg-dev file)
tests=(libgtest-dev libgmock-dev libvterm-dev tmux clang-format python3 telnet netcat-openbsd socat zsh mksh busybox
  nlohmann-json3-dev chromium curl openssl)
extra=()
only_build=false
for option in "$@"; do
  case $option in
    --build) only_build=true ;;
    # clang-16 brings no sanitizer run-time of its own: libclang-rt-16-dev has it.
    --clang) extra+=(clang-16 libclang-rt-16-dev libfuzzer-16-dev) ;;
    # lintian checks the package, man renders the pages; systemd brings
    # systemd-socket-activate, openbsd-inetd the inetd the hosting samples are run under.
    --hosting) extra+=(lintian man-db systemd openbsd-inetd) ;;
    *)
      echo "install-deps.sh: unknown option '$option' (valid: --build, --clang, --hosting)" >&2
      exit 2
      ;;
  esac
done
packages=("${build[@]}")
$only_build || packages+=("${tests[@]}")
packages+=(${extra[@]+"${extra[@]}"})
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
