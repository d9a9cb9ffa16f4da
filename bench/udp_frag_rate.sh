#!/usr/bin/env bash
# UDP echo of fragmented datagrams, beside unfragmented ones, each as a
# ratio to the Linux kernel's echo in the same run: datagrams per second
# that bench/udp_load (WINDOW in flight for SECS seconds) gets echoed by
# oryn-demo's echo service and by bench/udp_load's recvfrom/sendto server
# across a second veth pair, for SIZES (default 1400, one frame, and 4000,
# three fragments each way). Figures are medians of ROUNDS rounds (default
# 3). Needs root and a built tree (ORYN_BUILD, default build/plain).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
source "$(dirname "$0")/netbench.sh"
SECS=${SECS:-3}
WINDOW=${WINDOW:-8}
ROUNDS=${ROUNDS:-3}
read -r -a SIZES <<<"${SIZES:-1400 4000}"
if [[ $(id -u) -ne 0 ]]; then
    echo "udp_frag_rate.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
nb_require_tools
tn_setup ufrag
tn_make_reference_pair ufrag

rate_of() { # IP NS SIZE
    ip netns exec "$2" "${LOAD_PIN[@]}" "$UDP_LOAD" rate "$1" 7 0.5 "$WINDOW" "$3" >/dev/null
    ip netns exec "$2" "${LOAD_PIN[@]}" "$UDP_LOAD" rate "$1" 7 "$SECS" "$WINDOW" "$3"
}

declare -A rates
for ((r = 1; r <= ROUNDS; r++)); do
    nb_demo_start 0
    for s in "${SIZES[@]}"; do rates[stack_$s]+="$(rate_of "$STACK_IP" "$NS_LINUX" "$s") "; done
    tn_demo_stop
    ip netns exec "$NS_REF_B" "${ECHO_PIN[@]}" "$UDP_LOAD" echo 7 &
    server=$!
    TN_PIDS+=("$server")
    sleep 0.2
    for s in "${SIZES[@]}"; do rates[kernel_$s]+="$(rate_of 198.18.1.2 "$NS_REF_A" "$s") "; done
    tn_stop_pid "$server" TERM
done

echo "UDP echo, $WINDOW in flight, ${SECS}s, median of $ROUNDS rounds (MTU 1500):"
printf '  %-8s %14s %14s %10s\n' "bytes" "stack dgram/s" "kernel dgram/s" "ratio"
for s in "${SIZES[@]}"; do
    st=$(tr ' ' '\n' <<<"${rates[stack_$s]}" | grep . | nb_median)
    kn=$(tr ' ' '\n' <<<"${rates[kernel_$s]}" | grep . | nb_median)
    printf '  %-8s %14s %14s %10s\n' "$s" "$st" "$kn" "$(nb_ratio "$st" "$kn")"
done
echo "  rounds: $(for k in "${!rates[@]}"; do printf '%s=[%s] ' "$k" "${rates[$k]% }"; done)"
