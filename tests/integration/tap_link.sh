#!/usr/bin/env bash
# The demo on a TAP link (link.driver = tap) instead of packet capture, in
# a network namespace of the test's own where the Linux kernel owns the TAP
# device's host side as 198.18.0.1/24: first on a device the demo creates
# (root), which goes away when it stops; then on an existing persistent
# device owned by an unprivileged user, with the demo running as that user.
# Each time Linux pings the stack, gets its UDP echo and TCP echo back, and
# the demo's exit statistics show nothing in use.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tap_link
[[ -c /dev/net/tun ]] || tn_fail "tap_link: no /dev/net/tun on this machine"
command -v setpriv >/dev/null || tn_fail "tap_link: 'setpriv' is not installed (util-linux)"

TAP=oryn-tap0
# One namespace: the stack and the kernel it talks to are both behind the
# TAP device, the kernel on its host side.
NS_STACK=oryn-tap-$$
NS_LINUX=$NS_STACK
TN_TMP=$(mktemp -d /tmp/oryn-net.XXXXXX)
trap tn_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ip netns add "$NS_STACK"
TN_NETNS+=("$NS_STACK")
ip -n "$NS_STACK" link set lo up
tn_write_cfg "link.driver = tap" "tap.name = $TAP"

host_side_up() {
    lx ip addr add "$LINUX_IP/$PREFIX" dev "$TAP" 2>/dev/null || true
    lx ip link set "$TAP" up
    # A TAP device reports its operstate as "unknown": its carrier says
    # whether a program holds it.
    local i
    for ((i = 0; i < 100; i++)); do
        [[ $(lx cat "/sys/class/net/$TAP/carrier" 2>/dev/null) == 1 ]] && return 0
        sleep 0.05
    done
    tn_fail "$TAP has no carrier on the host side"
}

exchange() {
    local what=$1
    tn_wait_reachable 10 || tn_fail "$what: the stack does not answer ping through $TAP"
    lx python3 "$TN_ROOT/scripts/lib/udp_probe.py" echo "$STACK_IP" 7 0 1 64 1472 ||
        tn_fail "$what: UDP echo through $TAP"
    lx timeout 30 python3 "$TN_ROOT/scripts/lib/tcp_probe.py" echo "$STACK_IP" 7 1 1460 100000 ||
        tn_fail "$what: TCP echo through $TAP"
    echo "ok: $what: ping, UDP echo and TCP echo through $TAP"
}

stopped_clean() {
    local what=$1
    tn_demo_stop
    grep -q "^oryn-demo: in use after stop: nothing$" "$DEMO_LOG" ||
        tn_fail "$what: the demo's exit statistics show something in use: $(grep 'in use after stop' "$DEMO_LOG")"
}

# 1. A device the demo creates.
tn_demo_start
lx test -e "/sys/class/net/$TAP" || tn_fail "the demo did not create $TAP"
grep -q "interface t00 on $TAP" "$DEMO_LOG" || tn_fail "the demo does not say it runs on $TAP"
host_side_up
exchange "created device"
stopped_clean "created device"
! lx test -e "/sys/class/net/$TAP" || tn_fail "$TAP outlived the demo that created it"
echo "ok: the created device went away with the demo"

# 2. An existing device of an unprivileged user, the demo as that user.
lx ip tuntap add dev "$TAP" mode tap user nobody
chmod 755 "$TN_TMP" "$TN_TMP/home"
# Distributions give /dev/net/tun mode 0666 (the device's owner check is
# what guards a TAP device); where this machine's node is root's only, the
# demo gets such a node in a mount namespace of its own.
cat >"$TN_TMP/as-user.sh" <<WRAP
#!/bin/sh
set -e
if [ "\$(stat -c %a /dev/net/tun)" != 666 ]; then
    mknod -m 666 "$TN_TMP/tun" c 10 200
    mount --bind "$TN_TMP/tun" /dev/net/tun
fi
exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all --bounding-set=-all "\$@"
WRAP
chmod 755 "$TN_TMP/as-user.sh"
TN_DEMO_WRAP="unshare -m $TN_TMP/as-user.sh" tn_demo_start
host_side_up
exchange "existing device, unprivileged"
stopped_clean "existing device, unprivileged"
lx test -e "/sys/class/net/$TAP" || tn_fail "the persistent $TAP went away"
echo "PASS: tap_link"
