#!/usr/bin/env bash
# TCP throughput between Linux and the stack, in one run beside its
# references, as medians of ROUNDS runs (default 5) of SECS seconds each
# (default 10):
#   discard     Linux sends into the demo's discard service (port 9)
#   chargen     the demo's chargen service (port 19) sends to Linux
#   ceiling     the frames per second bench/reflector turns around in the
#               stack's place (libpcap, immediate mode), times the MSS: the
#               most TCP can carry over the capture path. LOADERS (default
#               2) bench/udp_load processes each keep WINDOW full-size
#               datagrams in flight: one alone is the bottleneck (it spends
#               a whole processor on its sends and receives while the
#               reflector idles a quarter of the time), so its rate is the
#               load generator's, not the capture path's. The one-loader
#               figure is printed beside it for comparison with older runs.
#   linux       Linux to Linux over a second veth pair of the same MTU with
#               the same offloads off (Python's discard and source servers,
#               scripts/lib/tcp_load.py serve), both directions
# Ratios are to the ceiling and to Linux of the same direction. Needs root
# and a built tree (ORYN_BUILD, default build/plain); LOAD_CPU and ECHO_CPU
# pin the two sides (bench/netbench.sh).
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
        ip netns exec "$NS_LINUX" "${LOAD_PIN[@]}" "$UDP_LOAD" rate "$STACK_IP" 7 "$SECS" "$WINDOW" 1472 \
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

declare -A runs
for ((r = 1; r <= ROUNDS; r++)); do
    nb_reflector_start block
    runs[ceiling]+="$(($(reflected "$LOADERS") * MSS)) "
    runs[ceiling1]+="$(($(reflected 1) * MSS)) "
    nb_reflector_stop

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
    echo "round $r: ceiling ${runs[ceiling]}| one loader ${runs[ceiling1]}| discard ${runs[discard]}|" \
        "chargen ${runs[chargen]}| linux in ${runs[linux_in]}| linux out ${runs[linux_out]}" >&2
done

med() { tr ' ' '\n' <<<"${runs[$1]}" | grep . | nb_median; }
mbit() { awk -v b="$1" 'BEGIN { printf "%.0f Mbit/s", b * 8 / 1e6 }'; }
ceiling=$(med ceiling)
ceiling1=$(med ceiling1)
printf '%-34s %14s\n' "ceiling (reflector frames/s x MSS)" "$(mbit "$ceiling")"
printf '%-34s %14s\n' "  with one load generator" "$(mbit "$ceiling1")"
for dir in discard:linux_in chargen:linux_out; do
    stack=$(med "${dir%:*}")
    linux=$(med "${dir#*:}")
    printf '%-34s %14s  %s of the ceiling (%s of one loader'"'"'s), %s of Linux (%s)\n' "stack ${dir%:*}" \
        "$(mbit "$stack")" "$(nb_ratio "$stack" "$ceiling")" "$(nb_ratio "$stack" "$ceiling1")" \
        "$(nb_ratio "$stack" "$linux")" "$(mbit "$linux")"
done
