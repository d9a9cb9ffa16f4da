#!/usr/bin/env bash
# Ping round-trip time through the stack, in one run beside its references:
#   stack       oryn-demo on the stack's end of a veth pair, receive thread
#               waiting for frames (the default) and busy-polling for ever
#               (pcap.busy_poll_us = -1)
#   reflector   bench/reflector in the stack's place: capture, swap the
#               addresses, send; no stack (waiting and spinning)
#   kernel      the Linux kernel answering across a second veth pair
# Each of ROUNDS rounds (default 3) sends COUNT pings (default 500) to each;
# the figures are the medians over the rounds of each round's median, with
# the ratios of the stack to the reflector of the same mode and of the
# busy-polling stack to the kernel. Needs root and a built tree (ORYN_BUILD,
# default build/plain).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
source "$(dirname "$0")/netbench.sh"
COUNT=${COUNT:-500}
ROUNDS=${ROUNDS:-3}
INTERVAL=${INTERVAL:-0.002}
if [[ $(id -u) -ne 0 ]]; then
    echo "ping_rtt.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
nb_require_tools
# CPU=N pins the pinging process and the echoing side (all its threads) to
# one CPU in every mode: the wake-up of a thread on another, idle CPU then
# drops out of the figures.
# LOAD_CPU and ECHO_CPU pin the two sides to CPUs of their own instead
# (bench/netbench.sh).
PIN=("${LOAD_PIN[@]}")
if [[ -n ${CPU:-} ]]; then
    PIN=(taskset -c "$CPU")
    export TN_DEMO_WRAP="taskset -c $CPU"
fi
tn_setup rtt
tn_make_reference_pair rtt

# The median ping time in microseconds of COUNT pings from $1 to $2.
median_rtt() {
    ip netns exec "$1" "${PIN[@]}" ping -n -c 20 -i "$INTERVAL" -q "$2" >/dev/null
    ip netns exec "$1" "${PIN[@]}" ping -n -c "$COUNT" -i "$INTERVAL" "$2" |
        grep -o 'time=[0-9.]*' | cut -d= -f2 | awk '{ printf "%.1f\n", $1 * 1000 }' | nb_median
}

declare -A rtt
modes=(stack stack_busy reflector reflector_spin kernel)
for ((r = 1; r <= ROUNDS; r++)); do
    nb_demo_start 0
    rtt[stack]+="$(median_rtt "$NS_LINUX" "$STACK_IP") "
    tn_demo_stop
    nb_demo_start -1
    rtt[stack_busy]+="$(median_rtt "$NS_LINUX" "$STACK_IP") "
    tn_demo_stop
    nb_reflector_start block
    rtt[reflector]+="$(median_rtt "$NS_LINUX" "$STACK_IP") "
    nb_reflector_stop
    nb_reflector_start spin
    rtt[reflector_spin]+="$(median_rtt "$NS_LINUX" "$STACK_IP") "
    nb_reflector_stop
    rtt[kernel]+="$(median_rtt "$NS_REF_A" 198.18.1.2) "
done

declare -A med
for m in "${modes[@]}"; do
    med[$m]=$(tr ' ' '\n' <<<"${rtt[$m]}" | grep . | nb_median)
done
echo "ping RTT, median of $ROUNDS rounds of $COUNT pings (interval ${INTERVAL}s${CPU:+, all on CPU $CPU}), microseconds:"
printf '  %-28s %8s   %s\n' "stack, waiting" "${med[stack]}" \
    "$(nb_ratio "${med[stack]}" "${med[reflector]}") of the waiting reflector (aim <= 1.10x)"
printf '  %-28s %8s   %s\n' "stack, busy-poll" "${med[stack_busy]}" \
    "$(nb_ratio "${med[stack_busy]}" "${med[reflector_spin]}") of the spinning reflector (aim <= 1.10x), $(nb_ratio "${med[stack_busy]}" "${med[kernel]}") of the kernel (aim <= 1.20x)"
printf '  %-28s %8s\n' "reflector, waiting" "${med[reflector]}"
printf '  %-28s %8s\n' "reflector, spinning" "${med[reflector_spin]}"
printf '  %-28s %8s   %s\n' "Linux kernel" "${med[kernel]}" \
    "(stack waiting: $(nb_ratio "${med[stack]}" "${med[kernel]}"))"
echo "  rounds: $(for m in "${modes[@]}"; do printf '%s=[%s] ' "$m" "${rtt[$m]% }"; done)"
