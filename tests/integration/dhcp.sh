#!/usr/bin/env bash
# The stack's DHCP client against dnsmasq in the Linux namespace: bound and
# answering ping at its lease; "renew" goes unicast to the server and is
# acknowledged; a link bounce re-requests the address (option 50) and is
# acknowledged; dnsmasq restarted on another range NAKs and the client
# discovers and binds again; "release" reaches the server. Conflict
# detection: an address another host holds is declined and another one
# bound; one gratuitous ARP for the bound address is defended, a second
# within 10 s makes the client give it up (RFC 5227 2.4 (b)).
# Longer run by hand (not in the test command): tests/integration/long/
# dhcp_renew_rebind.sh (README, "DHCP against real servers").
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root dhcp
tn_need_tool dnsmasq
tn_need_tool arping
tn_setup dhcp
tn_write_cfg "ip4.address = dhcp"
sed -i '/^ip4.address = 198/d; /^ip4.netmask/d; /^ip4.gateway/d' "$TN_TMP/home/oryn.cfg"

DNSMASQ_PID=""
DNSMASQ_LOG=$TN_TMP/dnsmasq.log
# True while something in the Linux namespace listens on UDP port 67.
server_listening() { lx ss -Hlun 'sport = :67' 2>/dev/null | grep -q .; }
# dnsmasq on the Linux end, with the given range and extra arguments. Run
# by "ip netns exec" directly (not through a shell function), so that $! is
# dnsmasq itself and stopping it really stops it: an old instance left
# running would answer beside the new one.
start_dnsmasq() {
    local range=$1 i
    shift
    ip netns exec "$NS_LINUX" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
        --user=root --interface="$IF_LINUX" --bind-interfaces --dhcp-range="$range" \
        --dhcp-option=6,198.18.0.1 --dhcp-authoritative --log-dhcp --no-ping \
        --log-facility="$DNSMASQ_LOG" --dhcp-leasefile="$TN_TMP/leases" \
        --pid-file="$TN_TMP/dnsmasq.pid" "$@" &
    DNSMASQ_PID=$!
    TN_PIDS+=("$DNSMASQ_PID")
    # Ready once its DHCP socket is bound.
    for ((i = 0; i < 200; i++)); do
        server_listening && return 0
        kill -0 "$DNSMASQ_PID" 2>/dev/null || break
        sleep 0.05
    done
    tn_fail "dnsmasq did not start listening on port 67 ($range)"
}
stop_dnsmasq() {
    local i
    tn_stop_pid "$DNSMASQ_PID"
    DNSMASQ_PID=""
    for ((i = 0; i < 100; i++)); do
        server_listening || return 0
        sleep 0.05
    done
    tn_fail "a DHCP server still listens on port 67 after stopping dnsmasq"
}
# A failure shows dnsmasq's view too.
fail() {
    [[ -s $DNSMASQ_LOG ]] && { echo "---- dnsmasq log (last 25 lines)"; tail -n 25 "$DNSMASQ_LOG"; }
    tn_fail "$@"
}
send() { printf '%s\n' "$1" >&"$DEMO_IN_FD"; }
binds() { grep -c "DHCP bound: address" "$DEMO_LOG" || true; }
bound_addr() { grep -oE "DHCP bound: address [0-9.]+" "$DEMO_LOG" | tail -n 1 | awk '{print $4}'; }
dnsmasq_count() { grep -c -- "$1" "$DNSMASQ_LOG" || true; }

start_dnsmasq 198.18.0.100,198.18.0.150,255.255.255.0,2m
tn_capture_start
tn_demo_start

# 1. Bound (the address is probed for about 7 s first) and answering ping.
tn_wait_log "DHCP bound: address 198\.18\.0\.1[0-4][0-9]|DHCP bound: address 198\.18\.0\.150" 30 ||
    fail "step 1: no lease from dnsmasq within 30 s"
addr=$(bound_addr)
grep -qE "DHCP bound: address $addr mask 255.255.255.0 router [0-9.]+ DNS 198.18.0.1 - lease 120 s T1 60 s T2 105 s" "$DEMO_LOG" ||
    { grep "DHCP bound" "$DEMO_LOG"; fail "step 1: lease values"; }
STACK_IP=$addr
tn_wait_reachable 5 || fail "step 1: $addr does not answer ping"
echo "ok: bound to $addr, answers ping"

# 2. renew: a unicast REQUEST to the server, acknowledged.
n=$(binds)
acks=$(dnsmasq_count "DHCPACK")
send renew
tn_wait_log "DHCP bound: address $addr" 10 $((n + 1)) || fail "step 2: renew not acknowledged"
(($(dnsmasq_count "DHCPACK") > acks)) || fail "step 2: dnsmasq logged no new DHCPACK"
echo "ok: renew acknowledged"

# 3. Link bounce: the stack asks for its address again (option 50).
n=$(binds)
lx ip link set "$IF_LINUX" down
tn_wait_log 'link down$' 3 || fail "step 3: link down not seen"
lx ip link set "$IF_LINUX" up
tn_wait_oper_up "$NS_LINUX" "$IF_LINUX"
tn_wait_log "DHCP bound: address $addr" 30 $((n + 1)) || fail "step 3: no ACK after the link bounce"
echo "ok: link bounce re-requested $addr and was acknowledged"

# 4. dnsmasq on another range NAKs the old address; the client starts over.
stop_dnsmasq
start_dnsmasq 198.18.0.200,198.18.0.250,255.255.255.0,2m
naks=$(dnsmasq_count "DHCPNAK")
# A renewing client retransmits only at its next coarse tick (RFC 2131
# 4.4.5 lets it wait up to half the time to T2), so a REQUEST lost under
# load is sent again by hand.
for ((try = 0; try < 4; try++)); do
    send renew
    for ((i = 0; i < 40; i++)); do
        (($(dnsmasq_count "DHCPNAK") > naks)) && break 2
        sleep 0.1
    done
done
(($(dnsmasq_count "DHCPNAK") > naks)) || fail "step 4: dnsmasq logged no DHCPNAK after 4 renews"
tn_wait_log "DHCP bound: address 198\.18\.0\.2[0-5][0-9]" 30 || fail "step 4: NAKed but no lease on the new range"
addr=$(bound_addr)
echo "ok: NAKed, discovered again, bound to $addr"

# 5. release reaches the server.
send release
for ((i = 0; i < 50; i++)); do
    (($(dnsmasq_count "DHCPRELEASE") > 0)) && break
    sleep 0.1
done
(($(dnsmasq_count "DHCPRELEASE") > 0)) || fail "step 5: dnsmasq logged no DHCPRELEASE"
echo "ok: release in dnsmasq's log"

# 6. The address reserved for the stack is held by Linux: the probe finds
#    it, the client declines it, waits (RFC 2131 3.1 step 5: at least
#    10 s) and binds one of the range: dnsmasq no longer offers a reserved
#    address that was declined. dnsmasq broadcasts its replies here: a
#    reply sent to the held address would stay inside Linux.
stop_dnsmasq
held=198.18.0.200
lx ip addr add "$held/24" dev "$IF_LINUX"
start_dnsmasq 198.18.0.201,198.18.0.210,255.255.255.0,2m --dhcp-host="$STACK_MAC,$held" --dhcp-broadcast
n=$(binds)
send renew
tn_wait_log "DHCP bound: address" 45 $((n + 1)) || fail "step 6: no address bound after the conflict"
(($(dnsmasq_count "DHCPDECLINE") > 0)) || fail "step 6: dnsmasq logged no DHCPDECLINE"
lx ip addr del "$held/24" dev "$IF_LINUX"
addr=$(bound_addr)
[[ $addr =~ ^198\.18\.0\.(20[1-9]|210)$ ]] || fail "step 6: bound to $addr, not one of the range"
echo "ok: $held declined, bound to $addr"

# 7. A gratuitous ARP for the bound address is defended once; a second
#    within 10 s makes the client give the address up.
backoffs() { grep -c "DHCP backing off" "$DEMO_LOG" || true; }
n=$(backoffs)
lx arping -q -U -c 1 -i "$IF_LINUX" -S "$addr" "$addr" >/dev/null 2>&1 || true
sleep 1
(($(backoffs) == n)) || fail "step 7: gave up after one conflicting ARP"
lx arping -q -U -c 1 -i "$IF_LINUX" -S "$addr" "$addr" >/dev/null 2>&1 || true
tn_wait_log "DHCP backing off" 5 $((n + 1)) || fail "step 7: kept the address after a second conflict"
echo "ok: one conflict defended, the second gave the address up"

tn_demo_stop
stop_dnsmasq
# The unicast renewal and the re-request with option 50, on the wire.
cap=(-r "$CAP_FILE" -Y)
(($(tshark "${cap[@]}" "eth.src == $STACK_MAC && dhcp.option.dhcp == 3 && ip.dst == 198.18.0.1" 2>/dev/null | wc -l) > 0)) ||
    fail "no unicast REQUEST to the server on the wire"
(($(tshark "${cap[@]}" "eth.src == $STACK_MAC && dhcp.option.dhcp == 3 && dhcp.option.requested_ip_address && ip.dst == 255.255.255.255 && ip.src != 0.0.0.0" 2>/dev/null | wc -l) > 0)) ||
    fail "no REQUEST with option 50 after the link bounce on the wire"
(($(tshark "${cap[@]}" "eth.src == $STACK_MAC && arp.src.proto_ipv4 == $addr && arp.dst.proto_ipv4 == $addr" 2>/dev/null | wc -l) > 0)) ||
    fail "no announcement defending $addr on the wire"
tn_capture_check 10
echo "PASS: dhcp"
