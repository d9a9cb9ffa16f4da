#!/usr/bin/env bash
# Bulk TCP between Linux and the demo's services over a path that reorders:
# Linux's address moves to a second veth pair inside its namespace, and a
# forwarder there passes every frame between that pair and the stack's link,
# holding a quarter of them back behind up to three later ones. Linux into
# discard, from
# chargen and through echo both ways must stay byte-exact (by digest) and
# finish with both FINs.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_reorder
tn_setup tcpr

lx ip addr del "$LINUX_IP/$PREFIX" dev "$IF_LINUX"
lx ip link add oryn-lxk type veth peer name oryn-lxr
tn_plain_link "$NS_LINUX" oryn-lxk
tn_plain_link "$NS_LINUX" oryn-lxr
for dev in "$IF_LINUX" oryn-lxr; do
    lx sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1"
    lx ip link set "$dev" arp off
done
lx ip addr add "$LINUX_IP/$PREFIX" dev oryn-lxk
lx ip link set oryn-lxk up
lx ip link set oryn-lxr up
tn_wait_oper_up "$NS_LINUX" oryn-lxk
tn_wait_oper_up "$NS_LINUX" oryn-lxr
ip netns exec "$NS_LINUX" python3 "$TN_ROOT/scripts/lib/frame_reorder.py" oryn-lxr "$IF_LINUX" 25 1 >"$TN_TMP/reorder.log" 2>&1 &
TN_PIDS+=($!)
for ((i = 0; i < 100; i++)); do
    grep -q "frame_reorder: ready" "$TN_TMP/reorder.log" && break
    sleep 0.05
done
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping through the forwarder"

load=$TN_ROOT/scripts/lib/tcp_load.py
size=${TCP_REORDER_SIZE:-$((100 * 1024 * 1024))}
lx timeout 120 python3 "$load" discard "$STACK_IP" "$size" || tn_fail "discard"
tn_wait_log "tcp discard: .* bytes in $size " 5 || tn_fail "discard did not count $size bytes"
lx timeout 120 python3 "$load" chargen "$STACK_IP" "$size" || tn_fail "chargen"
lx timeout 120 python3 "$load" echo "$STACK_IP" "$size" || { printf 'pcbs\n' >&"$DEMO_IN_FD"; sleep 0.5; lx ss -tanmi >&2; cat "$TN_TMP/reorder.log" >&2; tn_fail "echo"; }
tn_stop_pid "${TN_PIDS[-1]}" TERM
grep -E "frame_reorder: [0-9]+ frames forwarded, [1-9][0-9]* held back" "$TN_TMP/reorder.log" ||
    tn_fail "the forwarder reordered nothing"
tn_demo_stop
echo "PASS: tcp_reorder"
