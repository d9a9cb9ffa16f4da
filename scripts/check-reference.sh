#!/usr/bin/env bash
# check-reference.sh: builds the reference of the public interface with Doxygen
# (docs/Doxyfile, into build/doc/html); an undocumented public name or a
# documentation error in the headers it covers fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v doxygen >/dev/null || { echo "check-reference: doxygen is not installed (scripts/install-deps.sh)" >&2; exit 1; }
cd "$root"
rm -rf build/doc
mkdir -p build
if ! out=$(doxygen docs/Doxyfile 2>&1); then
  printf '%s\n' "$out" >&2
  echo "check-reference: the reference does not build cleanly (above)" >&2
  exit 1
fi
echo "ok: reference built in build/doc/html"
