#!/usr/bin/env bash
# Where the HTTP server's time goes: perf samples oryn-httpd (all its
# threads, user and kernel, call graphs) for SECS seconds (default 5) while
# bench/http_load runs CONNS clients (default 16) against it, then prints
# the top TOP (default 30) symbols by their own samples and the split
# between the stack's library, the C/C++ runtime and the kernel. Needs root,
# perf and a built tree (ORYN_BUILD, default build/plain). Not part of the
# test command (KEEP_PROFILE=FILE keeps the samples for perf report):
#
#     sudo bench/profile_httpd.sh
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
SECS=${SECS:-5}
CONNS=${CONNS:-16}
TOP=${TOP:-30}
[[ $(id -u) -eq 0 ]] || { echo "profile_httpd.sh needs root" >&2; exit 1; }
tn_need_tool perf linux-perf
LOAD=$ORYN_BUILD/bench/http_load
[[ -x $LOAD ]] || tn_fail "no $LOAD (build the benchmarks first)"
tn_setup hprof
minlen=$("$ORYN_BUILD/apps/oryn-httpd" --page | wc -c)
TN_DEMO_PROG=oryn-httpd tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
data=$TN_TMP/perf.data
lx "$LOAD" "$STACK_IP" 80 $((SECS + 2)) "$CONNS" "$minlen" 0 >"$TN_TMP/rate" &
load=$!
sleep 1
perf record -q -F 999 -g -p "$DEMO_PID" -o "$data" -- sleep "$SECS" 2>/dev/null ||
    tn_fail "perf record failed"
wait "$load" || tn_fail "http_load failed"
echo "requests/s while sampled: $(cat "$TN_TMP/rate") ($CONNS clients)"
tn_demo_stop
echo "samples by where they ran:"
perf report -i "$data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | awk 'NR <= 8'
echo "top $TOP symbols (own samples):"
perf report -i "$data" --no-children --sort symbol --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9.]+%' | awk -v top="$TOP" 'NR <= top'
[[ -n ${KEEP_PROFILE:-} ]] && cp "$data" "$KEEP_PROFILE"
exit 0
