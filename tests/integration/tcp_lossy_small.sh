#!/usr/bin/env bash
# TCP over a lossy wire (a bridge between the two ends drops TCP frames at
# random each way, after the sender handed them over), two checks that the
# bulk legs of tcp_lossy.sh do not make:
# 1. Small writes through the demo's echo, 8% loss: Linux writes each
#    stream in pieces of a few hundred bytes (TCP_NODELAY), so the stack's
#    echo sends short segments; when one of them is lost, its SACK recovery
#    queues it again while the echo keeps writing from its sent callback
#    and finally closes. Every stream must come back byte-exact and end
#    with the stack's FIN after its last byte: new data and the FIN never
#    ride on a retransmission (RFC 9293 3.4, 3.10.4).
# 2. Linux into discard, 2% loss: the stack's receiver keeps what it has
#    reported in SACK blocks, so Linux's sender sees no reneging
#    (TcpExtTCPSACKReneging stays 0).
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_lossy_small
command -v nft >/dev/null || tn_fail "nft is not installed (scripts/install-deps.sh)"
TN_WIRE=1 tn_setup tcps
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
tn_wire_loss 8

tn_step "small echo streams"
streams=${TCP_LOSSY_SMALL_STREAMS:-48}
size=${TCP_LOSSY_SMALL_SIZE:-65536}
small_streams() {
    lx timeout 150 python3 - "$STACK_IP" "$streams" "$size" <<'PY'

import hashlib, random, socket, sys, threading

host, streams, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
failures = []

def stream(i):
    rng = random.Random(1000 + i)
    data = rng.randbytes(size)
    port = 0
    try:
        sock = socket.create_connection((host, 7), timeout=30)
        port = sock.getsockname()[1]
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        back = bytearray()
        read_error = []

        def reader():
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    back.extend(chunk)
            except OSError as e:
                read_error.append(e)

        t = threading.Thread(target=reader)
        t.start()
        pos = 0
        while pos < size:
            n = rng.randint(1, 700)
            sock.sendall(data[pos:pos + n])
            pos += n
        sock.shutdown(socket.SHUT_WR)
        t.join(60)
        sock.close()
        if t.is_alive():
            failures.append("stream %d (port %d): no FIN from the stack after %d bytes"
                            % (i, port, len(back)))
        elif read_error:
            failures.append("stream %d (port %d): reading the echo after %d bytes: %s"
                            % (i, port, len(back), read_error[0]))
        elif bytes(back) != data:
            bad = next((k for k in range(min(len(back), size)) if back[k] != data[k]),
                       min(len(back), size))
            failures.append("stream %d (port %d): %d of %d bytes back, first difference at "
                            "byte %d (sha256 %s, sent %s)" % (i, port, len(back), size, bad,
                            hashlib.sha256(back).hexdigest()[:16],
                            hashlib.sha256(data).hexdigest()[:16]))
    except OSError as e:
        failures.append("stream %d (port %d): %s" % (i, port, e))

# Four at a time: enough in flight for losses in every recovery phase.
for first in range(0, streams, 4):
    threads = [threading.Thread(target=stream, args=(i,))
               for i in range(first, min(first + 4, streams))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
for f in failures:
    print("FAIL: " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print("ok: %d echo streams of %d bytes in small writes came back byte-exact" % (streams, size))
PY
}
if ! small_streams 2>"$TN_TMP/streams.err"; then
    cat "$TN_TMP/streams.err" >&2
    # What the stack's echo said about the failed connections.
    for port in $(sed -nE 's/^FAIL: stream [0-9]+ \(port ([0-9]+)\).*/\1/p' "$TN_TMP/streams.err"); do
        grep -E ":$port " "$DEMO_LOG" >&2 || true
    done
    tn_fail "small echo streams under loss (see above)"
fi
for side in stack Linux; do
    n=$(tn_wire_drops "$side")
    ((${n:-0} > 0)) || tn_fail "no frame from the $side end was dropped on the wire"
done

tn_step "discard at 2% loss, no reneging"
ip netns exec "$NS_WIRE" nft delete table bridge oryn_wire
tn_wire_loss 2
reneging() {
    lx nstat -az TcpExtTCPSACKReneging | awk '$1 == "TcpExtTCPSACKReneging" { n += $2 } END { print n + 0 }'
}
reneged_before=$(reneging)
size=${TCP_LOSSY_SMALL_DISCARD:-$((40 * 1024 * 1024))}
lx timeout 90 python3 "$TN_ROOT/scripts/lib/tcp_load.py" discard "$STACK_IP" "$size" ||
    tn_fail "discard at 2% loss"
n=$(tn_wire_drops Linux)
((${n:-0} > 0)) || tn_fail "no frame from the Linux end was dropped on the wire"
reneged=$(($(reneging) - reneged_before))
((reneged == 0)) || tn_fail "Linux saw the stack renege on $reneged SACKed ranges"
echo "ok: $n of Linux's frames dropped, no SACK reneging"
tn_demo_stop
echo "PASS: tcp_lossy_small"
