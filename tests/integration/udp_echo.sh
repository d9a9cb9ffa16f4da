#!/usr/bin/env bash
# UDP to the stack's echo service comes back byte-exact; a datagram to a
# closed port draws an ICMP port unreachable that Linux reports as
# ECONNREFUSED; a datagram from a well-known port (another echo service) is
# not answered, so two echo services cannot bounce it between them; nor is
# a datagram sent to the subnet or the limited broadcast; a flood to a
# closed port draws only as many errors as the rate limit allows; every
# frame the stack sends dissects cleanly in tshark.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root udp_echo
tn_setup udp
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

probe=$TN_ROOT/scripts/lib/udp_probe.py
lx python3 "$probe" echo "$STACK_IP" 7 0 1 17 64 512 1024 1472 || tn_fail "udp echo"
lx python3 "$probe" silent "$STACK_IP" 7 7 || tn_fail "echo to a well-known port"
lx python3 "$probe" unanswered 198.18.0.255 7 "$STACK_IP" "$IF_LINUX" || tn_fail "echo to a broadcast"
lx python3 "$probe" unanswered 255.255.255.255 7 "$STACK_IP" "$IF_LINUX" || tn_fail "echo to 255.255.255.255"
lx python3 "$probe" closed "$STACK_IP" 9 || tn_fail "closed port"
lx python3 "$probe" closed "$STACK_IP" 40000 || tn_fail "closed port"
# ICMP errors are rate-limited (a bucket of 10, refilled at 100 a second).
lx python3 "$probe" flood "$STACK_IP" 9 400 100 10 || tn_fail "port unreachable flood"

tn_demo_stop
tn_capture_check 10
echo "PASS: udp_echo"
