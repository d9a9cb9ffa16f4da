#!/usr/bin/env bash
# The short fuzz run of the test command: 60 seconds per target.
exec "$(dirname "$0")/run.sh" "${ORYN_FUZZ_SECONDS:-60}" "$@"
