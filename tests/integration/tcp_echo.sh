#!/usr/bin/env bash
# Linux's TCP against the stack's TCP echo service: handshake, data both
# ways byte-exact from one byte to 1 MB (windows, slow start, delayed
# ACKs, refused data offered again), both FINs; a SYN to a closed port
# is refused with a RST (sequence number 0: the SYN had no ACK); every
# frame the stack sends during the echo dissects cleanly in tshark with
# checksums validated.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_echo
tn_setup tcp
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

probe=$TN_ROOT/scripts/lib/tcp_probe.py
lx timeout 60 python3 "$probe" echo "$STACK_IP" 7 1 1460 1461 65536 1000000 || tn_fail "tcp echo"
# tshark reports every RST as a warning, so the capture ends before the
# closed-port check.
tn_capture_check 50
lx timeout 20 python3 "$probe" refused "$STACK_IP" 9 || tn_fail "closed port"
tn_demo_stop
echo "PASS: tcp_echo"
