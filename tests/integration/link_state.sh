#!/usr/bin/env bash
# The link going down and up on the Linux end is seen by the stack within
# one second (oryn-demo prints its link changes); traffic flows again after.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root link_state
tn_setup link
# On the stack's end: a capture on the Linux end would end with its link.
tn_capture_start stack
tn_demo_start
tn_wait_log 'link up$' 5 || tn_fail "the demo did not report link up"
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
for round in 1 2; do
    tn_step "link down and up, round $round"
    t0=$(now_ms)
    lx ip link set "$IF_LINUX" down
    tn_wait_log 'link down$' 2 "$round" || tn_fail "link down not reported"
    dt=$(($(now_ms) - t0))
    ((dt <= 1000)) || tn_fail "link down seen after $dt ms (limit 1000)"
    echo "ok: link down seen after $dt ms"

    t0=$(now_ms)
    lx ip link set "$IF_LINUX" up
    tn_wait_log 'link up$' 2 $((round + 1)) || tn_fail "link up not reported"
    dt=$(($(now_ms) - t0))
    ((dt <= 1000)) || tn_fail "link up seen after $dt ms (limit 1000)"
    echo "ok: link up seen after $dt ms"
    tn_wait_reachable 5 || tn_fail "no ping reply after the link came back"
done

# An unchanged link makes no report.
sleep 1.2
n=$(grep -cE 'link (up|down)$' "$DEMO_LOG")
((n == 5)) || tn_fail "expected 5 link reports, found $n"

tn_demo_stop
tn_capture_check 3
echo "PASS: link_state"
