#!/usr/bin/env bash
# Request/response over TCP through the socket API, in one run beside its
# reference: bench/tcp_rr (kernel sockets, TCP_NODELAY) against the echo
# service of
#   stack    oryn-httpd (port 7) on the socket API, over packet capture
#   kernel   kernel-httpd (port 7), the same server code on the Linux
#            kernel's sockets, across a second veth pair
#   before   (with BEFORE_BUILD=DIR) oryn-httpd of another build
# measuring
#   rr N     SIZE-byte (default 64) exchanges per second over N open
#            connections (RR_LIST, default "1 8")
#   crr N    connections per second, each opened, used for one exchange and
#            closed by the client, N clients at once (CRR_LIST, default
#            "1 8"); the clients' namespaces keep no TIME_WAIT
#            (net.ipv4.tcp_max_tw_buckets = 0) so their ports do not run out
# as medians of ROUNDS rounds (default 5) of SECS seconds (default 2), the
# servers' rounds interleaved. Needs root and a built tree (ORYN_BUILD,
# default build/plain). Not part of the test command:
#
#     sudo bench/socket_rtt.sh
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
source "$(dirname "$0")/edge_common.sh"
SECS=${SECS:-2}
ROUNDS=${ROUNDS:-5}
SIZE=${SIZE:-64}
RR_LIST=${RR_LIST:-"1 8"}
CRR_LIST=${CRR_LIST:-"1 8"}
RR=$ORYN_BUILD/bench/tcp_rr
if [[ $(id -u) -ne 0 ]]; then
    echo "socket_rtt.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
edge_require "$RR"
tn_setup srtt
tn_make_reference_pair srtt
for ns in "$NS_LINUX" "$NS_REF_B"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_max_tw_buckets=0
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
done
edge_kernel_start

cases=()
for n in $RR_LIST; do cases+=("rr:$n"); done
for n in $CRR_LIST; do cases+=("crr:$n"); done
declare -A runs
for ((r = 1; r <= ROUNDS; r++)); do
    for i in "${!EDGE_BUILDS[@]}"; do
        edge_stack_start "${EDGE_BUILDS[$i]}"
        for c in "${cases[@]}"; do
            runs[${EDGE_LABELS[$i]}.$c]+="$(lx "$RR" "${c%:*}" "$STACK_IP" 7 "$SECS" "${c#*:}" "$SIZE") " ||
                tn_fail "${EDGE_LABELS[$i]}: $c failed (round $r)"
        done
        tn_demo_stop
    done
    for c in "${cases[@]}"; do
        runs[kernel.$c]+="$(ip netns exec "$NS_REF_B" "$RR" "${c%:*}" 198.18.1.1 7 "$SECS" "${c#*:}" "$SIZE") " ||
            tn_fail "kernel: $c failed (round $r)"
    done
done

echo "TCP ${SIZE}-byte request/response (rr: exchanges/s over N open connections; crr: connections/s)," \
    "median of $ROUNDS rounds of ${SECS}s:"
hdr=$(printf '%-8s %10s %10s %14s' case stack/s kernel/s "stack/kernel")
[[ -n ${BEFORE_BUILD:-} ]] && hdr+=$(printf ' %10s %14s' before/s "stack/before")
echo "$hdr"
for c in "${cases[@]}"; do
    s=$(edge_median "${runs[stack.$c]}") k=$(edge_median "${runs[kernel.$c]}")
    line=$(printf '%-8s %10s %10s %14s' "${c%:*} ${c#*:}" "$s" "$k" "$(edge_ratio "$s" "$k")")
    if [[ -n ${BEFORE_BUILD:-} ]]; then
        b=$(edge_median "${runs[before.$c]}")
        line+=$(printf ' %10s %14s' "$b" "$(edge_ratio "$s" "$b")")
    fi
    echo "$line"
done
echo "rounds: $(for k in "${!runs[@]}"; do printf '%s=[%s] ' "$k" "${runs[$k]% }"; done)"
