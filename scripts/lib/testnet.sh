# shellcheck shell=bash
# Private test network for the demo, the integration tests and the benchmarks.
# Sourced, not run. It builds two network namespaces joined by one veth pair:
#
#   $NS_STACK: $IF_STACK   (no kernel addresses, IPv6 off: oryn-demo owns it
#                           through packet capture as $STACK_IP)
#   $NS_LINUX: $IF_LINUX   $LINUX_IP/24, the Linux kernel's end
#
# Addresses come from 198.18.0.0/15 only and nothing is routed out: neither
# namespace has a default route or any other interface but its loopback.
# tn_cleanup (installed as an EXIT trap by tn_setup) stops what tn_* started,
# by process id, and deletes both namespaces, which removes the veth pair.

TN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ORYN_BUILD=${ORYN_BUILD:-$TN_ROOT/build/plain}

STACK_IP=198.18.0.2
LINUX_IP=198.18.0.1
STACK_GW=$LINUX_IP
NETMASK=255.255.255.0
PREFIX=24
STACK_MAC=02:6f:72:79:6e:02
IF_STACK=oryn-stack0
IF_LINUX=oryn-linux0

TN_PIDS=()
TN_NETNS=()
TN_TMP=""
DEMO_PID=""
DEMO_LOG=""
DEMO_IN_FD=""
CAP_PID=""
CAP_FILE=""

tn_log() { printf '%s\n' "$*" >&2; }
tn_fail() {
    tn_log "FAIL: $*"
    if [[ -n $DEMO_LOG && -s $DEMO_LOG ]]; then
        tn_log "---- oryn-demo output (last 40 lines)"
        tail -n 40 "$DEMO_LOG" >&2
        tn_log "----"
    fi
    exit 1
}

# Tests call this first: without root there is no namespace to make.
tn_require_root() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "SKIP: $1: needs root to create network namespaces and veth pairs (not run)"
        exit 0
    fi
    local tool
    for tool in ip ethtool; do
        command -v "$tool" >/dev/null || tn_fail "$1: '$tool' is not installed (scripts/install-deps.sh)"
    done
}

# Benchmarks that need a tool the test command does not: installs its
# Debian package when the command is missing (runs as root, like the rest).
tn_need_tool() {
    local tool=$1 pkg=${2:-$1}
    command -v "$tool" >/dev/null && return 0
    echo "installing $pkg for $tool"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$pkg" >/dev/null ||
        tn_fail "could not install $pkg"
    command -v "$tool" >/dev/null || tn_fail "$pkg gave no $tool"
}

lx() { ip netns exec "$NS_LINUX" "$@"; }
sx() { ip netns exec "$NS_STACK" "$@"; }

# Kernel end settings: no offloads, so frames carry finished checksums and
# are never larger than the MTU when packet capture sees them.
tn_plain_link() {
    local ns=$1 dev=$2
    ip netns exec "$ns" ethtool -K "$dev" rx off tx off tso off gso off gro off >/dev/null 2>&1 || true
}

# Creates a pair of namespaces joined by a veth pair: NS_A/IF_A and NS_B/IF_B.
tn_make_pair() {
    local ns_a=$1 if_a=$2 ns_b=$3 if_b=$4
    ip netns add "$ns_a"
    TN_NETNS+=("$ns_a")
    ip netns add "$ns_b"
    TN_NETNS+=("$ns_b")
    ip link add name "$if_a" netns "$ns_a" type veth peer name "$if_b" netns "$ns_b"
    ip -n "$ns_a" link set lo up
    ip -n "$ns_b" link set lo up
    tn_plain_link "$ns_a" "$if_a"
    tn_plain_link "$ns_b" "$if_b"
}

# The reference for the benchmarks: the Linux kernel on both ends of a second
# veth pair of the same kind, NS_REF_A (198.18.1.1) and NS_REF_B (198.18.1.2).
tn_make_reference_pair() {
    local tag=$1
    NS_REF_A=oryn-$tag-refa-$$
    NS_REF_B=oryn-$tag-refb-$$
    tn_make_pair "$NS_REF_A" oryn-ref0 "$NS_REF_B" oryn-ref1
    ip -n "$NS_REF_A" addr add 198.18.1.1/24 dev oryn-ref0
    ip -n "$NS_REF_B" addr add 198.18.1.2/24 dev oryn-ref1
    ip -n "$NS_REF_A" link set oryn-ref0 up
    ip -n "$NS_REF_B" link set oryn-ref1 up
    tn_wait_oper_up "$NS_REF_A" oryn-ref0
    tn_wait_oper_up "$NS_REF_B" oryn-ref1
}

tn_setup() {
    local tag=${1:-t}
    NS_STACK=oryn-$tag-stack-$$
    NS_LINUX=oryn-$tag-linux-$$
    TN_TMP=$(mktemp -d /tmp/oryn-net.XXXXXX)
    trap tn_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    tn_make_pair "$NS_STACK" "$IF_STACK" "$NS_LINUX" "$IF_LINUX"
    # The stack's end belongs to oryn-demo alone: the kernel there stays silent.
    sx sysctl -qw "net.ipv6.conf.$IF_STACK.disable_ipv6=1"
    sx sysctl -qw net.ipv4.conf.all.arp_ignore=8
    ip -n "$NS_STACK" link set "$IF_STACK" up
    ip -n "$NS_LINUX" addr add "$LINUX_IP/$PREFIX" dev "$IF_LINUX"
    ip -n "$NS_LINUX" link set "$IF_LINUX" up
    tn_wait_oper_up "$NS_STACK" "$IF_STACK"
    tn_wait_oper_up "$NS_LINUX" "$IF_LINUX"
}

# A device that just came up drops what is sent on it until the kernel's
# link watcher has run; it then reports operstate "up".
tn_wait_oper_up() {
    local ns=$1 dev=$2 i
    for ((i = 0; i < 100; i++)); do
        [[ $(ip netns exec "$ns" cat "/sys/class/net/$dev/operstate" 2>/dev/null) == up ]] && return 0
        sleep 0.05
    done
    tn_fail "$dev in $ns did not come up"
}

tn_stop_pid() {
    local pid=$1 sig=${2:-TERM} i
    [[ -n $pid ]] || return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill "-$sig" "$pid" 2>/dev/null || true
    for ((i = 0; i < 30; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

tn_cleanup() {
    local rc=$? pid ns
    trap - EXIT INT TERM
    [[ -n $DEMO_PID ]] && tn_demo_stop >/dev/null 2>&1
    [[ -n $CAP_PID ]] && tn_stop_pid "$CAP_PID" INT
    for pid in "${TN_PIDS[@]}"; do tn_stop_pid "$pid"; done
    for ns in "${TN_NETNS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    [[ -n $TN_TMP && -d $TN_TMP && -z ${TN_KEEP_TMP:-} ]] && rm -rf "$TN_TMP"
    exit "$rc"
}

# Starts a background command whose process id is remembered for cleanup.
tn_spawn() {
    "$@" &
    TN_PIDS+=($!)
}

# Writes the demo's configuration file into a private HOME.
tn_write_cfg() {
    mkdir -p "$TN_TMP/home"
    cat >"$TN_TMP/home/oryn.cfg" <<EOF
# oryn-demo on the private test network (generated)
pcap.adapter_guid = $IF_STACK
ether.mac_address = $STACK_MAC
ip4.address = $STACK_IP
ip4.netmask = $NETMASK
ip4.gateway = $STACK_GW
EOF
    [[ $# -gt 0 ]] && printf '%s\n' "$@" >>"$TN_TMP/home/oryn.cfg"
    return 0
}

# Starts oryn-demo in the stack's namespace. Its standard input is a fifo
# whose only writer is held here (the demo does not inherit it), so that
# tn_demo_stop can end it with end-of-input; its
# output goes to $DEMO_LOG (and to the terminal when TN_DEMO_TEE is set; the
# copying tee ignores Ctrl-C so that the demo's last words still show).
# TN_DEMO_WRAP is put before the program (e.g. "taskset -c 1"). Another
# program of apps/ that starts the same way runs instead with TN_DEMO_PROG
# (its name) and TN_DEMO_ARGS; it says "NAME: ready" like the demo.
tn_demo_start() {
    local prog=${TN_DEMO_PROG:-oryn-demo}
    local demo=$ORYN_BUILD/apps/$prog
    [[ -x $demo ]] || tn_fail "no demo program at $demo (build first: scripts/build.sh $ORYN_BUILD)"
    [[ -f $TN_TMP/home/oryn.cfg ]] || tn_write_cfg
    DEMO_LOG=$TN_TMP/demo.log
    : >"$DEMO_LOG"
    rm -f "$TN_TMP/demo.in" # from an earlier start
    mkfifo "$TN_TMP/demo.in"
    exec {DEMO_IN_FD}<>"$TN_TMP/demo.in"
    if [[ -n ${TN_DEMO_TEE:-} ]]; then
        ip netns exec "$NS_STACK" env HOME="$TN_TMP/home" ${TN_DEMO_WRAP:-} "$demo" \
            ${TN_DEMO_ARGS:-} <"$TN_TMP/demo.in" {DEMO_IN_FD}>&- \
            > >(trap '' INT; exec tee -a "$DEMO_LOG") 2>&1 &
    else
        ip netns exec "$NS_STACK" env HOME="$TN_TMP/home" ${TN_DEMO_WRAP:-} "$demo" \
            ${TN_DEMO_ARGS:-} <"$TN_TMP/demo.in" {DEMO_IN_FD}>&- >>"$DEMO_LOG" 2>&1 &
    fi
    DEMO_PID=$!
    tn_wait_log "$prog: ready" 10 || tn_fail "$prog did not get ready"
}

# Ends the demo with end-of-input (it prints its statistics) and waits.
tn_demo_stop() {
    local i
    [[ -n $DEMO_PID ]] || return 0
    if [[ -n $DEMO_IN_FD ]]; then
        exec {DEMO_IN_FD}>&-
        DEMO_IN_FD=""
    fi
    for ((i = 0; i < 50; i++)); do
        kill -0 "$DEMO_PID" 2>/dev/null || break
        sleep 0.1
    done
    tn_stop_pid "$DEMO_PID" INT
    DEMO_PID=""
}

# Waits until the demo's output holds a line matching an extended regular
# expression; a third argument counts the matches needed (default 1).
tn_wait_log() {
    local pattern=$1 timeout=$2 count=${3:-1} deadline
    deadline=$((SECONDS + timeout))
    while ((SECONDS <= deadline)); do
        (($(grep -cE -- "$pattern" "$DEMO_LOG" 2>/dev/null || true) >= count)) && return 0
        if [[ -n $DEMO_PID ]] && ! kill -0 "$DEMO_PID" 2>/dev/null; then
            tn_log "oryn-demo ended early"
            return 1
        fi
        sleep 0.05
    done
    return 1
}

# Captures every frame on the Linux end (both directions, so that replies
# are matched with their requests in the dissection).
tn_capture_start() {
    local i
    command -v tshark >/dev/null || tn_fail "tshark is not installed (scripts/install-deps.sh)"
    CAP_FILE=$TN_TMP/stack-frames.pcapng
    ip netns exec "$NS_LINUX" tshark -q -B 64 -i "$IF_LINUX" -w "$CAP_FILE" \
        >"$TN_TMP/tshark.log" 2>&1 &
    CAP_PID=$!
    for ((i = 0; i < 100; i++)); do
        grep -q "Capturing on" "$TN_TMP/tshark.log" 2>/dev/null && return 0
        kill -0 "$CAP_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$TN_TMP/tshark.log" >&2
    tn_fail "tshark did not start capturing"
}

# Stops the capture and dissects it with checksum validation on: no frame
# may be malformed, carry a bad checksum or draw an expert warning. A second
# argument names warnings that report a state rather than a fault (a display
# filter, e.g. tcp.analysis.zero_window for a receiver that holds back).
tn_capture_check() {
    local min=${1:-1} allowed=${2:-} total bad
    sleep 0.3
    tn_stop_pid "$CAP_PID" INT
    CAP_PID=""
    local opts=(-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE)
    # The demo's second TCP echo port carries random test payloads: decoded
    # as echo, no heuristic dissector mistakes them for a protocol of its own
    # (and warns that the "message" is cut short).
    opts+=(-d tcp.port==7007,echo)
    local mine="eth.src == $STACK_MAC"
    total=$(tshark -r "$CAP_FILE" "${opts[@]}" -Y "$mine" -T fields -e frame.number 2>/dev/null | wc -l)
    ((total >= min)) || tn_fail "capture holds $total frames of the stack, expected at least $min"
    local faults='_ws.malformed || _ws.expert.severity >= "warning" ||
            ip.checksum.status == "Bad" || udp.checksum.status == "Bad" ||
            icmp.checksum.status == "Bad" || tcp.checksum.status == "Bad"'
    [[ -n $allowed ]] && faults="($faults) && !($allowed)"
    bad=$(tshark -r "$CAP_FILE" "${opts[@]}" -Y "$mine && ($faults)" 2>/dev/null)
    if [[ -n $bad ]]; then
        tn_log "$bad"
        tshark -r "$CAP_FILE" "${opts[@]}" -V -Y "$mine && ($faults)" 2>/dev/null | head -n 120 >&2
        tn_fail "frames sent by the stack do not dissect cleanly"
    fi
    echo "ok: $total frames sent by the stack dissect cleanly (checksums validated)"
}

# Waits until Linux can reach the stack (ARP resolved, ping answered).
tn_wait_reachable() {
    local timeout=${1:-10} deadline
    deadline=$((SECONDS + timeout))
    while ((SECONDS <= deadline)); do
        lx ping -c 1 -W 1 -q "$STACK_IP" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
