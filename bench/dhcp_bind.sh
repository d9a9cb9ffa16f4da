#!/usr/bin/env bash
# Time from link up to a bound lease, the stack beside two Linux DHCP
# clients, all on the same dnsmasq in one run:
#   stack            oryn-demo (ip4.address = dhcp), started with its link
#                    down; the clock starts when the link comes up and stops
#                    at "DHCP bound"; with conflict detection off and on
#                    (ip4.acd; on = RFC 5227 probing before use)
#   udhcpc           busybox udhcpc -q on a veth of its own, started the
#                    moment that link comes up (the same way); without and with -a (its ARP
#                    check of the offered address)
#   dhclient         ISC dhclient -1 (no address check): it returns once bound
# The clients without detection are the floor. ROUNDS rounds (default 5)
# of each; medians in milliseconds and the ratios of the stack to the
# clients. Needs root, dnsmasq, busybox, dhclient and a built tree
# (ORYN_BUILD, default build/plain).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
ROUNDS=${ROUNDS:-5}
if [[ $(id -u) -ne 0 ]]; then
    echo "dhcp_bind.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
for t in dnsmasq busybox dhclient; do
    command -v "$t" >/dev/null || { echo "dhcp_bind.sh needs $t" >&2; exit 1; }
done
tn_setup dhb
# The Linux clients' link: NS_CLI/oryn-cli0 to a second interface of the
# server's namespace (198.18.2.1/24).
NS_CLI=oryn-dhb-cli-$$
ip netns add "$NS_CLI"
TN_NETNS+=("$NS_CLI")
ip link add name oryn-cli0 netns "$NS_CLI" type veth peer name oryn-linux1 netns "$NS_LINUX"
ip -n "$NS_CLI" link set lo up
ip -n "$NS_LINUX" addr add 198.18.2.1/24 dev oryn-linux1
ip -n "$NS_LINUX" link set oryn-linux1 up

ip netns exec "$NS_LINUX" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --user=root \
    --interface="$IF_LINUX" --interface=oryn-linux1 --bind-interfaces --no-ping \
    --dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0,10m \
    --dhcp-range=198.18.2.100,198.18.2.150,255.255.255.0,10m --dhcp-authoritative \
    --log-facility="$TN_TMP/dnsmasq.log" --dhcp-leasefile="$TN_TMP/leases" \
    --pid-file="$TN_TMP/dnsmasq.pid" &
TN_PIDS+=($!)
for ((i = 0; i < 200; i++)); do
    ip netns exec "$NS_LINUX" ss -Hlun 'sport = :67' | grep -q . && break
    sleep 0.05
done

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# One stack round: RESULT = ms from link up to "DHCP bound".
stack_round() {
    local acd=$1 t0 i
    tn_write_cfg "ip4.address = dhcp" "ip4.acd = $acd"
    sed -i '/^ip4.address = 198/d; /^ip4.netmask/d; /^ip4.gateway/d' "$TN_TMP/home/oryn.cfg"
    ip -n "$NS_LINUX" link set "$IF_LINUX" down
    tn_demo_start
    tn_wait_log "link down" 5 || tn_fail "stack: link down not seen"
    t0=$(now_ms)
    ip -n "$NS_LINUX" link set "$IF_LINUX" up
    for ((i = 0; i < 10000; i++)); do
        grep -q "DHCP bound" "$DEMO_LOG" && break
        sleep 0.002
    done
    grep -q "DHCP bound" "$DEMO_LOG" || tn_fail "stack (acd $acd): not bound within 20 s"
    RESULT=$(($(now_ms) - t0))
    tn_demo_stop
}

# One Linux client round: RESULT = ms from link up to the client's return.
client_round() {
    local t0 rc=0
    ip -n "$NS_CLI" link set oryn-cli0 up
    ip -n "$NS_LINUX" link set oryn-linux1 down
    rm -f "$TN_TMP/dhclient.leases" "$TN_TMP/dhclient.pid"
    t0=$(now_ms)
    ip -n "$NS_LINUX" link set oryn-linux1 up
    case $1 in
    udhcpc) timeout 20 ip netns exec "$NS_CLI" busybox udhcpc -f -q -n -t 10 -T 1 -i oryn-cli0 \
        -s /bin/true >/dev/null 2>&1 || rc=$? ;;
    udhcpc-a) timeout 20 ip netns exec "$NS_CLI" busybox udhcpc -f -q -n -t 10 -T 1 -a -i oryn-cli0 \
        -s /bin/true >/dev/null 2>&1 || rc=$? ;;
    dhclient) timeout 20 ip netns exec "$NS_CLI" dhclient -4 -1 -sf /bin/true \
        -pf "$TN_TMP/dhclient.pid" -lf "$TN_TMP/dhclient.leases" oryn-cli0 >/dev/null 2>&1 || rc=$? ;;
    esac
    local t1
    t1=$(now_ms)
    # dhclient stays on as a daemon once bound: its own pid file names it.
    [[ -s $TN_TMP/dhclient.pid ]] && tn_stop_pid "$(cat "$TN_TMP/dhclient.pid")"
    ((rc == 0)) || tn_fail "$1: no lease (status $rc)"
    RESULT=$((t1 - t0))
}

declare -A runs
for ((r = 0; r < ROUNDS; r++)); do
    stack_round off && runs[stack-off]+="$RESULT "
    client_round udhcpc && runs[udhcpc]+="$RESULT "
    client_round dhclient && runs[dhclient]+="$RESULT "
    stack_round on && runs[stack-on]+="$RESULT "
    client_round udhcpc-a && runs[udhcpc-a]+="$RESULT "
done
declare -A med
printf '%-10s %8s   %s\n' client median_ms "rounds (ms)"
for k in stack-off udhcpc dhclient stack-on udhcpc-a; do
    med[$k]=$(tr ' ' '\n' <<<"${runs[$k]}" | grep . | median)
    printf '%-10s %8s   %s\n' "$k" "${med[$k]}" "${runs[$k]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
echo "ratios (median over median):"
echo "  stack, detection off / udhcpc:      $(ratio "${med[stack-off]}" "${med[udhcpc]}")"
echo "  stack, detection off / dhclient:    $(ratio "${med[stack-off]}" "${med[dhclient]}")"
echo "  stack, detection on  / udhcpc -a:   $(ratio "${med[stack-on]}" "${med[udhcpc-a]}")"
echo "  stack, detection on  / off:         $(ratio "${med[stack-on]}" "${med[stack-off]}")"
