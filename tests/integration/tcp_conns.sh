#!/usr/bin/env bash
# Connections between Linux and the demo's TCP services: 200 opened and
# closed in sequence and 100 held open at once, after which the demo's pools
# are back to their idle values; a passive close (Linux's FIN first: Linux
# ends in TIME-WAIT, the stack's block is freed) and an active close (the
# daytime service closes first: the stack's block waits in TIME_WAIT, Linux
# keeps nothing); five connections in a row from one Linux port, each
# reopening the stack's TIME_WAIT 4-tuple at once; a RST from Linux
# half-way through one of four concurrent echo streams ends that connection
# alone; every frame the stack sent so far
# dissects cleanly in tshark (a zero window, the echo service holding back a
# peer that does not read, is the one warning allowed). Last, a flood of 2,000 SYNs from spoofed
# sources within 2 s does not keep a legitimate connection from being served
# within 3 s of its end.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_conns
tn_setup tcpc
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
load=$TN_ROOT/scripts/lib/tcp_load.py
probe=$TN_ROOT/scripts/lib/tcp_probe.py

pools_line() { grep 'oryn-demo: pools in use:' "$DEMO_LOG" | sed -n "${1}p"; }
demo_cmd() { printf '%s\n' "$1" >&"$DEMO_IN_FD"; }
idle=$(pools_line 1)

# 200 in sequence, then 100 at once.
lx timeout 60 python3 "$load" sequential "$STACK_IP" 200 || tn_fail "sequential connections"
mkfifo "$TN_TMP/hold.in"
lx timeout 60 python3 "$load" hold "$STACK_IP" 100 <"$TN_TMP/hold.in" >"$TN_TMP/hold.out" 2>&1 &
hold_pid=$!
TN_PIDS+=("$hold_pid")
exec {hold_fd}>"$TN_TMP/hold.in"
for ((i = 0; i < 200; i++)); do
    grep -q "held 100" "$TN_TMP/hold.out" && break
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.05
done
grep -q "held 100" "$TN_TMP/hold.out" || { cat "$TN_TMP/hold.out" >&2; tn_fail "100 connections held at once"; }
tn_wait_log "tcp echo: .* connected \(100 open, 300 total\)" 5 || tn_fail "the demo does not count 100 open"
exec {hold_fd}>&-
wait "$hold_pid" || { cat "$TN_TMP/hold.out" >&2; tn_fail "closing the 100 connections"; }
tn_wait_log "tcp echo: .* closed \(0 open, 300 total\)" 10 || tn_fail "the demo does not count 0 open"
for ((i = 0; i < 50; i++)); do
    demo_cmd pools
    tn_wait_log 'oryn-demo: pools in use:' 2 $((i + 2)) || tn_fail "no pools report"
    [[ $(pools_line $((i + 2))) == "$idle" ]] && break
    sleep 0.1
done
[[ $(pools_line $((i + 2))) == "$idle" ]] ||
    tn_fail "pools not back to idle: $(pools_line $((i + 2))) (idle: $idle)"
echo "ok: 200 sequential and 100 concurrent connections, pools back to idle"

# Passive close: Linux's FIN first.
lx timeout 20 python3 "$probe" echo "$STACK_IP" 7 100 || tn_fail "echo before the passive close"
tw=$(lx ss -tan state time-wait)
grep -q "$STACK_IP:7\b" <<<"$tw" || tn_fail "Linux is not in TIME-WAIT after its active close"
demo_cmd pcbs
tn_wait_log 'oryn-demo: pcbs [0-9]+' 2 || tn_fail "no pcbs report"
grep -q 'oryn-demo: pcbs 0$' "$DEMO_LOG" || tn_fail "the stack keeps a block after its passive close"
echo "ok: passive close: Linux in TIME-WAIT, the stack's block freed"

# Active close: daytime sends its line and closes first.
lx timeout 20 python3 "$load" daytime "$STACK_IP" || tn_fail "daytime"
demo_cmd pcbs
tn_wait_log 'oryn-demo: pcbs [0-9]+' 2 2 || tn_fail "no pcbs report"
grep -qE 'oryn-demo: pcb port 13 peer 198\.18\.0\.1:[0-9]+ TIME_WAIT' "$DEMO_LOG" ||
    tn_fail "the stack is not in TIME_WAIT after its active close"
sockets=$(lx ss -tan)
if grep -q "$STACK_IP:13\b" <<<"$sockets"; then tn_fail "Linux keeps a socket after its passive close"; fi
echo "ok: active close: the stack in TIME_WAIT, Linux's socket gone"

# A new SYN on a 4-tuple the stack holds in TIME_WAIT reopens it at once:
# five daytime connections in a row from one port, one TIME_WAIT block left.
lx timeout 30 python3 "$load" daytime-again "$STACK_IP" 61013 5 || tn_fail "daytime again from one port"
demo_cmd pcbs
tn_wait_log 'oryn-demo: pcbs [0-9]+' 2 3 || tn_fail "no pcbs report"
(($(grep -cE 'oryn-demo: pcb port 13 peer 198\.18\.0\.1:61013 TIME_WAIT' "$DEMO_LOG") == 1)) ||
    tn_fail "not one TIME_WAIT block for the reused port"
echo "ok: TIME_WAIT reopened by new SYNs from the same port"

# A RST half-way through one of four concurrent echo streams.
lx timeout 60 python3 "$load" parallel "$STACK_IP" $((1024 * 1024)) 4 || tn_fail "parallel echo with a reset"
tn_wait_log "tcp echo: connection reset by the peer" 5 || tn_fail "the demo did not see the reset"
(($(grep -c "tcp echo: connection reset by the peer" "$DEMO_LOG") == 1)) || tn_fail "more than one connection reset"
tn_wait_log "tcp echo: .*\(0 open, 305 total\)" 5 || tn_fail "the other streams did not close"
# The echo service holds back a peer that sends faster than it reads by
# closing its window: tshark reports that state as a warning.
tn_capture_check 1000 "tcp.analysis.zero_window && !_ws.malformed"

# SYN flood from spoofed sources, then a legitimate connection.
lx timeout 20 python3 "$load" synflood "$IF_LINUX" "$STACK_MAC" "$STACK_IP" 7 2000 2 || tn_fail "SYN flood"
lx timeout 3 python3 "$probe" echo "$STACK_IP" 7 1000 || tn_fail "no service within 3 s of the SYN flood"
tn_demo_stop
echo "PASS: tcp_conns"
