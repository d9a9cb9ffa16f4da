#!/usr/bin/env bash
# The demo's TCP services over layered TCP (oryn-demo --altcp) against
# Linux's TCP: echo byte-exact from one byte to 1 MB, alone and four at
# once, each ended by Linux's half-close and the stack's FIN; held to four
# connections, a fifth is reset while the four go on, and a new one is
# served once they close; afterwards only the four listeners hold layered
# records. Then oryn-httpd --altcp against curl: the page byte-exact over
# 50 requests one after the other and 20 at once, HEAD, 404, the
# statistics page, a request head cut into one-byte segments, an
# oversized head answered 431, a half head followed by a FIN closed
# without an answer, five clients resetting mid-response; at the stop nothing of the stack is left in
# use. Every frame the stack sends dissects cleanly in tshark.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root altcp_services
tn_setup alt
tn_capture_start
TN_DEMO_ARGS="--altcp --max-tcp-conns=4" tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
grep -q "TCP echo service on port 7 (layered TCP)" "$DEMO_LOG" || tn_fail "the echo service is not on layered TCP"
probe=$TN_ROOT/scripts/lib/tcp_probe.py
demo_cmd() { printf '%s\n' "$1" >&"$DEMO_IN_FD"; }

tn_step "echo over layered TCP"
lx timeout 60 python3 "$probe" echo "$STACK_IP" 7 1 1460 1461 65536 1000000 || tn_fail "layered echo"
lx timeout 60 python3 "$probe" parallel "$STACK_IP" 7 200000 4 || tn_fail "layered echo, four at once"
tn_step "connection limit over layered TCP"
lx timeout 60 python3 "$probe" limit "$STACK_IP" 7 4 || tn_fail "layered echo held to four connections"
tn_wait_log "tcp echo: .* refused: no connection record free" 5 || tn_fail "the demo did not report the refusal"
tn_wait_log "tcp echo: .* closed \(0 open, [0-9]+ total\)" 10 || tn_fail "the demo does not count 0 open"
tn_step "layered records after the closes"
ok=""
for ((i = 1; i <= 50; i++)); do
    demo_cmd pools
    tn_wait_log 'oryn-demo: pools in use:' 2 "$i" || tn_fail "no pools report"
    line=$(grep 'oryn-demo: pools in use:' "$DEMO_LOG" | sed -n "${i}p")
    [[ $line == *" ALTCP_PCB=4 "* || $line == *" ALTCP_PCB=4" ]] && { ok=1; break; }
    sleep 0.1
done
[[ -n $ok ]] || tn_fail "layered records left beyond the four listeners: $line"
echo "ok: only the four listeners hold layered records"
tn_demo_stop

# One capture for both programs: tshark is slow to start on a loaded machine.
tn_step "HTTP over layered TCP"
TN_DEMO_PROG=oryn-httpd TN_DEMO_ARGS="--altcp" tn_demo_start
grep -q "serving HTTP on port 80 over layered TCP" "$DEMO_LOG" || tn_fail "oryn-httpd is not on layered TCP"
page=$TN_TMP/page.html
"$ORYN_BUILD/apps/oryn-httpd" --page >"$page"
url=http://$STACK_IP/
got=$TN_TMP/got
mkdir -p "$got"
lx bash -c "for i in \$(seq 50); do curl -sS --fail --max-time 5 -o \"$got/seq.\$i\" '$url' || exit 1; done" ||
    tn_fail "50 sequential requests over layered TCP"
for i in $(seq 50); do cmp -s "$page" "$got/seq.$i" || tn_fail "sequential response $i differs from the page"; done
lx bash -c "seq 20 | xargs -P 20 -I{} curl -sS --fail --max-time 10 -o '$got/par.{}' '$url'" ||
    tn_fail "20 parallel requests over layered TCP"
for i in $(seq 20); do cmp -s "$page" "$got/par.$i" || tn_fail "parallel response $i differs from the page"; done
echo "ok: 50 sequential and 20 parallel requests byte-exact over layered TCP"
head=$(lx curl -sS --fail --max-time 5 -I "$url") || tn_fail "HEAD request"
grep -q "Content-Length: $(stat -c %s "$page")" <<<"$head" || tn_fail "HEAD without the page's length: $head"
code=$(lx curl -s -o /dev/null -w '%{http_code}' --max-time 5 "${url}nothing-here") || true
[[ $code == 404 ]] || tn_fail "unknown path answered $code, expected 404"
stats=$(lx curl -sS --fail --max-time 5 "${url}stats") || tn_fail "statistics page"
grep -q '^tcp ' <<<"$stats" || tn_fail "statistics page without TCP counters: $stats"
echo "ok: HEAD, 404 and the statistics page"
cat >"$TN_TMP/split.py" <<'PY'
import socket, sys
host, page_path = sys.argv[1], sys.argv[2]

def fetch(request, one_byte):
    s = socket.create_connection((host, 80), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if one_byte:
        for b in request:
            s.send(bytes([b]))
    else:
        s.sendall(request)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.partition(b"\r\n\r\n")

head, _, body = fetch(b"GET / HTTP/1.0\r\nUser-Agent: split\r\n\r\n", True)
if not head.startswith(b"HTTP/1.0 200") or body != open(page_path, "rb").read():
    sys.exit("request in one-byte segments: %r, %d bytes of body" % (head[:40], len(body)))
head, _, _ = fetch(b"GET / HTTP/1.0\r\nX-Filler: " + b"a" * 5000 + b"\r\n\r\n", False)
if not head.startswith(b"HTTP/1.0 431"):
    sys.exit("oversized head answered %r" % head[:40])
# A half head, then our FIN: closed without an answer.
s = socket.create_connection((host, 80), timeout=10)
s.sendall(b"GET / HT")
s.shutdown(socket.SHUT_WR)
if s.recv(100) != b"":
    sys.exit("a half head was answered")
s.close()
# A reset right after the request, while the page is on its way.
import struct
for _ in range(5):
    s = socket.create_connection((host, 80), timeout=10)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
head, _, body = fetch(b"GET / HTTP/1.0\r\n\r\n", False)
if body != open(page_path, "rb").read():
    sys.exit("the page after the resets differs")
PY
lx timeout 30 python3 "$TN_TMP/split.py" "$STACK_IP" "$page" || tn_fail "split and oversized request heads"
echo "ok: a head in one-byte segments served, an oversized one answered 431, a half one closed, resets survived"
# The echo service holds back a peer that sends faster than it reads by
# closing its window: tshark reports that state as a warning; the resets
# (the connection beyond the limit, the 431 answer to a head still
# arriving) are warnings too.
tn_capture_check 1000 "(tcp.analysis.zero_window || tcp.flags.reset == 1) && !_ws.malformed"
tn_step "stopping oryn-httpd"
tn_demo_stop
grep -q "oryn-httpd: in use after stop: nothing" "$DEMO_LOG" || {
    grep "in use after stop" "$DEMO_LOG" >&2 || true
    tn_fail "oryn-httpd leaves something in use at the stop"
}
echo "ok: nothing left in use at the stop"
echo "PASS: altcp_services"
