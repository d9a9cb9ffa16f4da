#!/usr/bin/env bash
# TCP throughput between Linux and the stack, in one run beside its
# references, as medians of ROUNDS runs (default 5) of SECS seconds each
# (default 10):
#   discard     Linux sends into the demo's discard service (port 9)
#   chargen     the demo's chargen service (port 19) sends to Linux
#   sink, source  the ceilings of the two directions: bench/tcp_edge, the
#               least TCP endpoint on the same capture path (libpcap,
#               immediate mode) in the stack's place, as the receiver of
#               the same Linux sender (port 9) and as the sender to the same
#               Linux reader (port 19)
#   reflector   the frames per second bench/reflector turns around, times
#               the MSS (LOADERS, default 2, bench/udp_load processes of
#               WINDOW full-size datagrams each): a UDP figure, not a TCP
#               ceiling (TCP's ACKs are small and one per two segments), kept
#               for comparison with older runs
#   linux       Linux to Linux over a second veth pair of the same MTU with
#               the same offloads off (Python's discard and source servers,
#               scripts/lib/tcp_load.py serve), both directions
# Ratios are to the ceiling and to Linux of the same direction. Needs root
# and a built tree (ORYN_BUILD, default build/plain); LOAD_CPU and ECHO_CPU
# pin the two sides (bench/netbench.sh; with LOAD_CPU a list, each UDP
# loader gets a CPU of its own).
#
#     sudo bench/tcp_throughput.sh
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
source "$(dirname "$0")/netbench.sh"
SECS=${SECS:-10}
ROUNDS=${ROUNDS:-5}
WINDOW=${WINDOW:-64}
LOADERS=${LOADERS:-2}
MSS=1460
if [[ $(id -u) -ne 0 ]]; then
    echo "tcp_throughput.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
nb_require_tools
TCP_EDGE=$ORYN_BUILD/bench/tcp_edge
[[ -x $TCP_EDGE ]] || tn_fail "no $TCP_EDGE (build the benchmarks: scripts/build.sh $ORYN_BUILD)"
tn_setup tput
tn_make_reference_pair tput
load=$TN_ROOT/scripts/lib/tcp_load.py

rate() { # namespace ip port: bytes per second over SECS
    ip netns exec "$1" "${LOAD_PIN[@]}" python3 "$load" rate "$2" "$3" "$SECS"
}

# Frames per second the reflector turns around for N load generators at once.
reflected() {
    local i pids=() total=0 n
    for ((i = 0; i < $1; i++)); do
        nb_load_pin "$i"
        ip netns exec "$NS_LINUX" "${NB_PIN[@]}" "$UDP_LOAD" rate "$STACK_IP" 7 "$SECS" "$WINDOW" 1472 \
            >"$TN_TMP/frames.$i" &
        pids+=($!)
    done
    wait "${pids[@]}"
    for ((i = 0; i < $1; i++)); do
        read -r n <"$TN_TMP/frames.$i"
        total=$((total + n))
    done
    echo "$total"
}

edge_start() {
    local i
    ip netns exec "$NS_STACK" ${TN_DEMO_WRAP:-} "$TCP_EDGE" "$IF_STACK" "$STACK_MAC" "$STACK_IP" \
        >"$TN_TMP/tcp_edge.log" 2>&1 &
    EDGE_PID=$!
    TN_PIDS+=("$EDGE_PID")
    for ((i = 0; i < 50; i++)); do
        grep -q "tcp_edge: ready" "$TN_TMP/tcp_edge.log" && break
        sleep 0.05
    done
    grep -q "tcp_edge: ready" "$TN_TMP/tcp_edge.log" || tn_fail "tcp_edge did not start: $(cat "$TN_TMP/tcp_edge.log")"
}

declare -A runs
for ((r = 1; r <= ROUNDS; r++)); do
    nb_reflector_start block
    runs[ceiling]+="$(($(reflected "$LOADERS") * MSS)) "
    nb_reflector_stop
    edge_start
    runs[sink]+="$(rate "$NS_LINUX" "$STACK_IP" 9) " || tn_fail "tcp_edge: the sink run failed"
    runs[source]+="$(rate "$NS_LINUX" "$STACK_IP" 19) " || tn_fail "tcp_edge: the source run failed"
    tn_stop_pid "$EDGE_PID" TERM

    nb_demo_start 0
    runs[discard]+="$(rate "$NS_LINUX" "$STACK_IP" 9) "
    runs[chargen]+="$(rate "$NS_LINUX" "$STACK_IP" 19) "
    tn_demo_stop

    mkfifo "$TN_TMP/serve.in.$r"
    ip netns exec "$NS_REF_B" "${ECHO_PIN[@]}" python3 "$load" serve <"$TN_TMP/serve.in.$r" >/dev/null &
    server=$!
    TN_PIDS+=("$server")
    exec {serve_fd}>"$TN_TMP/serve.in.$r"
    sleep 0.3
    runs[linux_in]+="$(rate "$NS_REF_A" 198.18.1.2 9) "
    runs[linux_out]+="$(rate "$NS_REF_A" 198.18.1.2 19) "
    exec {serve_fd}>&-
    tn_stop_pid "$server" TERM
    echo "round $r: sink ${runs[sink]}| source ${runs[source]}| reflector ${runs[ceiling]}| discard ${runs[discard]}|" \
        "chargen ${runs[chargen]}| linux in ${runs[linux_in]}| linux out ${runs[linux_out]}" >&2
done

med() { tr ' ' '\n' <<<"${runs[$1]}" | grep . | nb_median; }
mbit() { awk -v b="$1" 'BEGIN { printf "%.0f Mbit/s", b * 8 / 1e6 }'; }
reflector=$(med ceiling)
printf '%-34s %14s\n' "reflector frames/s x MSS (UDP)" "$(mbit "$reflector")"
for dir in discard:sink:linux_in chargen:source:linux_out; do
    IFS=: read -r name edge linux_key <<<"$dir"
    stack=$(med "$name") ceiling=$(med "$edge") linux=$(med "$linux_key")
    printf '%-34s %14s\n' "ceiling: tcp_edge $edge" "$(mbit "$ceiling")"
    printf '%-34s %14s  %s of the ceiling, %s of Linux (%s)\n' "stack $name" \
        "$(mbit "$stack")" "$(nb_ratio "$stack" "$ceiling")" "$(nb_ratio "$stack" "$linux")" "$(mbit "$linux")"
done
