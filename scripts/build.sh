#!/usr/bin/env bash
# build.sh DIR [extra cmake args...]: configure and build one tree.
# ORYN_JOBS caps ninja's parallel jobs (default: ninja's own choice).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" ${ORYN_JOBS:+-j "$ORYN_JOBS"}
