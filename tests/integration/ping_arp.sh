#!/usr/bin/env bash
# Linux pings the stack (small and 1472-byte payloads, not fragmented) and
# learns the stack's MAC address by ARP; every frame the stack sends dissects
# cleanly in tshark.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root ping_arp
tn_setup ping
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

out=$(lx ping -n -c 5 -i 0.2 -W 1 "$STACK_IP") || true
grep -q " 5 received" <<<"$out" || { echo "$out"; tn_fail "ping: not all 5 replies came"; }
echo "ok: 5 of 5 ping replies"

# 1472 bytes of payload fill a 1500-byte datagram; -M do forbids fragments.
out=$(lx ping -n -c 3 -i 0.2 -W 1 -s 1472 -M "do" "$STACK_IP") || true
grep -q " 3 received" <<<"$out" || { echo "$out"; tn_fail "ping -s 1472: not all 3 replies came"; }
grep -q "^1480 bytes from $STACK_IP" <<<"$out" || { echo "$out"; tn_fail "ping -s 1472: reply size"; }
echo "ok: 3 of 3 replies with a 1472-byte payload"

# Forget the stack's address, then let ARP find it again: the stack must
# answer the kernel's request, and the kernel's table must hold its MAC.
lx ip neigh flush dev "$IF_LINUX"
lx ping -n -c 1 -W 2 "$STACK_IP" >/dev/null || tn_fail "ping after flushing the ARP table"
neigh=$(lx ip neigh show "$STACK_IP" dev "$IF_LINUX")
grep -qi "lladdr $STACK_MAC" <<<"$neigh" || { echo "$neigh"; tn_fail "Linux did not learn $STACK_MAC"; }
echo "ok: Linux's ARP table: $neigh"

tn_demo_stop
grep -q "oryn-demo: statistics" "$DEMO_LOG" || tn_fail "no statistics at end of input"
tn_capture_check 10
echo "PASS: ping_arp"
