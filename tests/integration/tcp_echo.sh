#!/usr/bin/env bash
# TCP to the demo's netconn echo service on port 7007 from the Linux kernel:
# several connections at once come back byte-exact, each answered with the
# stack's own close after Linux half-closes; a connection to a closed port
# is reset; every frame the stack sends dissects cleanly in tshark.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_echo
tn_setup tcp
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

probe=$TN_ROOT/scripts/lib/tcp_probe.py
lx python3 "$probe" echo "$STACK_IP" 7007 1 1 || tn_fail "tcp echo of one byte"
lx python3 "$probe" echo "$STACK_IP" 7007 1048576 1 || tn_fail "tcp echo of 1 MiB"
lx python3 "$probe" echo "$STACK_IP" 7007 200000 4 || tn_fail "tcp echo on four connections"
lx python3 "$probe" refused "$STACK_IP" 7008 || tn_fail "closed port"

tn_demo_stop
# A receiver whose application is busy writing closes its window; the closed
# port answers with a reset. Both are expected here.
tn_capture_check 10 "tcp.analysis.zero_window || tcp.flags.reset == 1"
echo "PASS: tcp_echo"
