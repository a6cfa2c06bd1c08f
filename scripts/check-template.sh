#!/usr/bin/env bash
# The kit as a door author gets it: the kit alone built (no door, tools or tests), installed
# into a DESTDIR and into a prefix; the door template copied out of the prefix and built
# there unchanged, with CMake and with pkg-config, and beside the kit's tree taken in with
# add_subdirectory; each door run on a sample board, by a caller on loopback who types the
# line ahead in one burst, and as a local logon.
#   scripts/check-template.sh RECORDS-TOOL [WORK]     default WORK build-template; JOBS=N
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
records=$(realpath "$1")
work=$(realpath -m "${2:-$top/build-template}")
kit=$work/kit
fail() {
  echo "check-template.sh: $*" >&2
  exit 1
}
# Until the file holds the text, for at most $3 seconds (default 20).
wait_for() {
  local file=$1 text=$2 tries=$((${3:-20} * 20))
  while ! grep -qaF -- "$text" "$file" 2>/dev/null; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.05
  done
}

mkdir -p "$work"
cmake -S "$top" -B "$kit" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKAN_KIT_ONLY=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
ninja -C "$kit" -j "${JOBS:-$(nproc)}" >"$work/ninja.log" 2>&1 || { tail -40 "$work/ninja.log"; exit 1; }

# Where a package puts it all: DESTDIR with the prefix /usr.
dest=$work/destdir
rm -rf "$dest"
DESTDIR=$dest cmake --install "$kit" >"$work/install.log"
multiarch=$(basename "$(dirname "$(ls "$dest"/usr/lib/*/libvelkan.a)")")
for f in include/velkan/velkan.h include/velkan/internal/kit/kit_startup.h \
  "lib/$multiarch/libvelkan.a" "lib/$multiarch/libvelkan_host.a" "lib/$multiarch/libvelkan_rt.a" \
  "lib/$multiarch/libvelkan_pc.a" "lib/$multiarch/cmake/Velkan/VelkanConfig.cmake" \
  "lib/$multiarch/pkgconfig/velkan.pc" share/velkan/COMMAND.COM \
  share/velkan/door-template/CMakeLists.txt share/velkan/door-template/main.cpp \
  share/velkan/door-template/README.md; do
  [ -f "$dest/usr/$f" ] || fail "the install has no /usr/$f"
done
grep -qx 'prefix=/usr' "$dest/usr/lib/$multiarch/pkgconfig/velkan.pc" || fail "velkan.pc names another prefix"
echo "installed under DESTDIR: headers, libraries ($multiarch), CMake package, velkan.pc, COMMAND.COM, template"

# A prefix of the author's own, which find_package and pkg-config are pointed at.
prefix=$work/prefix
rm -rf "$prefix" "$work/cmake-door" "$work/pc-door" "$work/sub-door"
cmake --install "$kit" --prefix "$prefix" >"$work/install.log"
# Each public header on its own, its includes found in the installed kit alone.
count=0
for header in "$prefix"/include/velkan/*.h; do
  name=velkan/$(basename "$header")
  printf '#include <%s>\n' "$name" |
    g++ -std=c++20 -fsyntax-only -x c++ - $(PKG_CONFIG_PATH="$prefix/lib/$multiarch/pkgconfig" \
      pkg-config --cflags velkan) 2>"$work/header.log" ||
    { cat "$work/header.log"; fail "$name does not compile on its own from the installed kit"; }
  count=$((count + 1))
done
echo "each of the $count public headers compiles on its own from the installed kit"
cp -r "$prefix/share/velkan/door-template" "$work/cmake-door"
cp -r "$prefix/share/velkan/door-template" "$work/pc-door"
(cd "$work/cmake-door" &&
  cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/door-cmake.log" 2>&1 &&
  cmake --build build >>"$work/door-cmake.log" 2>&1) || { cat "$work/door-cmake.log"; fail "the CMake build failed"; }
(cd "$work/pc-door" && export PKG_CONFIG_PATH="$prefix/lib/$multiarch/pkgconfig" &&
  g++ -std=c++20 main.cpp $(pkg-config --cflags --libs velkan) >"$work/door-pc.log" 2>&1) ||
  { cat "$work/door-pc.log"; fail "the pkg-config build failed"; }
# And the kit's source tree inside another project, as add_subdirectory takes it.
mkdir -p "$work/sub-door"
cp "$prefix/share/velkan/door-template/main.cpp" "$work/sub-door/"
cat >"$work/sub-door/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(board_doors CXX)
add_subdirectory("$top" velkan)
add_executable(my_door main.cpp)
target_link_libraries(my_door PRIVATE Velkan::velkan)
CMAKE
(cd "$work/sub-door" && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/door-sub.log" 2>&1 &&
  ninja -C build -j "${JOBS:-$(nproc)}" my_door >>"$work/door-sub.log" 2>&1) ||
  { tail -40 "$work/door-sub.log"; fail "the build with add_subdirectory failed"; }
echo "the template built out of the tree with CMake and with pkg-config, and with the kit's tree added"

# The door on a fresh sample board; $1 the program, $2 remote or local.
run_door() {
  local program=$1 how=$2 board
  board=$(mktemp -d "$work/board-XXXXXX")
  "$top/samples/make_sample_bbs.sh" "$records" "$board" >/dev/null
  # Codes and a macro in it: what a caller typed comes back as typed.
  local line="Typed ahead, in one burst: |04 @USERNAME@ 42!"
  if [ "$how" = remote ]; then
    "$records" set "$board/PCEDOOR.DA1" localLogon=no comPortNumber=1 commDriverType=0 >/dev/null
    (cd "$board" && PCEXPRESS=$board VPC_CONSOLE=headless VPC_MONITOR=off VPC_PORT_FILE=$board/port \
      VPC_COM1=tcp-listen:127.0.0.1:0 timeout 60 "$program" -N1 >"$board/out" 2>&1 </dev/null
      echo $? >"$board/rc") &
    wait_for "$board/port" "" || fail "$how: no port published"
    wait_for "$board/port" "$(printf '\n')" 1 || true
    local port
    port=$(head -1 "$board/port")
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    cat <&3 >"$board/caller" &
    # Typed ahead: the whole line in one write as soon as the door greets, before it asks.
    wait_for "$board/caller" "Hello, " || fail "$how: no greeting; the caller saw: $(cat -v "$board/caller")"
    printf '%s\r' "$line" >&3
    wait_for "$board/caller" "Press any key" || fail "$how: no Press any key; the caller saw: $(cat -v "$board/caller")"
    printf 'x' >&3
    wait_for "$board/rc" "" 30 || fail "$how: the door did not end"
    exec 3>&-
    wait
    sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$board/caller" >"$board/seen"
    local seen=$board/seen
  else
    mkfifo "$board/keys"
    (cd "$board" && PCEXPRESS=$board VPC_CONSOLE=headless VPC_MONITOR=off \
      VPC_SCREEN_DUMP=$board/screen timeout 60 "$program" -N1 <"$board/keys" >"$board/out" 2>&1
      echo $? >"$board/rc") &
    exec 4>"$board/keys"
    sleep 1
    # The sysop types the line ahead in one burst too.
    printf '%s\r' "$line" >&4
    sleep 1
    printf 'x' >&4
    wait_for "$board/rc" "" 40 || fail "$how: the door did not end"
    exec 4>&-
    wait
    local seen=$board/screen
  fi
  [ "$(cat "$board/rc")" = 0 ] || fail "$how: exit code $(cat "$board/rc"); $(cat "$board/out")"
  grep -qaF "Hello, DEMO CALLER!" "$seen" || fail "$how: no greeting by name in $(cat -v "$seen")"
  grep -qaF "Say something: " "$seen" || fail "$how: no prompt"
  grep -qaF "You said: $line" "$seen" || fail "$how: the line came back cut: $(cat -v "$seen")"
  grep -qaF "Press any key" "$seen" || fail "$how: no Press any key"
  echo "${program#"$work"/} $how: greeted, the line whole after \"You said: \", exit 0"
  rm -rf "$board"
}
for program in "$work/cmake-door/build/my_door" "$work/pc-door/a.out" "$work/sub-door/build/my_door"; do
  run_door "$program" remote
  run_door "$program" local
done
