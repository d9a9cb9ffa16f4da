#!/usr/bin/env bash
# Request rate of the example HTTP server, in one run beside its reference:
# requests per second that bench/http_load (CONNS clients, each one request
# after the other, HTTP/1.0: connect, request, read to the end, close; SECS
# seconds; the fixed page of apps/oryn-httpd) gets answered by
#   stack    oryn-httpd on the socket API, over packet capture on a veth
#   kernel   kernel-httpd, the same server code on the Linux kernel's
#            sockets, across a second veth pair
#   before   (with BEFORE_BUILD=DIR) oryn-httpd of another build
# for CONNS in 1, 4, 16 and 64 (CONNS_LIST), medians of ROUNDS rounds
# (default 5), the rounds of the servers interleaved; the ratios are to the
# kernel (and stack / before). The clients' ports come from CLIENT_PORTS
# (default the kernel's range; a range wider than the stack's cap on
# TIME_WAIT blocks, "1024 65535", reaches it). Then the stack server's peak
# and current resident memory. Needs root and a built tree (ORYN_BUILD,
# default build/plain). Not part of the test command:
#
#     sudo bench/httpd_rate.sh
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
source "$(dirname "$0")/edge_common.sh"
SECS=${SECS:-2}
ROUNDS=${ROUNDS:-5}
CONNS_LIST=${CONNS_LIST:-"1 4 16 64"}
LOAD=$ORYN_BUILD/bench/http_load
if [[ $(id -u) -ne 0 ]]; then
    echo "httpd_rate.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
edge_require "$LOAD"
tn_setup hrate
tn_make_reference_pair hrate
if [[ -n ${CLIENT_PORTS:-} ]]; then
    for ns in "$NS_LINUX" "$NS_REF_B"; do
        ip netns exec "$ns" sysctl -qw net.ipv4.ip_local_port_range="$CLIENT_PORTS"
    done
fi
minlen=$("$ORYN_BUILD/apps/oryn-httpd" --page | wc -c)
edge_kernel_start

# Both sides let the kernel choose the clients' ports. The server closes
# first, so the stack keeps a TIME_WAIT block per connection; once the
# kernel's ports come round again its SYNs reopen those 4-tuples.
declare -A runs
for ((r = 1; r <= ROUNDS; r++)); do
    for i in "${!EDGE_BUILDS[@]}"; do
        edge_stack_start "${EDGE_BUILDS[$i]}"
        for conns in $CONNS_LIST; do
            runs[${EDGE_LABELS[$i]}.$conns]+="$(lx "$LOAD" "$STACK_IP" 80 "$SECS" "$conns" "$minlen" 0) " ||
                tn_fail "${EDGE_LABELS[$i]}: a request failed with $conns clients (round $r)"
        done
        [[ $i -eq 0 && $r -eq $ROUNDS ]] &&
            mem=$(awk '/^Vm(HWM|RSS)/ { printf "%s %.1f MB  ", $1, $2 / 1024 }' "/proc/$DEMO_PID/status")
        tn_demo_stop
    done
    for conns in $CONNS_LIST; do
        runs[kernel.$conns]+="$(ip netns exec "$NS_REF_B" "$LOAD" 198.18.1.1 80 "$SECS" "$conns" "$minlen" 0) " ||
            tn_fail "kernel: a request failed with $conns clients (round $r)"
    done
done

echo "HTTP/1.0 requests per second (one request per connection), median of $ROUNDS rounds of ${SECS}s:"
hdr=$(printf '%-6s %10s %10s %14s' conns stack/s kernel/s "stack/kernel")
[[ -n ${BEFORE_BUILD:-} ]] && hdr+=$(printf ' %10s %14s' before/s "stack/before")
echo "$hdr"
for conns in $CONNS_LIST; do
    s=$(edge_median "${runs[stack.$conns]}") k=$(edge_median "${runs[kernel.$conns]}")
    line=$(printf '%-6s %10s %10s %14s' "$conns" "$s" "$k" "$(edge_ratio "$s" "$k")")
    if [[ -n ${BEFORE_BUILD:-} ]]; then
        b=$(edge_median "${runs[before.$conns]}")
        line+=$(printf ' %10s %14s' "$b" "$(edge_ratio "$s" "$b")")
    fi
    echo "$line"
done
# Every connection the server closed is still in TIME_WAIT (2 MSL), up to
# the stack's cap on TIME_WAIT blocks.
echo "stack server after the last round: $mem"
echo "rounds: $(for k in "${!runs[@]}"; do printf '%s=[%s] ' "$k" "${runs[$k]% }"; done)"
