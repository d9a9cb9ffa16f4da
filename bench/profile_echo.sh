#!/usr/bin/env bash
# Instructions the stack spends per echoed 64-byte UDP datagram, counted by
# callgrind in the receive thread (which carries a frame from the capture
# through the stack to the send in the library configuration): oryn-demo
# runs under valgrind on the test network while bench/udp_load sends
# datagrams one at a time for SECS seconds (default 10). Prints the
# instructions per echo and the functions that spend them (inclusive, top
# TOP, default 25). Repeatable where timings are not; needs root (valgrind is installed if missing)
# and a built tree (ORYN_BUILD, default build/plain; UDP_LOAD may name the
# load generator of another tree).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
source "$(dirname "$0")/netbench.sh"
SECS=${SECS:-10}
TOP=${TOP:-25}
[[ $(id -u) -eq 0 ]] || { echo "profile_echo.sh needs root" >&2; exit 1; }
tn_need_tool valgrind
[[ -x $UDP_LOAD ]] || tn_fail "no $UDP_LOAD"
tn_setup prof
out=$TN_TMP/callgrind.out
export TN_DEMO_WRAP="valgrind --tool=callgrind --callgrind-out-file=$out --toggle-collect=*rx_thread_main*"
tn_write_cfg
tn_demo_start
tn_wait_reachable 30 || tn_fail "the stack does not answer ping"
rate=$(lx "$UDP_LOAD" rate "$STACK_IP" 7 "$SECS" 1 64)
tn_demo_stop
[[ -n ${KEEP_PROFILE:-} ]] && cp "$out" "$KEEP_PROFILE"

echoes=$(awk -v r="$rate" -v s="$SECS" 'BEGIN { printf "%d", r * s }')
total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
echo "echoes: $echoes; receive-thread instructions: $total"
awk -v t="$total" -v e="$echoes" 'BEGIN { if (e > 0) printf "instructions per echo: %.0f\n", t / e }'
callgrind_annotate --inclusive=yes "$out" 2>/dev/null | grep -E '^ *[0-9,]+ ' | head -n "$TOP" |
    awk -v e="$echoes" '{ n = $1; gsub(",", "", n); $1 = ""; printf "%8.0f %s\n", n / e, $0 }'
