# shellcheck shell=bash
# Shared by bench/ping_rtt.sh and bench/udp_echo_rate.sh (sourced): the
# echoing side in each mode on the stack's end of the test network, its CPU
# time, and medians. Needs scripts/lib/testnet.sh sourced first.

REFLECTOR=${REFLECTOR:-$ORYN_BUILD/bench/reflector}
UDP_LOAD=${UDP_LOAD:-$ORYN_BUILD/bench/udp_load}
REFLECTOR_PID=""

# ECHO_CPU=N runs the echoing side (the demo with all its threads, the
# reflector, the kernel's echo server) on CPU N, LOAD_CPU=M the pinging or
# loading process on CPU M: fewer migrations, steadier figures. LOAD_CPU may
# be a list ("3,4,5"): a script that starts several loaders gives each the
# next CPU of the list (nb_load_pin), a single loader gets all of them.
LOAD_PIN=()
[[ -n ${LOAD_CPU:-} ]] && LOAD_PIN=(taskset -c "$LOAD_CPU")
LOAD_CPUS=()
[[ -n ${LOAD_CPU:-} ]] && IFS=, read -r -a LOAD_CPUS <<<"$LOAD_CPU"

# The pinning of loader number $1 (from 0): the CPUs of LOAD_CPU in turn.
nb_load_pin() {
    NB_PIN=()
    ((${#LOAD_CPUS[@]} > 0)) && NB_PIN=(taskset -c "${LOAD_CPUS[$1 % ${#LOAD_CPUS[@]}]}")
    return 0
}
ECHO_PIN=()
if [[ -n ${ECHO_CPU:-} ]]; then
    ECHO_PIN=(taskset -c "$ECHO_CPU")
    export TN_DEMO_WRAP="taskset -c $ECHO_CPU"
fi

nb_require_tools() {
    [[ -x $REFLECTOR && -x $UDP_LOAD ]] ||
        tn_fail "no $REFLECTOR or $UDP_LOAD (build the benchmarks: scripts/build.sh $ORYN_BUILD)"
}

# CPU time of a process, all its threads, in nanoseconds.
nb_cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

# The demo with the given busy-poll setting (0: off).
nb_demo_start() {
    tn_write_cfg "pcap.busy_poll_us = $1"
    tn_demo_start
    tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
}

# The bare reflector on the stack's end, in mode block or spin.
nb_reflector_start() {
    local i
    ip netns exec "$NS_STACK" ${TN_DEMO_WRAP:-} "$REFLECTOR" "$IF_STACK" "$STACK_MAC" "$STACK_IP" "$1" \
        >"$TN_TMP/reflector.log" 2>&1 &
    REFLECTOR_PID=$!
    TN_PIDS+=("$REFLECTOR_PID")
    for ((i = 0; i < 50; i++)); do
        grep -q "reflector: ready" "$TN_TMP/reflector.log" && break
        sleep 0.05
    done
    tn_wait_reachable 10 || tn_fail "the reflector does not answer ping"
}

nb_reflector_stop() {
    tn_stop_pid "$REFLECTOR_PID" TERM
    REFLECTOR_PID=""
}

# The median of the numbers on stdin.
nb_median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'
}

# Ratio a/b with two decimals ("-" when b is 0).
nb_ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'
}
