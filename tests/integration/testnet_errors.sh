#!/usr/bin/env bash
# The shared test library never lets a test end in silence: a command that
# fails where set -e would stop the script (inside a command substitution
# and a function too) ends it with a FAIL line naming the script, the line,
# the calls that led there, the step and the command's status.
set -euo pipefail
lib=$(cd "$(dirname "$0")/../../scripts/lib" && pwd)/testnet.sh
tmp=$(mktemp -d /tmp/oryn-errtest.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/failing.sh" <<EOF2
set -euo pipefail
source "$lib"
count_frames() { n=\$(false | wc -l); }
tn_step "counting"
if count_frames; then :; fi # a tested failure is no error
count_frames
echo "went on after the failure"
EOF2
rc=0
out=$(bash "$tmp/failing.sh" 2>&1) || rc=$?
((rc == 1)) || { echo "$out"; echo "FAIL: the failing script exited with $rc, expected 1"; exit 1; }
want="FAIL: failing.sh line 3 in count_frames, called from failing.sh line 6 (step: counting): 'n=\$(false | wc -l)' exited with status 1"
[[ $out == "$want" ]] || { printf 'got:  %s\nwant: %s\n' "$out" "$want"; echo "FAIL: the report"; exit 1; }
echo "ok: $out"
echo "PASS: testnet_errors"
