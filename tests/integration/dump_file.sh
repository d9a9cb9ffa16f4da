#!/usr/bin/env bash
# pcap.dump_file: the demo writes every frame it sends and receives to a
# pcap file. Linux pings it and sends a UDP datagram to its echo service;
# tshark reads the file and finds the ARP exchange, the echo request and
# reply and the UDP datagram and its echo in that order, and the same frames
# (addresses, lengths, IP identifications) in the same order as a capture
# on the Linux end saw them.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root dump_file
tn_setup dump
dump=$TN_TMP/oryn-frames.pcap
tn_write_cfg "pcap.dump_file = $dump"
tn_capture_start
tn_demo_start
# tshark says "Capturing on" a little before it sees frames.
sleep 1
lx ping -c 1 -W 2 -q "$STACK_IP" >/dev/null || tn_fail "the stack does not answer ping"
lx python3 "$TN_ROOT/scripts/lib/udp_probe.py" echo "$STACK_IP" 7 0 100 || tn_fail "udp echo"
sleep 0.5
tn_demo_stop
tn_capture_check 4
[[ -s $dump ]] || tn_fail "no capture file at $dump"

# What each frame is, one line per frame of the exchange.
frames() {
    tshark -r "$1" -Y "arp || ip.addr == $STACK_IP" -T fields -E separator=' ' \
        -e eth.src -e eth.dst -e frame.len -e arp.opcode -e ip.id -e icmp.type -e udp.dstport \
        2>"$TN_TMP/tshark-read.log" || { cat "$TN_TMP/tshark-read.log" >&2; tn_fail "tshark cannot read $1"; }
}
# From Linux's first frame on: the stack's announcement at its start may
# come before the capture on the Linux end sees frames.
from_linux() { awk -v me="$STACK_MAC" 'on || $1 != me { on = 1; print }'; }
mine=$(frames "$dump" | from_linux)
seen=$(frames "$CAP_FILE" | from_linux)
[[ -n $mine ]] || tn_fail "the capture file holds none of the exchange"

# In order: Linux's ARP request and the stack's reply, the echo request and
# its reply, the datagram to port 7 and the echo from it.
order=$(tshark -r "$dump" -T fields -E separator=, -e eth.src -e arp.opcode -e icmp.type -e udp.dstport \
    -e udp.srcport 2>/dev/null | awk -F, -v me="$STACK_MAC" '
    { from = ($1 == me) ? "stack" : "linux" }
    $2 == 1 && from == "linux" { print "arp-request" }
    $2 == 2 && from == "stack" { print "arp-reply" }
    $3 == 8 && from == "linux" { print "echo-request" }
    $3 == 0 && from == "stack" { print "echo-reply" }
    $4 == 7 && from == "linux" { print "udp-to-7" }
    $5 == 7 && from == "stack" { print "udp-from-7" }' | uniq | tr '\n' ' ')
want="arp-request arp-reply echo-request echo-reply udp-to-7 udp-from-7 "
[[ $order == *"$want"* ]] ||
    tn_fail "capture file order: '$order', expected '$want' in it; frames: $mine"
echo "ok: the capture file holds the exchange in order ($want)"

[[ $mine == "$seen" ]] || {
    diff <(echo "$mine") <(echo "$seen") >&2 || true
    tn_fail "the capture file and the capture on the Linux end differ (< file, > Linux end)"
}
echo "ok: the capture file holds the same $(wc -l <<<"$mine") frames as the Linux end saw, in the same order"
echo "PASS: dump_file"
