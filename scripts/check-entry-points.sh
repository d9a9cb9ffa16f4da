#!/usr/bin/env bash
# check-entry-points.sh LIBRARY PROGRAM
#   Compares the stack entry points (C-named functions defined by sources
#   under src/) of the shared library and of the self-check program, each
#   with the source file that defines it. Fails when a name is defined in
#   one and not the other, or by different files (a module in one, its
#   stand-in in the other), unless scripts/config-only-entry-points.txt
#   lists it as belonging to a configuration-only module; and fails on any
#   weak C-named definition in either, which would let a program keep a
#   different definition than the library.
# check-entry-points.sh --self-test
#   Runs the check on small built fixtures: must pass, then catch a weak
#   definition, a missing one and one from another file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src_root=${ORYN_SRC_ROOT:-$(cd "$here/.." && pwd)}/src/
allow=${ORYN_ENTRY_ALLOW:-$here/config-only-entry-points.txt}

# NAME FILE for each C-named function defined by a file under src/.
entry_points() {
  nm -l --defined-only "$1" |
    awk -v root="$src_root" '$2 ~ /^[TtWwi]$/ && $3 !~ /^_/ && index($4, root) == 1 {
      name = $3; sub(/\..*/, "", name); file = $4; sub(/:[0-9]+$/, "", file)
      print name, substr(file, length(root) + 1) }' | sort -u
}

weak_names() {
  nm --defined-only "$1" | awk '$2 ~ /^[WwVv]$/ && $3 !~ /^_|\./ && $3 != "data_start" {print $3}'
}

check() {
  local lib=$1 prog=$2 status=0 tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  entry_points "$lib" >"$tmp/lib"
  entry_points "$prog" >"$tmp/prog"
  if [[ ! -s $tmp/lib || ! -s $tmp/prog ]]; then
    echo "check-entry-points: no entry points read (built without debug information?)" >&2
    return 1
  fi
  { grep -v -E '^\s*(#|$)' "$allow" 2>/dev/null || true; } | awk '{print $1}' | sort -u >"$tmp/allow"
  comm -3 "$tmp/lib" "$tmp/prog" | awk '{print $1}' | sort -u >"$tmp/diff"
  comm -23 "$tmp/diff" "$tmp/allow" >"$tmp/bad"
  if [[ -s $tmp/bad ]]; then
    echo "check-entry-points: entry points that differ between $lib and $prog:" >&2
    while read -r name; do
      echo "  $name: library $(awk -v n="$name" '$1 == n {print $2}' "$tmp/lib" | tr '\n' ' ')," \
        "self-check $(awk -v n="$name" '$1 == n {print $2}' "$tmp/prog" | tr '\n' ' ')" >&2
    done <"$tmp/bad"
    status=1
  fi
  for bin in "$lib" "$prog"; do
    if weak_names "$bin" | grep -q .; then
      echo "check-entry-points: weak definitions in $bin: $(weak_names "$bin" | tr '\n' ' ')" >&2
      status=1
    fi
  done
  return $status
}

self_test() {
  local dir
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  mkdir -p "$dir/src"
  printf 'void stack_a(void) {}\n' >"$dir/src/a.c"
  printf 'void stack_b(void) {}\n' >"$dir/src/b.c"
  printf '__attribute__((weak)) void stack_b(void) {}\n' >"$dir/src/weak.c"
  printf 'void stack_b(void) {}\n' >"$dir/src/stand_in.c"
  printf 'void stack_a(void);\nint main(void) { stack_a(); return 0; }\n' >"$dir/main.c"
  : >"$dir/allow"
  cc -g -shared -fPIC -o "$dir/lib.so" "$dir/src/a.c" "$dir/src/b.c"
  cc -g -o "$dir/same" "$dir/main.c" "$dir/src/a.c" "$dir/src/b.c"
  cc -g -o "$dir/weak" "$dir/main.c" "$dir/src/a.c" "$dir/src/weak.c"
  cc -g -o "$dir/missing" "$dir/main.c" "$dir/src/a.c"
  cc -g -o "$dir/moved" "$dir/main.c" "$dir/src/a.c" "$dir/src/stand_in.c"
  local run=(env ORYN_SRC_ROOT="$dir" ORYN_ENTRY_ALLOW="$dir/allow" "$0")
  "${run[@]}" "$dir/lib.so" "$dir/same" >/dev/null || { echo "self-test: equal sets refused" >&2; return 1; }
  if "${run[@]}" "$dir/lib.so" "$dir/weak" 2>/dev/null; then
    echo "self-test: weak definition passed" >&2; return 1
  fi
  if "${run[@]}" "$dir/lib.so" "$dir/missing" 2>/dev/null; then
    echo "self-test: missing definition passed" >&2; return 1
  fi
  if "${run[@]}" "$dir/lib.so" "$dir/moved" 2>/dev/null; then
    echo "self-test: definition from another file passed" >&2; return 1
  fi
  echo "stack_b" >"$dir/allow"
  "${run[@]}" "$dir/lib.so" "$dir/missing" >/dev/null || { echo "self-test: listed name refused" >&2; return 1; }
  echo "check-entry-points: self-test passed"
}

if [[ ${1:-} == --self-test ]]; then
  self_test
else
  check "$1" "$2" && echo "check-entry-points: library and self-check program agree"
fi
