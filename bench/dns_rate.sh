#!/usr/bin/env bash
# Distinct names resolved per second, with 1 and with 4 lookups in flight:
#   stack    bench/dns_load (oryn_getaddrinfo, IPv4) on the stack's end of
#            the test network, asking dnsmasq in the Linux namespace
#   glibc    bench/dns_load_kernel (glibc's getaddrinfo, IPv4) in a kernel
#            namespace of its own, joined to the same Linux namespace by a
#            second veth pair, asking the same dnsmasq
# Every lookup is a name not asked before (nothing comes from a cache on
# the asking side; dnsmasq answers all from its hosts file). Each batch is
# COUNT names (default 2000); figures are medians of ROUNDS rounds
# (default 3), ratios the stack's rate over glibc's in the same run. Needs
# root and a built tree (ORYN_BUILD, default build/plain). The cost of a
# cached answer in-process is bench/bench_dns.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
source "$(dirname "$0")/netbench.sh"
COUNT=${COUNT:-2000}
ROUNDS=${ROUNDS:-3}
STACK_LOAD=$ORYN_BUILD/bench/dns_load
KERNEL_LOAD=$ORYN_BUILD/bench/dns_load_kernel
if [[ $(id -u) -ne 0 ]]; then
    echo "dns_rate.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
[[ -x $STACK_LOAD && -x $KERNEL_LOAD ]] || tn_fail "no $STACK_LOAD or $KERNEL_LOAD (build the benchmarks)"
command -v dnsmasq >/dev/null || tn_fail "dnsmasq is not installed (scripts/install-deps.sh)"
tn_setup drate

# The glibc side: its own namespace, 198.18.2.2, on a veth to the Linux one.
NS_KCLIENT=oryn-drate-kclient-$$
ip netns add "$NS_KCLIENT"
TN_NETNS+=("$NS_KCLIENT")
ip link add name oryn-kc0 netns "$NS_KCLIENT" type veth peer name oryn-kc1 netns "$NS_LINUX"
ip -n "$NS_KCLIENT" link set lo up
tn_plain_link "$NS_KCLIENT" oryn-kc0
tn_plain_link "$NS_LINUX" oryn-kc1
ip -n "$NS_KCLIENT" addr add 198.18.2.2/24 dev oryn-kc0
ip -n "$NS_LINUX" addr add 198.18.2.1/24 dev oryn-kc1
ip -n "$NS_KCLIENT" link set oryn-kc0 up
ip -n "$NS_LINUX" link set oryn-kc1 up
tn_wait_oper_up "$NS_KCLIENT" oryn-kc0
tn_wait_oper_up "$NS_LINUX" oryn-kc1
# ip netns exec puts /etc/netns/NS/resolv.conf in place of /etc/resolv.conf.
mkdir -p "/etc/netns/$NS_KCLIENT"
printf 'nameserver 198.18.2.1\noptions attempts:5 timeout:1\n' >"/etc/netns/$NS_KCLIENT/resolv.conf"
trap 'rm -rf "/etc/netns/$NS_KCLIENT"; tn_cleanup' EXIT

# Names for every batch of every round, each asked once.
batches=$((ROUNDS * 4))
total=$((COUNT * batches))
awk -v n="$total" 'BEGIN { for (i = 0; i < n; i++) printf "198.18.%d.%d n%d.bench\n", 100 + int(i / 250) % 100, 1 + i % 250, i }' \
    >"$TN_TMP/hosts"
echo "198.18.99.1 warm.bench" >>"$TN_TMP/hosts"
tn_spawn lx dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$TN_TMP/hosts" \
    --listen-address="$LINUX_IP" --listen-address=198.18.2.1 --bind-interfaces --user=root \
    --pid-file= --local=/bench/ --cache-size=0 --dns-forward-max=1000 \
    --log-facility="$TN_TMP/dnsmasq.log"
for ((i = 0; i < 100; i++)); do
    grep -q "read $TN_TMP/hosts" "$TN_TMP/dnsmasq.log" 2>/dev/null && break
    sleep 0.1
done
grep -q "read $TN_TMP/hosts" "$TN_TMP/dnsmasq.log" || tn_fail "dnsmasq did not read its hosts file"
tn_write_cfg "ip4.nameserver = $LINUX_IP"

declare -A rate
batch=0
# run MODE INFLIGHT: one batch of fresh names.
run() {
    local mode=$1 inflight=$2 out first=$((batch * COUNT))
    batch=$((batch + 1))
    if [[ $mode == stack ]]; then
        out=$(sx env HOME="$TN_TMP/home" "${LOAD_PIN[@]}" "$STACK_LOAD" "$COUNT" "$inflight" "$first")
    else
        out=$(ip netns exec "$NS_KCLIENT" "${LOAD_PIN[@]}" "$KERNEL_LOAD" "$COUNT" "$inflight" "$first")
    fi
    out=$(tail -n 1 <<<"$out")
    [[ ${out#* } == "$COUNT" ]] || tn_fail "$mode, $inflight in flight: only ${out#* } of $COUNT names resolved"
    rate[$mode$inflight]+="${out% *} "
}
for ((r = 1; r <= ROUNDS; r++)); do
    for inflight in 1 4; do
        run stack "$inflight"
        run glibc "$inflight"
    done
done

med() { tr ' ' '\n' <<<"${rate[$1]}" | grep . | nb_median; }
echo "Distinct names resolved per second, $COUNT per batch, median of $ROUNDS rounds (same dnsmasq):"
printf '  %-12s %12s %12s %10s\n' "in flight" "stack" "glibc" "ratio"
for inflight in 1 4; do
    s=$(med "stack$inflight")
    g=$(med "glibc$inflight")
    printf '  %-12s %12s %12s %10s\n' "$inflight" "$s" "$g" "$(nb_ratio "$s" "$g")"
done
echo "  rounds: stack1=[${rate[stack1]% }] glibc1=[${rate[glibc1]% }] stack4=[${rate[stack4]% }] glibc4=[${rate[glibc4]% }]"
