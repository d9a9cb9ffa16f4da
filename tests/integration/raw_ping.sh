#!/usr/bin/env bash
# A raw ICMP socket on the stack (the demo's "ping" command) pings Linux and
# reads the echo replies back from it; the requests it sent dissect cleanly.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root raw_ping
tn_setup rawping
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
# Under load the capture may start late: wait until it holds our pings.
for ((i = 0; i < 50; i++)); do
    lx ping -c 1 -W 1 -q "$STACK_IP" >/dev/null 2>&1 || true
    (($(stat -c %s "$TN_TMP/stack-frames.pcapng" 2>/dev/null || echo 0) > 2000)) && break
    sleep 0.1
done

printf 'ping %s 3\n' "$LINUX_IP" >&"$DEMO_IN_FD"
tn_wait_log "oryn-demo: ping: [0-9]+ of 3 replies" 15 || tn_fail "the raw-socket ping did not finish"
grep -q "oryn-demo: ping: 3 of 3 replies" "$DEMO_LOG" ||
    { grep "ping:" "$DEMO_LOG"; tn_fail "the raw socket did not read 3 echo replies"; }
grep -q "oryn-demo: ping: 64 bytes from $LINUX_IP: seq=3" "$DEMO_LOG" ||
    { grep "ping:" "$DEMO_LOG"; tn_fail "reply 3 as read from the raw socket"; }
echo "ok: the raw ICMP socket read 3 of 3 echo replies from Linux"

tn_demo_stop
tn_capture_check 3
n=$(tshark -r "$TN_TMP/stack-frames.pcapng" -Y "eth.src == $STACK_MAC && icmp.type == 8 && icmp.ident == 0x6f72" \
    2>/dev/null | wc -l)
((n == 3)) || tn_fail "Linux saw $n echo requests from the raw socket, expected 3"
echo "ok: Linux saw the 3 echo requests"
echo "PASS: raw_ping"
