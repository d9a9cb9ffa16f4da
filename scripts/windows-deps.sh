#!/usr/bin/env bash
# windows-deps.sh PREFIX: what the Windows cross build needs beside MinGW-w64,
# made once into PREFIX (kept in the build folder, rebuilt only when missing
# or when its recipe changes):
#   - check, built for MinGW from Debian's source package (static library,
#     C99 printf so that its messages format %zu like the checks expect);
#   - the capture library's headers (Debian's: the same API as the Windows
#     capture SDK); wpcap.dll itself is loaded at run time, so no import
#     library is needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(mkdir -p "$1" && cd "$1" && pwd)
triple=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake

# ---- check ---------------------------------------------------------------------
check_recipe="check-0.15 static ansi-stdio gnu_printf $(sha1sum "$0" | cut -c1-12)"
if [[ ! -f $prefix/lib/libcheck.a || "$(cat "$prefix/.check-recipe" 2>/dev/null)" != "$check_recipe" ]]; then
  work=$prefix/src
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && apt-get source -qq check >/dev/null 2>&1) ||
    { echo "windows-deps: 'apt-get source check' failed (deb-src entries and dpkg-dev: scripts/install-deps.sh)" >&2; exit 1; }
  src=$(find "$work" -maxdepth 1 -type d -name 'check-0.15*' | head -n1)
  [[ -n $src ]] || { echo "windows-deps: no check 0.15 source in $work" >&2; exit 1; }
  log=$work/build.log
  { cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev -Wno-deprecated \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_FLAGS="-D__USE_MINGW_ANSI_STDIO=1 -w" &&
    ninja -C "$work/build" install; } >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  # Link the static library only: no libcheck.dll to carry beside the tests.
  rm -f "$prefix/lib/libcheck.dll.a" "$prefix/bin/libcheck.dll"
  # Its pkg-config file names the library of its autotools build.
  sed -i 's/-lcheck_pic/-lcheck/' "$prefix/lib/pkgconfig/check.pc"
  # Under MinGW the plain printf attribute means Microsoft's formats, which
  # know no %zu: the checks' messages are formatted by the C99 printf.
  sed -i 's/CK_ATTRIBUTE_FORMAT(printf,/CK_ATTRIBUTE_FORMAT(gnu_printf,/g' "$prefix/include/check.h"
  rm -rf "$work"
  echo "$check_recipe" >"$prefix/.check-recipe"
fi

# ---- capture library -------------------------------------------------------------
mkdir -p "$prefix/include" "$prefix/lib"
rm -rf "$prefix/include/pcap"
cp -r /usr/include/pcap "$prefix/include/pcap"
cp /usr/include/pcap.h "$prefix/include/pcap.h"
