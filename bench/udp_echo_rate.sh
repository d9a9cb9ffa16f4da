#!/usr/bin/env bash
# UDP echo rate of the stack beside the Linux kernel, in one run: datagrams
# per second that Linux gets echoed in SECS seconds (default 10), with
# WINDOW datagrams (default 16) of SIZE bytes (default 64) in flight:
#   stack:     oryn-demo's echo service (port 7) across a veth pair
#   reference: socat echoing on the Linux kernel across the same kind of
#              veth pair (two more namespaces)
# Needs root and a built tree (ORYN_BUILD, default build/plain).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
SECS=${SECS:-10}
WINDOW=${WINDOW:-16}
SIZE=${SIZE:-64}
if [[ $(id -u) -ne 0 ]]; then
    echo "udp_echo_rate.sh needs root (network namespaces, veth pairs)" >&2
    exit 1
fi
command -v socat >/dev/null || tn_fail "socat is not installed (scripts/install-deps.sh)"
tn_setup urate
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

tn_make_reference_pair urate
# socat ends with "Connection refused" when a late echo meets the closed client.
tn_spawn ip netns exec "$NS_REF_B" socat -b 65536 UDP4-LISTEN:7 PIPE 2>/dev/null
sleep 0.3

probe=$TN_ROOT/scripts/lib/udp_probe.py
stack=$(lx python3 "$probe" rate "$STACK_IP" 7 "$SECS" "$WINDOW" "$SIZE")
ref=$(ip netns exec "$NS_REF_A" python3 "$probe" rate 198.18.1.2 7 "$SECS" "$WINDOW" "$SIZE")
echo "UDP echo, ${SIZE}-byte datagrams, $WINDOW in flight, ${SECS}s each:"
printf '  stack (oryn-demo):        %8d datagrams/s\n' "$stack"
printf '  Linux kernel + socat:     %8d datagrams/s\n' "$ref"
awk -v s="$stack" -v r="$ref" 'BEGIN { if (r > 0) printf "  ratio stack/reference: %.2fx\n", s / r }'
echo "oryn-demo's counters:"
tn_demo_stop
sed -n '/oryn-demo: statistics/,$p' "$DEMO_LOG" | grep -A12 -E '^(LINK|UDP)' | head -30 || true
