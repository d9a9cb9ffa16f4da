#!/usr/bin/env bash
# The stack's main job: builds everything, then runs oryn-demo on a private
# test network against the Linux kernel (needs root):
#   - two network namespaces joined by one veth pair; oryn-demo captures on
#     one end as 198.18.0.2, the Linux kernel owns the other as 198.18.0.1;
#     nothing else is attached and nothing is routed out;
#   - pings the stack from Linux, sends a UDP datagram to its echo service
#     (port 7) and prints what came back;
#   - leaves the demo running until Ctrl-C, then removes the namespaces (and
#     with them the veth pair) and the temporary folder with oryn.cfg.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
    echo "run-demo.sh needs root: it installs packages and creates network namespaces" >&2
    echo "and a veth pair for the private test network. Run: sudo $0" >&2
    exit 1
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build/plain"

export ORYN_BUILD=$root/build/plain
source "$root/scripts/lib/testnet.sh"
tn_setup demo
echo "== private test network: namespace $NS_LINUX ($IF_LINUX $LINUX_IP/$PREFIX, Linux)"
echo "   <-> namespace $NS_STACK ($IF_STACK, oryn-demo as $STACK_IP, MAC $STACK_MAC)"
tn_write_cfg
echo "== oryn.cfg ($TN_TMP/home/oryn.cfg):"
sed 's/^/   /' "$TN_TMP/home/oryn.cfg"
echo "== starting oryn-demo"
TN_DEMO_TEE=1 tn_demo_start

echo "== Linux pings the stack"
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
lx ping -n -c 4 -i 0.3 "$STACK_IP"

echo "== Linux sends a UDP datagram to the echo service ($STACK_IP port 7)"
lx python3 "$root/scripts/lib/udp_probe.py" once "$STACK_IP" 7 "hello from Linux, $(date -u +%H:%M:%S)"

echo "== oryn-demo keeps running; press Ctrl-C to stop it and remove the test network."
echo "   (try: sudo ip netns exec $NS_LINUX ping $STACK_IP)"
wait "$DEMO_PID" || true
DEMO_PID=""
