#!/usr/bin/env bash
# Bulk TCP between Linux and the demo's services, 100 MB each way, checked
# by digest: Linux into discard, chargen to Linux (compared with the
# character pattern), and through echo in both directions at once. (The
# frames of connections this fast are dissected in tcp_conns.sh: a capture
# of these would drop frames and take minutes to read.)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_bulk
tn_setup tcpb
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

load=$TN_ROOT/scripts/lib/tcp_load.py
size=$((100 * 1024 * 1024))
lx timeout 60 python3 "$load" discard "$STACK_IP" "$size" || tn_fail "discard"
tn_wait_log "tcp discard: .* bytes in $size " 5 || tn_fail "discard did not count $size bytes"
lx timeout 60 python3 "$load" chargen "$STACK_IP" "$size" || tn_fail "chargen"
lx timeout 60 python3 "$load" echo "$STACK_IP" "$size" || tn_fail "echo"
tn_demo_stop
grep -q "tcp echo totals: 1 connections, 0 reset, bytes in $size out $size" "$DEMO_LOG" ||
    tn_fail "echo totals"
# 300 MB through the pools leave nothing behind at exit.
tn_check_exit_heap 16384
echo "PASS: tcp_bulk"
