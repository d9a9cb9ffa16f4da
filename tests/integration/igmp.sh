#!/usr/bin/env bash
# IGMP against a Linux bridge as querier (IGMP version 2, then 3) in the
# Linux namespace: a join shows in the bridge's group table; reports come
# within the maximum response time, with TTL 1 and router alert; group
# traffic reaches the demo's echo only while joined; another host's report
# suppresses ours; a leave goes to 224.0.0.2 and the bridge's entry goes.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root igmp
tn_setup igmp
peer=$TN_ROOT/scripts/lib/igmp_peer.py
group=239.1.2.3
br=oryn-br0

# The Linux end becomes a port of a bridge that snoops and queries: every
# 2 s, answers due within 1 s (timers in hundredths of a second).
lx ip link add "$br" type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 2 \
    mcast_query_interval 200 mcast_query_response_interval 100 mcast_startup_query_interval 200 \
    mcast_last_member_interval 50 mcast_last_member_count 2
lx ip addr flush dev "$IF_LINUX"
lx ip link set "$IF_LINUX" master "$br"
lx ip addr add "$LINUX_IP/$PREFIX" dev "$br"
lx ip link set "$br" up
tn_wait_oper_up "$NS_LINUX" "$br"
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping over the bridge"
demo_cmd() { printf '%s\n' "$1" >&"$DEMO_IN_FD"; }
# The stack's port only: the injected report of "another host" left one
# for the bridge's own port too.
in_mdb() { lx bridge mdb show dev "$br" | grep -q "port $IF_LINUX grp $group"; }
wait_mdb() { # present|absent SECONDS
    local want=$1 i
    for ((i = 0; i < $2 * 10; i++)); do
        if in_mdb; then [[ $want == present ]] && return 0; else [[ $want == absent ]] && return 0; fi
        sleep 0.1
    done
    return 1
}

lx python3 "$peer" echo "$group" 7 "$LINUX_IP" "$STACK_IP" 0 || tn_fail "group traffic before the join"
demo_cmd "join $group"
tn_wait_log "join $group: Ok" 5 || tn_fail "the demo did not join $group"
wait_mdb present 5 || { lx bridge mdb show; tn_fail "the join does not show in the bridge's group table"; }
echo "ok: the join shows in the bridge's group table (v2 querier)"
lx python3 "$peer" echo "$group" 7 "$LINUX_IP" "$STACK_IP" 1 || tn_fail "group traffic while joined"
t0=$(date +%s.%N)
sleep 6 # two or three queries and their answers
t1=$(date +%s.%N)

demo_cmd "leave $group"
tn_wait_log "leave $group: Ok" 5 || tn_fail "the demo did not leave $group"
wait_mdb absent 10 || { lx bridge mdb show; tn_fail "the bridge kept the group after the leave"; }
echo "ok: after the leave the bridge's entry went"
lx python3 "$peer" echo "$group" 7 "$LINUX_IP" "$STACK_IP" 0 || tn_fail "group traffic after the leave"
t3=$(date +%s.%N)

# IGMP version 3 querier: its queries are answered as a version 2 host does.
lx ip link set "$br" type bridge mcast_igmp_version 3
demo_cmd "join $group"
wait_mdb present 5 || { lx bridge mdb show; tn_fail "the join does not show (v3 querier)"; }
echo "ok: the join shows in the bridge's group table (v3 querier)"
sleep 5
lx python3 "$peer" echo "$group" 7 "$LINUX_IP" "$STACK_IP" 1 || tn_fail "group traffic while joined (v3)"
t4=$(date +%s.%N)

# Another host's report cancels ours: the bridge stops querying, our own
# query (10 s to answer) is followed by a report from another host; a
# query alone (2 s) is answered.
lx ip link set "$br" type bridge mcast_querier 0
sleep 2.5 # a query of the bridge already sent is answered by now
t5=$(date +%s.%N)
lx /usr/bin/python3 "$peer" query "$br" 100 198.18.0.77 "$group" >/dev/null 2>&1 ||
    tn_fail "sending query and report"
sleep 10.5
t6=$(date +%s.%N)
lx /usr/bin/python3 "$peer" query "$br" 20 >/dev/null 2>&1 || tn_fail "sending a query"
sleep 2.5
t7=$(date +%s.%N)

tn_demo_stop
tn_capture_check 5
cap=$TN_TMP/stack-frames.pcapng
mine="eth.src == $STACK_MAC"
# Every IGMP message of the stack: TTL 1 and router alert.
bad=$(tshark -r "$cap" -Y "$mine && igmp && !(ip.ttl == 1 && ip.opt.ra)" 2>/dev/null | wc -l)
((bad == 0)) || tn_fail "$bad IGMP messages of the stack without TTL 1 and router alert"
# The stack's reports and the bridge's general queries, with their times.
tshark -r "$cap" -Y "igmp.type == 0x11 && ip.dst == 224.0.0.1 && !($mine)" \
    -T fields -e frame.time_epoch -e igmp.version 2>/dev/null >"$TN_TMP/queries"
tshark -r "$cap" -Y "$mine && igmp.type == 0x16 && igmp.maddr == $group" \
    -T fields -e frame.time_epoch 2>/dev/null >"$TN_TMP/reports"
# Queries of the bridge while joined (before the leave, between t3 and t4)
# are answered within their 1 s (the 1.0 s plus scheduling slack).
answered=$(awk -v t0="$t0" -v t1="$t1" -v t3="$t3" -v t4="$t4" 'NR == FNR {r[NR] = $1; n = NR; next}
    (($1 > t0 && $1 < t1 - 1.5) || ($1 > t3 + 1 && $1 < t4 - 1.5)) {
        q++; for (i = 1; i <= n; i++) if (r[i] >= $1 && r[i] <= $1 + 1.3) {a++; break}
        if ($2 == 3) v3++ }
    END {printf "%d %d %d\n", q, a, v3}' "$TN_TMP/reports" "$TN_TMP/queries")
read -r nq na nv3 <<<"$answered"
((nq >= 2 && na == nq)) || tn_fail "$na of $nq queries answered within the maximum response time"
((nv3 >= 1)) || tn_fail "no version 3 query seen"
echo "ok: $na of $nq queries ($nv3 of version 3) answered within the maximum response time"
# Counted from the other host's report on: a report of ours that left
# before it (a delay of one tick) is no fault.
other=$(tshark -r "$cap" -Y "igmp.type == 0x16 && ip.src == 198.18.0.77" -T fields -e frame.time_epoch \
    2>/dev/null | tail -1)
[[ -n $other ]] || tn_fail "the other host's report is not in the capture"
suppressed=$(awk -v a="$other" -v b="$t6" '$1 > a && $1 < b' "$TN_TMP/reports" | wc -l)
((suppressed == 0)) || tn_fail "$suppressed reports despite another host's report"
answered_own=$(awk -v a="$t6" -v b="$t7" '$1 > a && $1 < b' "$TN_TMP/reports" | wc -l)
((answered_own >= 1)) || tn_fail "no report to a query without another host's report"
echo "ok: another host's report suppressed ours"
leaves=$(tshark -r "$cap" -Y "$mine && igmp.type == 0x17 && ip.dst == 224.0.0.2 && igmp.maddr == $group" \
    2>/dev/null | wc -l)
((leaves >= 1)) || tn_fail "no leave to 224.0.0.2"
echo "ok: the leave went to 224.0.0.2"
echo "PASS: igmp"
