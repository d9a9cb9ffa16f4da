#!/usr/bin/env bash
# The resolver against real servers, through oryn-demo's "resolve NAME"
# (getaddrinfo): dnsmasq in the Linux namespace serves a hosts file, CNAMEs
# and records with their own TTLs: an A record, a CNAME chain, an AAAA-only
# name, NXDOMAIN (one failure), a second lookup from the cache with no
# query, a TTL-0 answer not cached, a 2-second answer asked again once it
# ran out. Then server 0 is silent (its queries dropped) and unbound is
# server 1: server 0 is asked four times at 1 and 2 second steps, then
# server 1 answers. In the capture every lookup has its own source port
# (1024 or above) and identifier, and no frame is malformed.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root dns
for tool in dnsmasq unbound nft tshark; do
    command -v "$tool" >/dev/null || tn_fail "dns: '$tool' is not installed (scripts/install-deps.sh)"
done
tn_setup dns

SILENT_IP=198.18.0.3
UNBOUND_IP=198.18.0.4
ip -n "$NS_LINUX" addr add "$SILENT_IP/$PREFIX" dev "$IF_LINUX"
ip -n "$NS_LINUX" addr add "$UNBOUND_IP/$PREFIX" dev "$IF_LINUX"
# Server 0 of the last step hears nothing and says nothing.
lx nft -f - <<EOF || tn_fail "nftables rule for the silent server"
table ip oryn_dns {
    chain input {
        type filter hook input priority 0;
        ip daddr $SILENT_IP udp dport 53 drop
    }
}
EOF

cat >"$TN_TMP/hosts" <<EOF
198.18.0.20 www.test
fd00::42 v6only.test
EOF
DNSMASQ_LOG=$TN_TMP/dnsmasq.log
tn_spawn lx dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$TN_TMP/hosts" \
    --listen-address="$LINUX_IP" --bind-interfaces --port=53 --user=root --pid-file= \
    --local=/test/ --local-ttl=300 \
    --cname=alias.test,www.test --cname=chain.test,alias.test \
    --host-record=zero.test,198.18.0.30,0 --host-record=short.test,198.18.0.31,2 \
    --log-queries --log-facility="$DNSMASQ_LOG"

cat >"$TN_TMP/unbound.conf" <<EOF
server:
    interface: $UNBOUND_IP
    port: 53
    access-control: 198.18.0.0/24 allow
    do-ip6: no
    username: ""
    chroot: ""
    directory: "$TN_TMP"
    pidfile: ""
    use-syslog: no
    verbosity: 1
    module-config: "iterator"
    local-zone: "test." static
    local-data: "slow.test. 60 IN A 198.18.0.40"
remote-control:
    control-enable: no
EOF
tn_spawn lx unbound -d -c "$TN_TMP/unbound.conf" >"$TN_TMP/unbound.log" 2>&1

wait_for_file_line() {
    local file=$1 pattern=$2 what=$3 i
    for ((i = 0; i < 100; i++)); do
        grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    cat "$file" >&2 || true
    tn_fail "$what did not start"
}
wait_for_file_line "$DNSMASQ_LOG" "started, version" dnsmasq
wait_for_file_line "$TN_TMP/unbound.log" "start of service" unbound

tn_write_cfg "ip4.nameserver = $LINUX_IP"
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
# tshark may still be getting ready after it said so: the queries are
# checked on the wire, so wait until the capture holds a frame of the stack.
capture_sees_stack() {
    tshark -r "$CAP_FILE" -Y "eth.src == $STACK_MAC" 2>/dev/null | grep -q .
}
for ((i = 0; i < 50; i++)); do
    lx ping -c 1 -W 1 -q "$STACK_IP" >/dev/null 2>&1 || true
    capture_sees_stack && break
    sleep 0.2
done
capture_sees_stack || { cat "$TN_TMP/tshark.log" >&2; ls -la "$CAP_FILE" >&2; tn_fail "the capture does not show the stack's frames"; }

# resolve NAME EXPECTED [COUNT]: asks the demo and waits for the COUNTth
# answer line for NAME, which must read EXPECTED.
resolve() {
    local name=$1 want=$2 count=${3:-1}
    printf 'resolve %s\n' "$name" >&"$DEMO_IN_FD"
    tn_wait_log "resolve $name: " 20 "$count" || tn_fail "resolve $name: no answer"
    local got
    got=$(grep -E -- "resolve $name: " "$DEMO_LOG" | sed -n "${count}p")
    [[ $got == *"resolve $name: $want" ]] || tn_fail "resolve $name: got '$got', expected '$want'"
}
# Queries dnsmasq saw for NAME of TYPE from the stack.
asked() {
    grep -cF "query[$2] $1 from $STACK_IP" "$DNSMASQ_LOG" || true
}
expect_asked() {
    local n
    n=$(asked "$1" "$2")
    [[ $n -eq $3 ]] || tn_fail "$4: dnsmasq saw $n $2 queries for $1, expected $3"
}

resolve www.test 198.18.0.20
expect_asked www.test A 1 "A record"
resolve www.test 198.18.0.20 2
expect_asked www.test A 1 "second lookup from the cache"
resolve chain.test 198.18.0.20
resolve v6only.test fd00:0:0:0:0:0:0:42
expect_asked v6only.test AAAA 1 "AAAA after an empty A answer"
resolve missing.test "failed (EAI_FAIL)"
sleep 1.2 # a retry or a second report would come within a tick
[[ $(grep -c "resolve missing.test: " "$DEMO_LOG") -eq 1 ]] || tn_fail "NXDOMAIN: more than one report"
expect_asked missing.test A 1 "NXDOMAIN"
resolve zero.test 198.18.0.30
resolve zero.test 198.18.0.30 2
expect_asked zero.test A 2 "TTL 0 not cached"
resolve short.test 198.18.0.31
resolve short.test 198.18.0.31 2
expect_asked short.test A 1 "TTL 2 cached"
sleep 3.2
resolve short.test 198.18.0.31 3
expect_asked short.test A 2 "TTL 2 asked again after it ran out"

printf 'dnsserver 0 %s\ndnsserver 1 %s\n' "$SILENT_IP" "$UNBOUND_IP" >&"$DEMO_IN_FD"
tn_wait_log "dns server 1 is $UNBOUND_IP" 5 || tn_fail "the demo did not take the servers"
resolve slow.test 198.18.0.40

tn_demo_stop
# Retransmissions to the silent server are expected, and tshark notes them.
tn_capture_check 10 dns.retransmission

# Every query the stack sent: time, server, source port, identifier, name.
tshark -r "$CAP_FILE" -Y "ip.src == $STACK_IP && dns && dns.flags.response == 0" -T fields \
    -e frame.time_relative -e ip.dst -e udp.srcport -e dns.id -e dns.qry.name \
    >"$TN_TMP/queries.txt" 2>/dev/null || tn_fail "tshark could not read the capture"
if ! python3 - "$TN_TMP/queries.txt" "$LINUX_IP" "$SILENT_IP" "$UNBOUND_IP" <<'EOF'; then
import sys
rows = [l.split("\t") for l in open(sys.argv[1]).read().splitlines() if l.strip()]
dnsmasq, silent, unbound = sys.argv[2:5]
bad = [r for r in rows if int(r[2]) < 1024]
if bad:
    sys.exit(f"source ports below 1024: {bad}")
# dnsmasq answers at once: each of its queries is a lookup of its own.
pairs = [(r[2], r[3]) for r in rows if r[1] == dnsmasq]
if len(pairs) < 9 or len(set(pairs)) != len(pairs):
    sys.exit(f"{len(pairs)} queries to dnsmasq, {len(set(pairs))} distinct port and identifier pairs")
# On the wire too: cached answers were not asked again, TTL 0 was.
for name, want in (("www.test", 1), ("zero.test", 2), ("short.test", 2), ("missing.test", 1)):
    got = sum(1 for r in rows if r[4] == name)
    if got != want:
        sys.exit(f"{name}: {got} queries on the wire, expected {want}")
t = [float(r[0]) for r in rows if r[1] == silent and r[4] == "slow.test"]
t1 = [float(r[0]) for r in rows if r[1] == unbound and r[4] == "slow.test"]
if len(t) != 4 or len(t1) != 1:
    sys.exit(f"slow.test: {len(t)} queries to the silent server, {len(t1)} to unbound; expected 4 and 1")
gaps = [b - a for a, b in zip(t + t1, (t + t1)[1:])]
# Ticks of one second: the first comes within one, then 1, 2 and 3 more.
want = [(0.0, 1.3), (0.6, 1.5), (1.5, 2.5), (2.5, 3.5)]
for g, (lo, hi) in zip(gaps, want):
    if not lo <= g <= hi:
        sys.exit(f"retransmission gaps {['%.2f' % g for g in gaps]}, expected about ?, 1, 2, 3 s")
print(f"ok: {len(rows)} queries, {len(pairs)} lookups to dnsmasq with their own port and identifier;"
      f" silent server asked at gaps {', '.join('%.2f' % g for g in gaps)} s before unbound")
EOF
    echo "queries the stack sent (time, server, port, identifier, name):" >&2
    cat "$TN_TMP/queries.txt" >&2
    tn_fail "queries on the wire"
fi
echo "PASS: dns"
