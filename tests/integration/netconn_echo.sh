#!/usr/bin/env bash
# Linux's TCP against the demo's second echo service, on port 7007, served
# through the connection API by threads of its own: data byte-exact from one
# byte to 1 MB, four connections at once, both FINs (the service closes
# after the end of the peer's stream); every frame the stack sends dissects
# cleanly in tshark with checksums validated.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root netconn_echo
tn_setup nce
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

probe=$TN_ROOT/scripts/lib/tcp_probe.py
lx timeout 60 python3 "$probe" echo "$STACK_IP" 7007 1 1460 65536 1048576 || tn_fail "tcp echo"
lx timeout 60 python3 "$probe" parallel "$STACK_IP" 7007 200000 4 || tn_fail "four connections"
# The service's window closes while its thread waits to write the echo back
# (it reads again once Linux has taken the echo): sound flow control.
tn_capture_check 50 "tcp.analysis.zero_window"
tn_demo_stop
echo "PASS: netconn_echo"
