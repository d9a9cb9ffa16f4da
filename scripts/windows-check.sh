#!/usr/bin/env bash
# windows-check.sh [LINUX_BUILD]: the Windows deliverables from the same
# sources. Cross-builds oryn-x64.dll, oryn_unittests.exe, the test program
# through the DLL and the demo with MinGW-w64 (warnings as errors) in
# build/win, runs both test programs under Wine (their exit status counts),
# and checks that the DLL exports exactly the C names the Linux library in
# LINUX_BUILD (default build/plain) exports. Everything slow is kept in
# build/win: check for MinGW, the import library, the Wine prefix. The
# installed package is used by examples/installed, run under Wine too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux_build=${1:-$root/build/plain}
win=$root/build/win
triple=x86_64-w64-mingw32

"$root/scripts/windows-deps.sh" "$win/deps"
"$root/scripts/build.sh" "$win/tree" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DORYN_WIN_DEPS="$win/deps" -DORYN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Debian installs the 64-bit loader outside PATH.
wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all
# No prompts to install .NET or a browser engine into the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  "$wine" wineboot --init >/dev/null 2>&1
fi
# Stop this prefix's server however the runs below end.
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

echo "== Windows: oryn_unittests.exe under Wine"
(cd "$win/tree" && "$wine" ./oryn_unittests.exe)
echo "== Windows: oryn_dllcheck.exe (through oryn-x64.dll) under Wine"
# The loader's warnings name every import the host's DLLs lack: Wine's
# wpcap.dll, like an old WinPcap, has no optional capture functions, and the
# driver must look those up at run time instead of importing them.
log=$win/dllcheck-loader.log
(cd "$win/tree/tests" && WINEDEBUG=-all,warn+module WINEPATH="$win/tree" "$wine" ./oryn_dllcheck.exe 2>"$log") ||
  { grep -av ':module:' "$log" >&2 || true; exit 1; }
if grep -a 'No implementation for wpcap.dll' "$log" >&2; then
  echo "oryn-x64.dll imports capture functions that wpcap.dll may lack" >&2
  exit 1
fi
# The capture library is loaded when a capture starts, never at load time.
if "$triple-objdump" -p "$win/tree/oryn-x64.dll" | grep -qi 'DLL Name: wpcap.dll'; then
  echo "oryn-x64.dll imports wpcap.dll at load time: a program without Npcap would not start" >&2
  exit 1
fi

echo "== Windows: the installed package, used by an application through find_package(oryn)"
rm -rf "$win/prefix"
cmake --install "$win/tree" --prefix "$win/prefix" >/dev/null
[[ -f $win/prefix/bin/oryn-x64.dll && -f $win/prefix/lib/liboryn-x64.dll.a ]] ||
  { echo "install: no oryn-x64.dll in bin or import library in lib" >&2; exit 1; }
# The toolchain searches packages only below its roots: the prefix is one.
cmake -S "$root/examples/installed" -B "$win/example" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DORYN_WIN_DEPS="$win/prefix" \
  -DCMAKE_PREFIX_PATH=/ -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
ninja -C "$win/example" >/dev/null
(cd "$win/example" && WINEPATH="$win/prefix/bin" "$wine" ./oryn_installed_example.exe)
echo "== Windows: the same without wpcap.dll (as on a machine without Npcap)"
out=$(cd "$win/example" && WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wpcap=d" WINEPATH="$win/prefix/bin" \
  "$wine" ./oryn_installed_example.exe 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
printf '%s\n' "$out"
grep -q "wpcap.dll cannot be loaded" <<<"$out" ||
  { echo "a capture start without wpcap.dll did not say that it is missing" >&2; exit 1; }

echo "== Windows: oryn-x64.dll exports the C names of the Linux library"
linux_names=$(nm -D --defined-only "$linux_build/liboryn-x64.so" | awk '{print $3}' | sort)
dll_names=$("$triple-objdump" -p "$win/tree/oryn-x64.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF {print $NF}' | sort)
if [[ $linux_names != "$dll_names" ]]; then
  echo "export tables differ (< Linux only, > DLL only):" >&2
  diff <(echo "$linux_names") <(echo "$dll_names") >&2 || true
  exit 1
fi
echo "$(echo "$dll_names" | wc -l) exports, the same on both"
