#!/usr/bin/env bash
# Bulk TCP between Linux and the demo's services over a lossy path: a
# bridge between the two ends drops 5% of the TCP frames at random each
# way, after the sender handed them over, so both receivers (the stack's
# too) see holes that only retransmissions fill. 100 MB into discard, from
# chargen and through echo both ways at once must still arrive byte-exact
# (by digest) and finish with both FINs. The stack's own sending needs its
# SACK recovery here (losses found from the peer's SACK blocks, lost
# retransmissions among them, Limited Transmit): a retransmission timeout
# costs 1.5 s or more in 500 ms ticks.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_lossy
command -v nft >/dev/null || tn_fail "nft is not installed (scripts/install-deps.sh)"
TN_WIRE=1 tn_setup tcpl
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
tn_wire_loss 5
# Linux's recovery counters: it only enters recovery on duplicate ACKs
# (with SACK blocks or without) that the stack's receiver sent for holes.
recoveries() {
    lx nstat -az TcpExtTCPSackRecovery TcpExtTCPRenoRecovery |
        awk '$1 ~ /Recovery$/ { n += $2 } END { print n + 0 }'
}
recovered_before=$(recoveries)

load=$TN_ROOT/scripts/lib/tcp_load.py
size=${TCP_LOSSY_SIZE:-$((100 * 1024 * 1024))}
# Each leg by itself, timed: a leg far slower than usual means recovery
# fell back on the retransmission timeout.
leg() {
    local name=$1 start=$SECONDS
    tn_step "$name"
    lx timeout 90 python3 "$load" "$name" "$STACK_IP" "$size" || tn_fail "$name"
    tn_log "$name: $((SECONDS - start)) s"
}
leg discard
tn_wait_log "tcp discard: .* bytes in $size " 5 || tn_fail "discard did not count $size bytes"
leg chargen
leg echo
for side in stack Linux; do
    n=$(tn_wire_drops "$side")
    ((${n:-0} > 0)) || tn_fail "no frame from the $side end was dropped on the wire"
    echo "ok: $n frames from the $side end dropped on the wire"
done
recovered=$(($(recoveries) - recovered_before))
((recovered > 0)) || tn_fail "Linux never entered recovery: the stack's receiver saw no hole"
echo "ok: Linux entered recovery $recovered times on the stack's duplicate ACKs"
tn_demo_stop
echo "PASS: tcp_lossy"
