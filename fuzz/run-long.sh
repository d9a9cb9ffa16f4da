#!/usr/bin/env bash
# A long fuzz run (default one hour per target). Keep every reproducer it
# finds in fuzz/regressions/TARGET/ once the fault is fixed.
exec "$(dirname "$0")/run.sh" "${ORYN_FUZZ_SECONDS:-3600}" "$@"
