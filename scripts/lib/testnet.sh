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

# The step a test is in, named in the failure report (tn_step "ping").
TN_STEP=""
tn_step() { TN_STEP=$*; }

# Every command that fails where set -e would end the script (a command
# substitution included) ends it through here instead, with its place:
# script, line, the command and its status, and the calls that led there.
set -o errtrace
tn_on_err() {
    local rc=$1 line=$2 cmd=$3 where i
    # In a subshell: the shell that started it reports the failure.
    [[ $BASHPID == "$$" ]] || exit "$rc"
    trap - ERR
    where="$(basename "${BASH_SOURCE[1]:-$0}") line $line"
    for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
        where+=" in ${FUNCNAME[i]}, called from $(basename "${BASH_SOURCE[i + 1]}") line ${BASH_LINENO[i]}"
    done
    tn_fail "$where${TN_STEP:+ (step: $TN_STEP)}: '$cmd' exited with status $rc"
}
trap 'tn_on_err $? $LINENO "$BASH_COMMAND"' ERR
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

# With TN_WIRE=1 the two ends meet in a third namespace, $NS_WIRE, whose
# bridge joins them: frames dropped there (tn_wire_loss) are lost on the
# wire, after the sender handed them over, as a real lossy path loses them.
tn_make_wired_pair() {
    local ns_a=$1 if_a=$2 ns_b=$3 if_b=$4 ns_w=$5 port
    ip netns add "$ns_w"
    TN_NETNS+=("$ns_w")
    # The wire says nothing itself.
    ip netns exec "$ns_w" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
    ip netns exec "$ns_w" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
    ip netns add "$ns_a"
    TN_NETNS+=("$ns_a")
    ip netns add "$ns_b"
    TN_NETNS+=("$ns_b")
    ip link add name "$if_a" netns "$ns_a" type veth peer name wire-a netns "$ns_w"
    ip link add name "$if_b" netns "$ns_b" type veth peer name wire-b netns "$ns_w"
    ip -n "$ns_w" link add br0 type bridge stp_state 0 forward_delay 0
    for port in wire-a wire-b; do
        ip -n "$ns_w" link set "$port" master br0
        tn_plain_link "$ns_w" "$port"
        ip -n "$ns_w" link set "$port" up
    done
    ip -n "$ns_w" link set br0 up
    ip -n "$ns_a" link set lo up
    ip -n "$ns_b" link set lo up
    tn_plain_link "$ns_a" "$if_a"
    tn_plain_link "$ns_b" "$if_b"
}

# Drops the given percentage of TCP frames at random on the wire, each way
# counted on its own (tn_wire_drops).
tn_wire_loss() {
    local pct=$1
    [[ -n ${NS_WIRE:-} ]] || tn_fail "tn_wire_loss needs TN_WIRE=1 before tn_setup"
    ip netns exec "$NS_WIRE" nft -f - <<NFT || tn_fail "nft: cannot set up the lossy wire"
table bridge oryn_wire {
    chain forward {
        type filter hook forward priority 0;
        iifname "wire-a" ip protocol tcp numgen random mod 100 < $pct counter drop comment "from stack"
        iifname "wire-b" ip protocol tcp numgen random mod 100 < $pct counter drop comment "from Linux"
    }
}
NFT
}

# Frames dropped on the wire so far from one side ("stack" or "Linux").
tn_wire_drops() {
    ip netns exec "$NS_WIRE" nft list table bridge oryn_wire |
        sed -nE "s/.*counter packets ([0-9]+) .*comment \"from $1\".*/\1/p"
}

tn_setup() {
    local tag=${1:-t}
    NS_STACK=oryn-$tag-stack-$$
    NS_LINUX=oryn-$tag-linux-$$
    TN_TMP=$(mktemp -d /tmp/oryn-net.XXXXXX)
    trap tn_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    if [[ ${TN_WIRE:-} == 1 ]]; then
        NS_WIRE=oryn-$tag-wire-$$
        tn_make_wired_pair "$NS_STACK" "$IF_STACK" "$NS_LINUX" "$IF_LINUX" "$NS_WIRE"
    else
        tn_make_pair "$NS_STACK" "$IF_STACK" "$NS_LINUX" "$IF_LINUX"
    fi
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
    trap - EXIT INT TERM ERR
    [[ -n $DEMO_PID ]] && tn_demo_stop >/dev/null 2>&1
    [[ -n $CAP_PID ]] && tn_stop_pid "$CAP_PID" INT
    for pid in "${TN_PIDS[@]}"; do tn_stop_pid "$pid"; done
    # Whatever still runs in a namespace (a server started some other way)
    # ends with it rather than outliving the test.
    for ns in "${TN_NETNS[@]}"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    [[ -n $TN_TMP && -d $TN_TMP && -z ${TN_KEEP_TMP:-} ]] && rm -rf "$TN_TMP"
    exit "$rc"
}

# Starts a background command whose process id is remembered for cleanup.
# A command given through lx or sx runs under ip netns exec directly, so
# that the process id is the command's own (a shell function in the
# background would be a subshell, and stopping it would leave the command).
tn_spawn() {
    case $1 in
    lx) shift; set -- ip netns exec "$NS_LINUX" "$@" ;;
    sx) shift; set -- ip netns exec "$NS_STACK" "$@" ;;
    esac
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
# are matched with their requests in the dissection), or with "stack" as
# argument on the stack's end, whose interface stays up while the Linux end
# goes down (a capture ends with its interface). Returns once a probe frame
# sent from the Linux end (a local experimental EtherType, to nobody) is in
# the capture file: frames after that are captured.
tn_capture_start() {
    local where=${1:-linux} ns=$NS_LINUX dev=$IF_LINUX i
    command -v tshark >/dev/null || tn_fail "tshark is not installed (scripts/install-deps.sh)"
    if [[ $where == stack ]]; then
        ns=$NS_STACK
        dev=$IF_STACK
    fi
    CAP_FILE=$TN_TMP/stack-frames.pcapng
    ip netns exec "$ns" tshark -q -B 64 -i "$dev" -w "$CAP_FILE" >"$TN_TMP/tshark.log" 2>&1 &
    CAP_PID=$!
    for ((i = 0; i < 100; i++)); do
        grep -q "Capturing on" "$TN_TMP/tshark.log" 2>/dev/null && break
        kill -0 "$CAP_PID" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q "Capturing on" "$TN_TMP/tshark.log" 2>/dev/null; then
        cat "$TN_TMP/tshark.log" >&2
        tn_fail "tshark did not start capturing on $dev"
    fi
    for ((i = 0; i < 100; i++)); do
        lx python3 -c '
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
s.send(bytes.fromhex("020000000001" "020000000002" "88b5") + b"oryn capture probe".ljust(46, b"\0"))
' "$IF_LINUX" || tn_fail "could not send a capture probe on $IF_LINUX"
        sleep 0.2
        (($(tshark -r "$CAP_FILE" -Y "eth.type == 0x88b5" 2>/dev/null | wc -l || true) > 0)) && return 0
        kill -0 "$CAP_PID" 2>/dev/null || break
    done
    cat "$TN_TMP/tshark.log" >&2
    tn_fail "the capture on $dev does not see frames (no probe after 20 s)"
}

# Stops the capture and dissects it with checksum validation on: no frame
# may be malformed, carry a bad checksum or draw an expert warning. A second
# argument names warnings that report a state rather than a fault (a display
# filter, e.g. tcp.analysis.zero_window for a receiver that holds back).
tn_capture_check() {
    local min=${1:-1} allowed=${2:-} total bad
    sleep 0.3
    if ! kill -0 "$CAP_PID" 2>/dev/null; then
        cat "$TN_TMP/tshark.log" >&2
        tn_fail "the capture ended before the test did"
    fi
    tn_stop_pid "$CAP_PID" INT
    CAP_PID=""
    local opts=(-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE)
    # The demo's second TCP echo port carries random test payloads: decoded
    # as echo, no heuristic dissector mistakes them for a protocol of its own
    # (and warns that the "message" is cut short).
    opts+=(-d tcp.port==7007,echo)
    local mine="eth.src == $STACK_MAC"
    if ! tshark -r "$CAP_FILE" "${opts[@]}" -Y "$mine" -T fields -e frame.number \
        >"$TN_TMP/mine.txt" 2>"$TN_TMP/dissect.log"; then
        cat "$TN_TMP/dissect.log" "$TN_TMP/tshark.log" >&2
        tn_fail "tshark cannot read the capture $CAP_FILE"
    fi
    total=$(wc -l <"$TN_TMP/mine.txt")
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

# After tn_demo_stop: the exit statistics show no more heap in use than the
# given number of bytes, and the buffers the pools kept for reuse handed
# back (the interface is gone), so nothing reads as a leak.
tn_check_exit_heap() {
    local limit=$1 used cached
    used=$(awk '/^MEM HEAP$/ { h = 1 } h && /used:/ { print $2; exit }' "$DEMO_LOG")
    cached=$(awk '/^MEM HEAP CACHED$/ { h = 1 } h && /used:/ { print $2; exit }' "$DEMO_LOG")
    [[ -n $used && -n $cached ]] || tn_fail "no heap figures in the exit statistics"
    ((cached == 0)) || tn_fail "exit statistics: $cached bytes still cached by the pools"
    ((used <= limit)) || tn_fail "exit statistics: $used bytes of heap in use (limit $limit)"
    echo "ok: exit statistics: $used bytes of heap in use, none cached"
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
