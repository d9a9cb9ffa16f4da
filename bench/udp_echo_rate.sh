#!/usr/bin/env bash
# UDP echo through the stack, in one run beside its references: datagrams
# per second that bench/udp_load (C, WINDOW datagrams of SIZE bytes in
# flight, default 16 per thread, for SECS seconds, from LOAD_THREADS
# threads, default 4, each with its share of the window on a port of its
# own: one thread alone runs at 100 % of its CPU and its rate is the
# generator's; the "load CPU" column shows the generator's own CPU per
# thread, so a run says whether it was the ceiling) gets echoed, and the echoing side's CPU time per
# datagram (all its threads, from /proc/PID/task/*/schedstat):
#   stack       oryn-demo's echo service (port 7), receive thread waiting
#               for frames (the default) and busy-polling BUSY_US
#               microseconds after each frame (default 50)
#   reflector   bench/reflector in the stack's place (waiting, spinning)
#   kernel      bench/udp_load's recvfrom/sendto echo server on the Linux
#               kernel across a second veth pair (its CPU time is the
#               server's threads only, not the kernel's receive work)
# Then the stack's idle CPU time over 2 s with busy-poll configured and no
# traffic. Figures are medians of ROUNDS rounds (default 3); ratios are to
# the reflector of the same mode. Needs root and a built tree (ORYN_BUILD,
# default build/plain). LOAD_CPU and ECHO_CPU pin the two sides
# (bench/netbench.sh).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
source "$(dirname "$0")/netbench.sh"
SECS=${SECS:-5}
LOAD_THREADS=${LOAD_THREADS:-4}
WINDOW=${WINDOW:-$((16 * LOAD_THREADS))}
SIZE=${SIZE:-64}
ROUNDS=${ROUNDS:-3}
BUSY_US=${BUSY_US:-50}
if [[ $(id -u) -ne 0 ]]; then
    echo "udp_echo_rate.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
nb_require_tools
tn_setup urate
tn_make_reference_pair urate

# "rate ns_per_datagram load_cpu_percent" of one run against $1:$2 from
# namespace $3, the echoing process being $4 (the last: the generator's own
# CPU per thread, near 100 when it is the ceiling).
measure() {
    local ip=$1 ns=$3 pid=$4 c0 c1 rate load
    ip netns exec "$ns" "${LOAD_PIN[@]}" "$UDP_LOAD" rate "$ip" 7 0.5 "$WINDOW" "$SIZE" "$LOAD_THREADS" \
        >/dev/null 2>&1
    c0=$(nb_cpu_ns "$pid")
    rate=$(ip netns exec "$ns" "${LOAD_PIN[@]}" "$UDP_LOAD" rate "$ip" 7 "$SECS" "$WINDOW" "$SIZE" \
        "$LOAD_THREADS" 2>"$TN_TMP/load.err")
    c1=$(nb_cpu_ns "$pid")
    load=$(awk '/udp_load: cpu/ { sub("%", "", $3); print $3 }' "$TN_TMP/load.err")
    awk -v r="$rate" -v c=$((c1 - c0)) -v s="$SECS" -v l="${load:-0}" \
        'BEGIN { printf "%.0f %.0f %s\n", r, (r > 0 ? c / (r * s) : 0), l }'
}

declare -A rate cpu loadcpu
record() { # mode "rate ns load"
    local f
    read -r -a f <<<"$2"
    rate[$1]+="${f[0]} "
    cpu[$1]+="${f[1]} "
    loadcpu[$1]+="${f[2]} "
}
modes=(stack stack_busy reflector reflector_spin kernel)
for ((r = 1; r <= ROUNDS; r++)); do
    nb_demo_start 0
    record stack "$(measure "$STACK_IP" 7 "$NS_LINUX" "$DEMO_PID")"
    tn_demo_stop
    nb_demo_start "$BUSY_US"
    record stack_busy "$(measure "$STACK_IP" 7 "$NS_LINUX" "$DEMO_PID")"
    tn_demo_stop
    nb_reflector_start block
    record reflector "$(measure "$STACK_IP" 7 "$NS_LINUX" "$REFLECTOR_PID")"
    nb_reflector_stop
    nb_reflector_start spin
    record reflector_spin "$(measure "$STACK_IP" 7 "$NS_LINUX" "$REFLECTOR_PID")"
    nb_reflector_stop
    ip netns exec "$NS_REF_B" "${ECHO_PIN[@]}" "$UDP_LOAD" echo 7 &
    server=$!
    TN_PIDS+=("$server")
    sleep 0.2
    record kernel "$(measure 198.18.1.2 7 "$NS_REF_A" "$server")"
    tn_stop_pid "$server" TERM
done

# Idle: busy-poll configured, no traffic.
nb_demo_start "$BUSY_US"
sleep 0.5
c0=$(nb_cpu_ns "$DEMO_PID")
sleep 2
c1=$(nb_cpu_ns "$DEMO_PID")
tn_demo_stop
idle=$(awk -v c=$((c1 - c0)) 'BEGIN { printf "%.4f", c / 1e9 }')

declare -A mr mc ml
for m in "${modes[@]}"; do
    mr[$m]=$(tr ' ' '\n' <<<"${rate[$m]}" | grep . | nb_median)
    mc[$m]=$(tr ' ' '\n' <<<"${cpu[$m]}" | grep . | nb_median)
    ml[$m]=$(tr ' ' '\n' <<<"${loadcpu[$m]}" | grep . | nb_median)
done
echo "UDP echo, ${SIZE}-byte datagrams, $WINDOW in flight from $LOAD_THREADS threads, ${SECS}s, median of $ROUNDS rounds:"
printf '  %-24s %10s %14s %10s\n' "" "datagrams/s" "CPU ns/dgram" "load CPU"
row() { # label mode reference
    printf '  %-24s %10s %14s %9s%%' "$1" "${mr[$2]}" "${mc[$2]}" "${ml[$2]}"
    [[ -n ${3:-} ]] && printf '   rate %s, CPU %s of the %s' "$(nb_ratio "${mr[$2]}" "${mr[$3]}")" \
        "$(nb_ratio "${mc[$2]}" "${mc[$3]}")" "$4"
    printf '\n'
}
row "stack, waiting" stack reflector "waiting reflector (CPU aim <= 1.10x)"
row "stack, busy-poll ${BUSY_US} us" stack_busy reflector_spin "spinning reflector"
row "reflector, waiting" reflector
row "reflector, spinning" reflector_spin
row "kernel recvfrom/sendto" kernel
echo "  idle with busy-poll ${BUSY_US} us, no traffic: ${idle} s CPU per 2 s (aim < 0.02)"
echo "  rounds: $(for m in "${modes[@]}"; do printf '%s=[%s|%s] ' "$m" "${rate[$m]% }" "${cpu[$m]% }"; done)"
