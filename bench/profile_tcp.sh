#!/usr/bin/env bash
# Instructions the stack spends per full-size TCP segment, counted by
# callgrind in the receive thread (which in the library configuration runs
# input, TCP and the link output: for chargen every acknowledgement and the
# segments it lets go): oryn-demo runs under valgrind on the test network
# while Linux reads the chargen service (PORT 19, the default) or writes
# into discard (PORT 9) for SECS seconds (default 10). Prints the
# instructions per segment and the functions that spend them (exclusive,
# top TOP, default 25; INCLUSIVE=yes for inclusive). The kernel's share is
# not counted: use perf for that. Needs root and a built tree (valgrind is installed if missing)
# (ORYN_BUILD, default build/plain).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
SECS=${SECS:-10}
PORT=${PORT:-19}
TOP=${TOP:-25}
MSS=1460
[[ $(id -u) -eq 0 ]] || { echo "profile_tcp.sh needs root" >&2; exit 1; }
tn_need_tool valgrind
tn_setup tprof
out=$TN_TMP/callgrind.out
export TN_DEMO_WRAP="valgrind --tool=callgrind --callgrind-out-file=$out --toggle-collect=*rx_thread_main*"
tn_write_cfg
tn_demo_start
tn_wait_reachable 30 || tn_fail "the stack does not answer ping"
rate=$(lx python3 "$TN_ROOT/scripts/lib/tcp_load.py" rate "$STACK_IP" "$PORT" "$SECS")
tn_demo_stop
[[ -n ${KEEP_PROFILE:-} ]] && cp "$out" "$KEEP_PROFILE"

segments=$(awk -v r="$rate" -v s="$SECS" -v m="$MSS" 'BEGIN { printf "%d", r * s / m }')
total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
echo "port $PORT: $rate bytes/s under valgrind, $segments segments; receive-thread instructions: $total"
awk -v t="$total" -v e="$segments" 'BEGIN { if (e > 0) printf "instructions per segment: %.0f\n", t / e }'
callgrind_annotate --inclusive="${INCLUSIVE:-no}" "$out" 2>/dev/null | grep -E '^ *[0-9,]+ ' | head -n "$TOP" |
    awk -v e="$segments" '{ n = $1; gsub(",", "", n); $1 = ""; printf "%8.0f %s\n", n / e, $0 }'
