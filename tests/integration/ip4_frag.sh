#!/usr/bin/env bash
# IPv4 fragmentation and reassembly against Linux: an 8000-byte ping is
# answered in fragments that tshark reassembles (8-byte offsets, none
# larger than the MTU); UDP echo is byte-exact for every size from 1473 to
# 8000 bytes; a datagram beyond the reassembly buffer limit is dropped and
# counted; after a hostile fragment set a 3000-byte ping is still answered
# and the reassembly pools empty within the reassembly time; a datagram
# missing a fragment draws one time exceeded, a broadcast one none.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root ip4_frag
tn_setup frag
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
probe=$TN_ROOT/scripts/lib/udp_probe.py
hostile=$TN_ROOT/scripts/lib/frag_hostile.py

# The demo's command input; its answers land in $DEMO_LOG.
demo_cmd() { printf '%s\n' "$1" >&"$DEMO_IN_FD"; }

out=$(lx ping -n -c 3 -i 0.2 -W 2 -s 8000 -M dont "$STACK_IP") || true
grep -q " 3 received" <<<"$out" || { echo "$out"; tn_fail "ping -s 8000: not all 3 replies came"; }
grep -q "^8008 bytes from $STACK_IP" <<<"$out" || { echo "$out"; tn_fail "ping -s 8000: reply size"; }
echo "ok: 3 of 3 replies to an 8000-byte ping"

lx python3 "$probe" echo "$STACK_IP" 7 $(seq 1473 8000) >"$TN_TMP/echo.log" ||
    { tail -3 "$TN_TMP/echo.log"; tn_fail "udp echo of 1473..8000 bytes"; }
echo "ok: UDP echo byte-exact for every size from 1473 to 8000 bytes"

# 30000 bytes are 21 fragments; reassembly holds at most 10 buffers.
lx python3 - "$STACK_IP" <<'PY' || tn_fail "a datagram past the buffer limit was answered"
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
s.sendto(b"b" * 30000, (sys.argv[1], 7))
try:
    s.recvfrom(65535)
    sys.exit(1)
except socket.timeout:
    pass
PY
demo_cmd stats
tn_wait_log "reasm reqds" 5 || tn_fail "no statistics from the demo"
memerr=$(awk '/^IP_FRAG/ {f = 1} f && /memerr:/ {print $2; exit}' "$DEMO_LOG")
((${memerr:-0} >= 1)) || tn_fail "the over-limit datagram was not counted (IP_FRAG memerr ${memerr:-none})"
echo "ok: a 30000-byte datagram was dropped and counted (IP_FRAG memerr $memerr)"

lx /usr/bin/python3 "$hostile" hostile "$STACK_IP" || tn_fail "sending the hostile fragment set"
lx /usr/bin/python3 "$hostile" missing "$STACK_IP" 0x7777 || tn_fail "sending a lone first fragment"
lx /usr/bin/python3 "$hostile" udp_first 198.18.0.255 0x7778 || tn_fail "sending a lone broadcast fragment"
out=$(lx ping -n -c 2 -i 0.2 -W 2 -s 3000 -M dont "$STACK_IP") || true
grep -q " 2 received" <<<"$out" || { echo "$out"; tn_fail "ping -s 3000 after the hostile set"; }
echo "ok: a 3000-byte ping is answered after the hostile set"

# Everything held goes within the reassembly time (15 s and one tick).
empty=""
for ((i = 0; i < 25; i++)); do
    sleep 1
    demo_cmd pools
    sleep 0.2
    last=$(grep "pools in use" "$DEMO_LOG" | tail -1)
    if grep -q " REASSDATA=0 " <<<"$last" && grep -q " FRAG_PBUF=0 " <<<"$last"; then
        empty=yes
        break
    fi
done
[[ -n $empty ]] || { echo "$last"; tn_fail "the reassembly pools did not empty"; }
echo "ok: reassembly pools empty after $((i + 1)) s"
sleep 1

tn_demo_stop
tn_capture_check 10
cap=$TN_TMP/stack-frames.pcapng
mine="eth.src == $STACK_MAC"
# The stack's fragments: none beyond the MTU, and every one but the last
# carries whole 8-byte blocks (tshark shows offsets in those blocks).
frags=$(tshark -r "$cap" -Y "$mine && !icmp.type == 11 && (ip.flags.mf == 1 || ip.frag_offset > 0)" \
    -T fields -e ip.len -e ip.flags.mf 2>/dev/null)
[[ -n $frags ]] || tn_fail "the capture holds no fragments from the stack"
awk '$1 > 1500 || (($2 == 1 || $2 == "True") && ($1 - 20) % 8 != 0) {bad = 1} END {exit bad}' <<<"$frags" ||
    { sed -n 1,10p <<<"$frags"; tn_fail "a fragment beyond the MTU or not of whole 8-byte blocks"; }
# Every reply whose last fragment was captured reassembles to 8008 bytes
# (a capture under load may miss the first frames; ping counted them all).
lasts=$(tshark -r "$cap" -Y "$mine && ip.proto == 1 && ip.flags.mf == 0 && ip.frag_offset > 0 && \
    !icmp.type == 11 && frame.number < $(tshark -r "$cap" -Y "udp" -T fields -e frame.number 2>/dev/null | head -1)" \
    2>/dev/null | wc -l)
whole=$(tshark -r "$cap" -Y "$mine && icmp.type == 0 && ip.reassembled.length == 8008" 2>/dev/null | wc -l)
((whole >= 1 && whole == lasts)) || tn_fail "tshark reassembled $whole 8000-byte echo replies of $lasts"
echo "ok: $(wc -l <<<"$frags") fragments, tshark reassembles the $whole 8000-byte replies captured"
te=$(tshark -r "$cap" -Y "$mine && icmp.type == 11 && icmp.code == 1" -T fields -e ip.id 2>/dev/null)
n_probe=$(grep -c "0x7777" <<<"$te" || true)
n_bcast=$(grep -c "0x7778" <<<"$te" || true)
((n_probe == 1)) || { echo "$te"; tn_fail "$n_probe time exceeded for the missing fragment, expected 1"; }
((n_bcast == 0)) || tn_fail "a time exceeded for the broadcast datagram"
echo "ok: one time exceeded for the missing fragment, none for the broadcast one"
echo "PASS: ip4_frag"
