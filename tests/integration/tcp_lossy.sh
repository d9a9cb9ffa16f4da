#!/usr/bin/env bash
# Bulk TCP between Linux and the demo's services over a lossy path: nftables
# in Linux's namespace drops 5% of the TCP segments at random each way.
# 100 MB into discard, from chargen and through echo both ways at once must
# still arrive byte-exact (by digest) and finish with both FINs. The
# stack's own sending needs its SACK recovery here (losses found from the
# peer's SACK blocks, lost retransmissions among them, Limited Transmit):
# a retransmission timeout costs 1.5 s or more in 500 ms ticks.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_lossy
command -v nft >/dev/null || tn_fail "nft is not installed (scripts/install-deps.sh)"
tn_setup tcpl
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
lx nft -f - <<NFT
table inet oryn_loss {
    chain in { type filter hook input priority 0; ip saddr $STACK_IP meta l4proto tcp numgen random mod 100 < 5 counter drop; }
    chain out { type filter hook output priority 0; ip daddr $STACK_IP meta l4proto tcp numgen random mod 100 < 5 counter drop; }
}
NFT

load=$TN_ROOT/scripts/lib/tcp_load.py
size=${TCP_LOSSY_SIZE:-$((100 * 1024 * 1024))}
# Each leg by itself, timed: a leg far slower than usual means recovery
# fell back on the retransmission timeout.
leg() {
    local name=$1 start=$SECONDS
    lx timeout 90 python3 "$load" "$name" "$STACK_IP" "$size" || tn_fail "$name"
    tn_log "$name: $((SECONDS - start)) s"
}
leg discard
tn_wait_log "tcp discard: .* bytes in $size " 5 || tn_fail "discard did not count $size bytes"
leg chargen
leg echo
counts=$(lx nft list table inet oryn_loss)
grep -qE "counter packets [1-9]" <<<"$counts" || tn_fail "nothing was dropped"
tn_demo_stop
echo "PASS: tcp_lossy"
