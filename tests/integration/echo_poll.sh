#!/usr/bin/env bash
# Linux's TCP against oryn-echo-poll, the poll-based echo server on the
# socket API: 50 clients connected at once, each sending its own data in
# pieces interleaved with the others, every echo byte-exact; then all close.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root echo_poll
tn_setup ecp
TN_DEMO_PROG=oryn-echo-poll tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

cat >"$TN_TMP/clients.py" <<'PY'
import os, selectors, socket, sys
host, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sel = selectors.DefaultSelector()
clients = []
for i in range(count):
    s = socket.create_connection((host, 7), timeout=10)
    s.setblocking(False)
    data = os.urandom(size)
    c = {"sock": s, "out": data, "sent": 0, "got": bytearray(), "want": data}
    clients.append(c)
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
left = count
while left:
    events = sel.select(timeout=20)
    if not events:
        sys.exit("echo_poll: no progress for 20 s (%d clients unfinished)" % left)
    for key, mask in events:
        c = key.data
        if mask & selectors.EVENT_WRITE and c["sent"] < len(c["out"]):
            # Small pieces, so that the clients' data interleave.
            c["sent"] += c["sock"].send(c["out"][c["sent"]:c["sent"] + 1000])
            if c["sent"] == len(c["out"]):
                sel.modify(c["sock"], selectors.EVENT_READ, c)
        if mask & selectors.EVENT_READ:
            chunk = c["sock"].recv(65536)
            if not chunk:
                sys.exit("echo_poll: a connection closed early")
            c["got"] += chunk
            if len(c["got"]) >= len(c["want"]):
                if bytes(c["got"]) != c["want"]:
                    sys.exit("echo_poll: an echo differs")
                sel.unregister(c["sock"])
                c["sock"].close()
                left -= 1
print("ok: %d clients at once, %d bytes each, echoed byte-exact" % (count, size))
PY
lx timeout 60 python3 "$TN_TMP/clients.py" "$STACK_IP" 50 20000 || tn_fail "50 clients"
# The server is still there for the next one.
lx timeout 20 python3 "$TN_TMP/clients.py" "$STACK_IP" 1 100000 || tn_fail "one client after the 50"
tn_demo_stop
echo "PASS: echo_poll"
