#!/usr/bin/env bash
# The demo's TCP services over layered TCP (oryn-demo --altcp) against
# Linux's TCP: echo byte-exact from one byte to 1 MB, alone and four at
# once, each ended by Linux's half-close and the stack's FIN; held to four
# connections, a fifth is reset while the four go on, and a new one is
# served once they close; afterwards only the four listeners hold layered
# records. Every frame the stack sends dissects cleanly in tshark.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root altcp_services
tn_setup alt
tn_capture_start
TN_DEMO_ARGS="--altcp --max-tcp-conns=4" tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
grep -q "TCP echo service on port 7 (layered TCP)" "$DEMO_LOG" || tn_fail "the echo service is not on layered TCP"
probe=$TN_ROOT/scripts/lib/tcp_probe.py
demo_cmd() { printf '%s\n' "$1" >&"$DEMO_IN_FD"; }

tn_step "echo over layered TCP"
lx timeout 60 python3 "$probe" echo "$STACK_IP" 7 1 1460 1461 65536 1000000 || tn_fail "layered echo"
lx timeout 60 python3 "$probe" parallel "$STACK_IP" 7 200000 4 || tn_fail "layered echo, four at once"
tn_step "connection limit over layered TCP"
lx timeout 60 python3 "$probe" limit "$STACK_IP" 7 4 || tn_fail "layered echo held to four connections"
tn_wait_log "tcp echo: .* refused: no connection record free" 5 || tn_fail "the demo did not report the refusal"
tn_wait_log "tcp echo: .* closed \(0 open, [0-9]+ total\)" 10 || tn_fail "the demo does not count 0 open"
tn_step "layered records after the closes"
ok=""
for ((i = 1; i <= 50; i++)); do
    demo_cmd pools
    tn_wait_log 'oryn-demo: pools in use:' 2 "$i" || tn_fail "no pools report"
    line=$(grep 'oryn-demo: pools in use:' "$DEMO_LOG" | sed -n "${i}p")
    [[ $line == *" ALTCP_PCB=4 "* || $line == *" ALTCP_PCB=4" ]] && { ok=1; break; }
    sleep 0.1
done
[[ -n $ok ]] || tn_fail "layered records left beyond the four listeners: $line"
echo "ok: only the four listeners hold layered records"
# The echo service holds back a peer that sends faster than it reads by
# closing its window: tshark reports that state as a warning. The reset
# connection is a warning too.
tn_capture_check 100 "(tcp.analysis.zero_window || tcp.flags.reset == 1) && !_ws.malformed"
tn_demo_stop
echo "PASS: altcp_services"
