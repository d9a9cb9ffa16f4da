#!/usr/bin/env bash
# install-check.sh: the library as its users get it. Builds the library
# alone (no test programs, benchmarks or demo, with check and Google
# Benchmark hidden from the build), installs it with `cmake --install
# --prefix` into one folder and moves the install to another (the package
# files must find it there), checks that only the library configuration's
# headers are installed, then builds examples/installed outside the tree
# against the moved package, once through find_package(oryn) and once
# through pkg-config with the README's command line, and runs both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/install
prefix=$work/prefix
version=$(sed -n 's/^project(oryn VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

echo "== install: library alone, into $prefix"
rm -rf "$prefix" "$work/staged"
PKG_CONFIG_LIBDIR=/nonexistent "$root/scripts/build.sh" "$work/tree" -DORYN_WERROR=ON \
  -DORYN_TESTS=OFF -DORYN_BENCHMARKS=OFF -DORYN_APPS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
# Installed under one prefix, used from another: nothing may keep the first.
cmake --install "$work/tree" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$prefix"
if grep -rqF "$work/staged" "$prefix"; then
  echo "install: the moved install still names its first folder:" >&2
  grep -rlF "$work/staged" "$prefix" >&2
  exit 1
fi
libdir=$(cd "$prefix" && dirname "$(find . -name 'liboryn-x64.so' | head -n1)")
[[ $libdir != . ]] || { echo "install: no liboryn-x64.so under $prefix" >&2; exit 1; }
for f in include/oryn/oryn_cfg.h include/oryn/config/library.h "$libdir/cmake/oryn/oryn-config.cmake" \
  "$libdir/pkgconfig/oryn.pc"; do
  [[ -f $prefix/$f ]] || { echo "install: $f missing" >&2; exit 1; }
done
for f in include/oryn/config/selfcheck.h include/oryn/config/fuzz.h; do
  [[ ! -e $prefix/$f ]] || { echo "install: $f is the test programs' and must not be installed" >&2; exit 1; }
done

echo "== install: example through find_package(oryn)"
cmake -S "$root/examples/installed" -B "$work/example-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
ninja -C "$work/example-cmake" >/dev/null
"$work/example-cmake/oryn_installed_example"

echo "== install: example through pkg-config (oryn $version)"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
got=$(pkg-config --modversion oryn)
[[ $got == "$version" ]] || { echo "install: oryn.pc says version $got, not $version" >&2; exit 1; }
pc_libdir=$(realpath "$(pkg-config --variable=libdir oryn)")
[[ $pc_libdir == "$(realpath "$prefix/$libdir")" ]] ||
  { echo "install: oryn.pc gives libdir $pc_libdir, not the moved $prefix/$libdir" >&2; exit 1; }
mkdir -p "$work/example-pkgconfig"
# The README's line, word for word but for the file names.
# shellcheck disable=SC2046 # pkg-config prints several flags
cc -std=c11 -Wall -Wextra -Werror -o "$work/example-pkgconfig/oryn_installed_example" \
  "$root/examples/installed/main.c" $(pkg-config --cflags --libs oryn) \
  -Wl,-rpath,"$(pkg-config --variable=libdir oryn)"
"$work/example-pkgconfig/oryn_installed_example"
