#!/usr/bin/env bash
# Ping round-trip time through the stack beside the Linux kernel, in one run:
#   stack:     Linux pings oryn-demo across a veth pair (namespace to namespace)
#   reference: Linux pings the Linux kernel across the same kind of veth pair
#              (two more namespaces)
# Prints the median (and 10th/90th percentiles) of COUNT pings (default 1000)
# for each and the ratio stack/reference. Needs root and a built tree
# (ORYN_BUILD, default build/plain).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
COUNT=${COUNT:-1000}
INTERVAL=${INTERVAL:-0.002}
if [[ $(id -u) -ne 0 ]]; then
    echo "ping_rtt.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
# CPU=N pins the pinging process and the demo (all its threads) to one CPU,
# for both runs: the wake-up of a thread on another, idle CPU, which only
# the stack's path needs, then drops out of the figures.
PIN=()
if [[ -n ${CPU:-} ]]; then
    PIN=(taskset -c "$CPU")
    export TN_DEMO_WRAP="taskset -c $CPU"
fi
tn_setup rtt
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

tn_make_reference_pair rtt
ip netns exec "$NS_REF_A" ping -c 3 -W 1 -q 198.18.1.2 >/dev/null || tn_fail "reference pair does not answer"

# Prints "median p10 p90" in microseconds of the ping times on stdin.
stats() {
    grep -o 'time=[0-9.]*' | cut -d= -f2 | sort -n | awk '
        { t[NR] = $1 * 1000 }
        END { if (NR == 0) { print "0 0 0"; exit }
              printf "%.0f %.0f %.0f %d\n", t[int((NR + 1) / 2)], t[int(NR * 0.1) + 1], t[int(NR * 0.9)], NR }'
}

run_pings() { # namespace target
    ip netns exec "$1" "${PIN[@]}" ping -n -c 20 -i "$INTERVAL" -q "$2" >/dev/null
    ip netns exec "$1" "${PIN[@]}" ping -n -c "$COUNT" -i "$INTERVAL" "$2" | stats
}

read -r s_med s_p10 s_p90 s_n < <(run_pings "$NS_LINUX" "$STACK_IP")
read -r r_med r_p10 r_p90 r_n < <(run_pings "$NS_REF_A" 198.18.1.2)
echo "ping RTT over $COUNT pings (interval ${INTERVAL}s${CPU:+, all on CPU $CPU}), microseconds:"
printf '  stack (oryn-demo):   median %6d  p10 %6d  p90 %6d  (%d replies)\n' "$s_med" "$s_p10" "$s_p90" "$s_n"
printf '  Linux kernel (ref):  median %6d  p10 %6d  p90 %6d  (%d replies)\n' "$r_med" "$r_p10" "$r_p90" "$r_n"
awk -v s="$s_med" -v r="$r_med" 'BEGIN { if (r > 0) printf "  ratio stack/kernel (median): %.2fx (aim: <= 2x)\n", s / r }'
