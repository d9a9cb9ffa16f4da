#!/usr/bin/env bash
# Request rate of the example HTTP server, in one run beside its reference:
# requests per second that bench/http_load (CONNS connections one request
# after the other, SECS seconds, the fixed page of apps/oryn-httpd) gets
# answered by
#   stack    oryn-httpd on the socket API, over packet capture on a veth
#   kernel   kernel-httpd, the same server code on the Linux kernel's
#            sockets, across a second veth pair
# for CONNS in 1, 4 and 16 (CONNS_LIST), medians of ROUNDS rounds (default 3);
# the ratio is stack / kernel. Needs root and a built tree (ORYN_BUILD,
# default build/plain). Not part of the test command.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
SECS=${SECS:-2}
ROUNDS=${ROUNDS:-3}
CONNS_LIST=${CONNS_LIST:-"1 4 16"}
LOAD=$ORYN_BUILD/bench/http_load
KERNEL_HTTPD=$ORYN_BUILD/apps/kernel-httpd
if [[ $(id -u) -ne 0 ]]; then
    echo "httpd_rate.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
[[ -x $LOAD && -x $KERNEL_HTTPD ]] || tn_fail "build the benchmarks and apps first ($ORYN_BUILD)"
tn_setup hrate
tn_make_reference_pair hrate
minlen=$("$ORYN_BUILD/apps/oryn-httpd" --page | wc -c)

TN_DEMO_PROG=oryn-httpd tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
ip netns exec "$NS_REF_A" "$KERNEL_HTTPD" 198.18.1.1 80 >"$TN_TMP/kernel.log" 2>&1 &
TN_PIDS+=($!)
sleep 0.3

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Both runs let the kernel choose the clients' ports. The server closes
# first, so the stack keeps a TIME_WAIT block per connection; once the
# kernel's ports come round again its SYNs reopen those 4-tuples.
printf '%-6s %12s %12s %8s\n' conns stack/s kernel/s ratio
for conns in $CONNS_LIST; do
    s="" k=""
    for ((r = 1; r <= ROUNDS; r++)); do
        s+="$(lx "$LOAD" "$STACK_IP" 80 "$SECS" "$conns" "$minlen" 0) " ||
            tn_fail "stack: a request failed"
        k+="$(ip netns exec "$NS_REF_B" "$LOAD" 198.18.1.1 80 "$SECS" "$conns" "$minlen" 0) " ||
            tn_fail "kernel: a request failed"
    done
    sm=$(median "$s") km=$(median "$k")
    awk -v c="$conns" -v s="$sm" -v k="$km" 'BEGIN { printf "%-6s %12d %12d %8.3f\n", c, s, k, (k > 0 ? s / k : 0) }'
done
tn_demo_stop
