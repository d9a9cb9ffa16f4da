# shellcheck shell=bash
# Shared by bench/httpd_rate.sh and bench/socket_rtt.sh (sourced, after
# scripts/lib/testnet.sh): the socket-API server (oryn-httpd, with its echo
# service on port 7) on the stack's end, the same server code on the
# kernel's sockets (kernel-httpd) across a second veth pair, and medians.
# BEFORE_BUILD=DIR adds a second build of the stack (for example main's, as
# the before of a change) measured in the same run.

EDGE_BUILDS=("$ORYN_BUILD")
EDGE_LABELS=(stack)
if [[ -n ${BEFORE_BUILD:-} ]]; then
    EDGE_BUILDS+=("$BEFORE_BUILD")
    EDGE_LABELS+=(before)
fi
KERNEL_HTTPD=$ORYN_BUILD/apps/kernel-httpd

edge_require() { # programs the script uses, besides the servers
    local p b
    for p in "$KERNEL_HTTPD" "$@"; do
        [[ -x $p ]] || tn_fail "no $p (build the benchmarks and apps first: scripts/build.sh $ORYN_BUILD)"
    done
    for b in "${EDGE_BUILDS[@]}"; do
        [[ -x $b/apps/oryn-httpd ]] || tn_fail "no $b/apps/oryn-httpd"
    done
}

# oryn-httpd of build $1 (HTTP on 80, echo on 7).
edge_stack_start() {
    local saved=$ORYN_BUILD
    ORYN_BUILD=$1
    TN_DEMO_PROG=oryn-httpd TN_DEMO_ARGS="80 7" tn_demo_start
    ORYN_BUILD=$saved
    tn_wait_reachable 10 || tn_fail "the stack ($1) does not answer ping"
}

# kernel-httpd on 198.18.1.1 (HTTP on 80, echo on 7).
edge_kernel_start() {
    ip netns exec "$NS_REF_A" "$KERNEL_HTTPD" 198.18.1.1 80 7 >"$TN_TMP/kernel.log" 2>&1 &
    KERNEL_PID=$!
    TN_PIDS+=("$KERNEL_PID")
    local i
    for ((i = 0; i < 50; i++)); do
        grep -q "kernel-httpd: ready" "$TN_TMP/kernel.log" && return 0
        sleep 0.05
    done
    tn_fail "kernel-httpd did not get ready: $(cat "$TN_TMP/kernel.log")"
}

edge_median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }
edge_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
