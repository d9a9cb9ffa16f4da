#!/usr/bin/env bash
# The receive thread busy-polling (pcap.busy_poll_us) for 50 us after each
# frame and for ever: pings and UDP echoes are answered, and the demo stops
# at the end of its input (the spinning thread ends) and prints its
# statistics.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root busy_poll
tn_setup busy
probe=$TN_ROOT/scripts/lib/udp_probe.py
for spin in 50 -1; do
    tn_write_cfg "pcap.busy_poll_us = $spin"
    tn_demo_start
    tn_wait_reachable 10 || tn_fail "busy-poll $spin: the stack does not answer ping"
    out=$(lx ping -n -c 20 -i 0.01 -W 1 "$STACK_IP") || true
    grep -q " 20 received" <<<"$out" || { echo "$out"; tn_fail "busy-poll $spin: not all 20 replies came"; }
    lx python3 "$probe" echo "$STACK_IP" 7 0 1 64 1472 || tn_fail "busy-poll $spin: udp echo"
    tn_demo_stop
    grep -q "oryn-demo: statistics" "$DEMO_LOG" || tn_fail "busy-poll $spin: no statistics at the end"
    echo "ok: busy-poll $spin: 20 pings and UDP echoes answered, stopped cleanly"
done
echo "PASS: busy_poll"
