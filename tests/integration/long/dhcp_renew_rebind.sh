#!/usr/bin/env bash
# The DHCP client's lease timers against real servers, by themselves (about
# 3 minutes; not in the test command):
#   1. dnsmasq gives a 3-minute lease; the client renews at T1 without being
#      asked (unicast to dnsmasq, acknowledged);
#   2. dnsmasq is stopped, the next renewal goes unanswered, and ISC dhcpd
#      (dhcpd -4 -f) answers on the same address: at T2 the client rebinds
#      (broadcast) and dhcpd acknowledges;
#   3. the whole lease against dhcpd: released, started over (discover,
#      offer, request, ack with dhcpd's times), renewed on command, released
#      again, each seen in dhcpd's log.
# A 3-minute lease, not 2: the client's lease timers tick once a minute, and
# a 2-minute lease puts T1 and T2 on the same tick, where the client goes
# straight to rebinding.
#   sudo ORYN_BUILD=$PWD/build/plain bash tests/integration/long/dhcp_renew_rebind.sh
set -euo pipefail
source "$(dirname "$0")/../../../scripts/lib/testnet.sh"
tn_require_root dhcp_renew_rebind
tn_need_tool dnsmasq
tn_need_tool dhcpd
tn_setup dhcpl
tn_write_cfg "ip4.address = dhcp"
sed -i '/^ip4.address = 198/d; /^ip4.netmask/d; /^ip4.gateway/d' "$TN_TMP/home/oryn.cfg"

server_listening() { lx ss -Hlun 'sport = :67' 2>/dev/null | grep -q .; }
wait_listening() {
    local i
    for ((i = 0; i < 200; i++)); do
        server_listening && return 0
        sleep 0.05
    done
    fail "$1 does not listen on port 67"
}
DNSMASQ_LOG=$TN_TMP/dnsmasq.log
DHCPD_LOG=$TN_TMP/dhcpd.log
fail() {
    local f
    for f in "$DNSMASQ_LOG" "$DHCPD_LOG"; do
        [[ -s $f ]] && { echo "---- $(basename "$f") (last 20 lines)"; tail -n 20 "$f"; }
    done
    tn_fail "$@"
}
send() { printf '%s\n' "$1" >&"$DEMO_IN_FD"; }
bound_count() { grep -c "DHCP bound: address" "$DEMO_LOG" || true; }
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# dnsmasq, run by "ip netns exec" directly so that $! is dnsmasq itself.
ip netns exec "$NS_LINUX" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --user=root \
    --interface="$IF_LINUX" --bind-interfaces --dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,3m \
    --dhcp-option=6,198.18.0.1 --dhcp-authoritative --log-dhcp --no-ping \
    --log-facility="$DNSMASQ_LOG" --dhcp-leasefile="$TN_TMP/leases" --pid-file="$TN_TMP/dnsmasq.pid" &
DNSMASQ_PID=$!
TN_PIDS+=("$DNSMASQ_PID")
wait_listening dnsmasq

tn_capture_start
tn_demo_start
t_start=$SECONDS

# 1. Bound by dnsmasq; renews at T1 by itself (the first timer tick after
#    it, at most 60 s late).
tn_wait_log "DHCP bound: address 198\.18\.0\.1[0-5][0-9]" 30 || fail "step 1: no lease from dnsmasq"
addr=$(grep -oE "DHCP bound: address [0-9.]+" "$DEMO_LOG" | tail -n 1 | awk '{print $4}')
grep -qE "DHCP bound: address $addr mask 255.255.255.0 router 198.18.0.1 DNS 198.18.0.1 - lease 180 s T1 [0-9]+ s T2 [0-9]+ s" "$DEMO_LOG" ||
    fail "step 1: lease values from dnsmasq (it varies T1 and T2 a little)"
acks=$(count "$DNSMASQ_LOG" DHCPACK)
# (State changes as short as RENEWING are not always printed: the renewal
# shows as the next "bound" line.)
tn_wait_log "DHCP bound: address $addr" 75 2 || fail "step 1: no renewal acknowledged within 75 s"
(($(count "$DNSMASQ_LOG" DHCPACK) > acks)) || fail "step 1: dnsmasq logged no ACK for the renewal"
echo "ok: bound to $addr by dnsmasq, renewed at T1 by itself ($((SECONDS - t_start)) s)"

# 2. dnsmasq goes. The next tick renews (unicast, unanswered: the client
#    does not resend while renewing); only then ISC dhcpd starts on the
#    same address and range (it would answer the renewal, which needs no
#    server id), and the tick after that rebinds (broadcast) to dhcpd.
tn_stop_pid "$DNSMASQ_PID"
unicast_requests() {
    tshark -r "$CAP_FILE" -Y "eth.src == $STACK_MAC && dhcp.option.dhcp == 3 && ip.dst == 198.18.0.1" 2>/dev/null | wc -l
}
# The renewal of step 1 is the only unicast REQUEST so far; the capture
# file may not hold it yet, so the count to wait for is 2, not one more.
for ((i = 0; i < 40 && $(unicast_requests) < 2; i++)); do sleep 2; done
(($(unicast_requests) >= 2)) || fail "step 2: no renewal after dnsmasq stopped"
cat >"$TN_TMP/dhcpd.conf" <<EOF
authoritative;
default-lease-time 180;
max-lease-time 180;
subnet 198.18.0.0 netmask 255.255.255.0 {
    range 198.18.0.100 198.18.0.150;
    option routers 198.18.0.1;
    option domain-name-servers 198.18.0.1;
}
EOF
: >"$TN_TMP/dhcpd.leases"
ip netns exec "$NS_LINUX" dhcpd -4 -f -d -cf "$TN_TMP/dhcpd.conf" -lf "$TN_TMP/dhcpd.leases" \
    -pf "$TN_TMP/dhcpd.pid" "$IF_LINUX" >"$DHCPD_LOG" 2>&1 &
TN_PIDS+=($!)
wait_listening dhcpd
n=$(bound_count)
tn_wait_log "DHCP bound: address $addr" 75 $((n + 1)) || fail "step 2: no rebinding acknowledged within 75 s"
grep -q "DHCPACK on $addr to $STACK_MAC" "$DHCPD_LOG" || fail "step 2: dhcpd logged no ACK for $addr"
grep -E "DHCP bound: address $addr" "$DEMO_LOG" | tail -n 1 | grep -q "lease 180 s T1 90 s T2 157 s" ||
    fail "step 2: lease values from dhcpd"
echo "ok: rebound at T2 by ISC dhcpd ($((SECONDS - t_start)) s)"

# 3. The whole lease against dhcpd.
send release
for ((i = 0; i < 50; i++)); do
    grep -q "DHCPRELEASE of $addr" "$DHCPD_LOG" && break
    sleep 0.1
done
grep -q "DHCPRELEASE of $addr" "$DHCPD_LOG" || fail "step 3: dhcpd logged no DHCPRELEASE"
n=$(bound_count)
send renew
tn_wait_log "DHCP bound: address 198\.18\.0\.1[0-5][0-9]" 30 $((n + 1)) || fail "step 3: no new lease from dhcpd"
for m in DHCPDISCOVER DHCPOFFER DHCPREQUEST DHCPACK; do
    grep -q "$m" "$DHCPD_LOG" || fail "step 3: no $m in dhcpd's log"
done
addr=$(grep -oE "DHCP bound: address [0-9.]+" "$DEMO_LOG" | tail -n 1 | awk '{print $4}')
STACK_IP=$addr
tn_wait_reachable 5 || fail "step 3: $addr does not answer ping"
acks=$(count "$DHCPD_LOG" "DHCPACK on $addr")
n=$(bound_count)
send renew
tn_wait_log "DHCP bound: address $addr" 10 $((n + 1)) || fail "step 3: renew not acknowledged by dhcpd"
(($(count "$DHCPD_LOG" "DHCPACK on $addr") > acks)) || fail "step 3: dhcpd logged no ACK for the renewal"
send release
for ((i = 0; i < 50; i++)); do
    (($(count "$DHCPD_LOG" "DHCPRELEASE of $addr") > 0)) && break
    sleep 0.1
done
grep -q "DHCPRELEASE of $addr" "$DHCPD_LOG" || fail "step 3: dhcpd logged no second DHCPRELEASE"
echo "ok: discover, offer, request, ack, ping, renew, release against dhcpd"

tn_demo_stop
# On the wire: the renewal at T1 unicast, the rebinding broadcast.
cap=(-r "$CAP_FILE" -Y)
(($(tshark "${cap[@]}" "eth.src == $STACK_MAC && dhcp.option.dhcp == 3 && ip.dst == 198.18.0.1 && ip.src != 0.0.0.0" 2>/dev/null | wc -l) > 0)) ||
    fail "no unicast REQUEST (renewal) on the wire"
(($(tshark "${cap[@]}" "eth.src == $STACK_MAC && dhcp.option.dhcp == 3 && ip.dst == 255.255.255.255 && ip.src != 0.0.0.0 && !dhcp.option.dhcp_server_id" 2>/dev/null | wc -l) > 0)) ||
    fail "no broadcast REQUEST without a server id (rebinding) on the wire"
tn_capture_check 10
echo "PASS: dhcp_renew_rebind ($((SECONDS - t_start)) s)"
