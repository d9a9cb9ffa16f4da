#!/usr/bin/env bash
# The short fuzz run of the test command. ORYN_FUZZ_SECONDS fixes the
# seconds per target; without it the targets share a budget of
# ORYN_FUZZ_BUDGET seconds (default 300), at least 20 s each, so that adding
# a target does not lengthen the test command.
dir=$(dirname "$0")
if [[ -z ${ORYN_FUZZ_SECONDS:-} ]]; then
  n=$(find "$dir" -maxdepth 1 -name 'fuzz_*.cpp' | wc -l)
  ((n > 0)) || n=1
  ORYN_FUZZ_SECONDS=$(( ${ORYN_FUZZ_BUDGET:-300} / n ))
  ((ORYN_FUZZ_SECONDS >= 20)) || ORYN_FUZZ_SECONDS=20
fi
exec "$dir/run.sh" "$ORYN_FUZZ_SECONDS" "$@"
