#!/usr/bin/env bash
# Small writes through the demo's echo over a lossy path: nftables in
# Linux's namespace drops 8% of the TCP segments at random each way. Linux
# writes each stream in pieces of a few hundred bytes (TCP_NODELAY), so the
# stack's echo sends short segments; when one of them is lost, its SACK
# recovery queues it again while the echo keeps writing from its sent
# callback and finally closes. Every stream must come back byte-exact (by
# digest) and end with the stack's FIN after its last byte: new data and the
# FIN never ride on a retransmission (RFC 9293 3.4, 3.10.4).
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root tcp_lossy_small
command -v nft >/dev/null || tn_fail "nft is not installed (scripts/install-deps.sh)"
tn_setup tcps
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
lx nft -f - <<NFT
table inet oryn_loss_small {
    chain in { type filter hook input priority 0; ip saddr $STACK_IP meta l4proto tcp numgen random mod 100 < 8 counter drop; }
    chain out { type filter hook output priority 0; ip daddr $STACK_IP meta l4proto tcp numgen random mod 100 < 8 counter drop; }
}
NFT

streams=${TCP_LOSSY_SMALL_STREAMS:-24}
size=${TCP_LOSSY_SMALL_SIZE:-65536}
lx timeout 150 python3 - "$STACK_IP" "$streams" "$size" <<'PY' || tn_fail "small echo streams under loss (see above)"
import hashlib, random, socket, sys, threading

host, streams, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
failures = []

def stream(i):
    rng = random.Random(1000 + i)
    data = rng.randbytes(size)
    try:
        sock = socket.create_connection((host, 7), timeout=30)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        back = bytearray()

        def reader():
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                back.extend(chunk)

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
            failures.append("stream %d: no FIN from the stack after %d bytes" % (i, len(back)))
        elif bytes(back) != data:
            bad = next((k for k in range(min(len(back), size)) if back[k] != data[k]),
                       min(len(back), size))
            failures.append("stream %d: %d of %d bytes back, first difference at byte %d "
                            "(sha256 %s, sent %s)" % (i, len(back), size, bad,
                            hashlib.sha256(back).hexdigest()[:16],
                            hashlib.sha256(data).hexdigest()[:16]))
    except OSError as e:
        failures.append("stream %d: %s" % (i, e))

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
counts=$(lx nft list table inet oryn_loss_small)
grep -qE "counter packets [1-9]" <<<"$counts" || tn_fail "nothing was dropped"
tn_demo_stop
echo "PASS: tcp_lossy_small"
