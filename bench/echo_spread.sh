#!/usr/bin/env bash
# Instructions the stack spends per TCP echo with the traffic spread over
# many open connections: oryn-demo runs under callgrind (the receive
# thread, which in the library configuration runs input, TCP, the echo
# service and the link output) while bench/conn_spread.py holds N
# connections to its echo service (port 7) and makes ECHOES (default 2000)
# 64-byte exchanges round them all; the counters are zeroed once the
# connections are open, so setting them up is not counted. N runs over
# CONNS_LIST (default "1 100 1000 10000"); the ratio is to the first N.
# BEFORE_BUILD=DIR adds another build (for example main's) in the same run.
# Instruction counts are repeatable where timings are not. Needs root,
# valgrind and a built tree (ORYN_BUILD, default build/plain). Not part of
# the test command:
#
#     sudo bench/echo_spread.sh
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
CONNS_LIST=${CONNS_LIST:-"1 100 1000 10000"}
ECHOES=${ECHOES:-2000}
[[ $(id -u) -eq 0 ]] || { echo "echo_spread.sh needs root" >&2; exit 1; }
tn_need_tool valgrind
tn_need_tool callgrind_control valgrind
tn_setup espread
ulimit -n "$(ulimit -Hn)"
ip netns exec "$NS_LINUX" sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
builds=("$ORYN_BUILD")
labels=(stack)
if [[ -n ${BEFORE_BUILD:-} ]]; then
    builds+=("$BEFORE_BUILD")
    labels+=(before)
fi
client=$TN_ROOT/bench/conn_spread.py

# Instructions per echo of build $1 with $2 connections.
measure() {
    local build=$1 conns=$2 out=$TN_TMP/cg.$RANDOM saved=$ORYN_BUILD line total
    export TN_DEMO_WRAP="valgrind --tool=callgrind --callgrind-out-file=$out --toggle-collect=*rx_thread_main*"
    ORYN_BUILD=$build
    tn_write_cfg
    tn_demo_start
    ORYN_BUILD=$saved
    tn_wait_reachable 60 || tn_fail "the stack ($build) does not answer ping"
    coproc CL { ip netns exec "$NS_LINUX" python3 "$client" "$STACK_IP" 7 "$conns" "$ECHOES"; }
    read -r -t 600 line <&"${CL[0]}" || tn_fail "$conns connections: the client did not get them open"
    [[ $line == open ]] || tn_fail "$conns connections: client said '$line'"
    callgrind_control -z "$DEMO_PID" >/dev/null 2>&1 || tn_fail "callgrind_control -z failed"
    echo >&"${CL[1]}"
    read -r -t 600 line <&"${CL[0]}" || tn_fail "$conns connections: the echoes did not finish"
    [[ $line == "done $ECHOES" ]] || tn_fail "$conns connections: client said '$line'"
    callgrind_control -d "$DEMO_PID" >/dev/null 2>&1 || tn_fail "callgrind_control -d failed"
    echo >&"${CL[1]}"
    wait "$CL_PID" || tn_fail "$conns connections: the client failed"
    tn_demo_stop
    unset TN_DEMO_WRAP
    # The dump taken after the echoes is the first part file.
    total=$(callgrind_annotate "$out.1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    [[ -n $total ]] || tn_fail "no callgrind dump $out.1"
    echo $((total / ECHOES))
}

declare -A per
for i in "${!builds[@]}"; do
    for n in $CONNS_LIST; do
        per[${labels[$i]}.$n]=$(measure "${builds[$i]}" "$n")
        echo "${labels[$i]} $n connections: ${per[${labels[$i]}.$n]} instructions per echo" >&2
    done
done
first=${CONNS_LIST%% *}
echo "TCP 64-byte echo, instructions of the receive thread per echo ($ECHOES echoes round N connections):"
printf '%-8s' conns
for l in "${labels[@]}"; do printf ' %12s %10s' "$l" "x N=$first"; done
[[ ${#labels[@]} -gt 1 ]] && printf ' %14s' "stack/before"
printf '\n'
for n in $CONNS_LIST; do
    printf '%-8s' "$n"
    for l in "${labels[@]}"; do
        printf ' %12s %10s' "${per[$l.$n]}" "$(awk -v a="${per[$l.$n]}" -v b="${per[$l.$first]}" 'BEGIN { printf "%.2f", a / b }')"
    done
    [[ ${#labels[@]} -gt 1 ]] &&
        printf ' %14s' "$(awk -v a="${per[stack.$n]}" -v b="${per[before.$n]}" 'BEGIN { printf "%.3f", a / b }')"
    printf '\n'
done
