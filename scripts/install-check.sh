#!/usr/bin/env bash
# install-check.sh: the library as its users get it. Builds the library
# alone (no test programs, benchmarks or demo, with check and Google
# Benchmark hidden from the build), installs it into build/install/prefix,
# then builds examples/installed outside the tree against the installed
# package, once through find_package(oryn) and once through pkg-config, and
# runs both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/install
prefix=$work/prefix
version=$(sed -n 's/^project(oryn VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

echo "== install: library alone, into $prefix"
rm -rf "$prefix"
PKG_CONFIG_LIBDIR=/nonexistent "$root/scripts/build.sh" "$work/tree" -DORYN_WERROR=ON \
  -DORYN_TESTS=OFF -DORYN_BENCHMARKS=OFF -DORYN_APPS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --install "$work/tree" >/dev/null
libdir=$(cd "$prefix" && dirname "$(find . -name 'liboryn-x64.so' | head -n1)")
[[ $libdir != . ]] || { echo "install: no liboryn-x64.so under $prefix" >&2; exit 1; }
for f in include/oryn/oryn_cfg.h include/oryn/config/library.h "$libdir/cmake/oryn/oryn-config.cmake" \
  "$libdir/pkgconfig/oryn.pc"; do
  [[ -f $prefix/$f ]] || { echo "install: $f missing" >&2; exit 1; }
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
mkdir -p "$work/example-pkgconfig"
# shellcheck disable=SC2046 # pkg-config prints several flags
cc -std=c11 -Wall -Wextra -Werror -o "$work/example-pkgconfig/oryn_installed_example" \
  "$root/examples/installed/main.c" $(pkg-config --cflags --libs oryn) \
  -Wl,-rpath,"$(pkg-config --variable=libdir oryn)"
"$work/example-pkgconfig/oryn_installed_example"
