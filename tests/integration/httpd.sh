#!/usr/bin/env bash
# curl from Linux against oryn-httpd, the example HTTP/1.0 server on the
# socket API: the fixed page byte-exact over 100 requests one after the
# other and 20 at once, the live statistics, a 404; a client that sends its
# request one byte a second does not hold up the others; every frame the
# stack sends dissects cleanly in tshark.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root httpd
command -v curl >/dev/null || tn_fail "httpd: curl is not installed (scripts/install-deps.sh)"
tn_setup htd
tn_capture_start
TN_DEMO_PROG=oryn-httpd tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

page=$TN_TMP/page.html
"$ORYN_BUILD/apps/oryn-httpd" --page >"$page"
url=http://$STACK_IP/
got=$TN_TMP/got
mkdir -p "$got"

lx bash -c "for i in \$(seq 100); do curl -sS --fail --max-time 5 -o \"$got/seq.\$i\" '$url' || exit 1; done" ||
    tn_fail "100 sequential requests"
for i in $(seq 100); do cmp -s "$page" "$got/seq.$i" || tn_fail "sequential response $i differs from the page"; done
echo "ok: 100 sequential requests byte-exact"

lx bash -c "seq 20 | xargs -P 20 -I{} curl -sS --fail --max-time 10 -o '$got/par.{}' '$url'" ||
    tn_fail "20 parallel requests"
for i in $(seq 20); do cmp -s "$page" "$got/par.$i" || tn_fail "parallel response $i differs from the page"; done
echo "ok: 20 parallel requests byte-exact"

stats=$(lx curl -sS --fail --max-time 5 "${url}stats") || tn_fail "statistics page"
grep -q '^tcp ' <<<"$stats" || tn_fail "statistics page without TCP counters: $stats"
code=$(lx curl -s -o /dev/null -w '%{http_code}' --max-time 5 "${url}nothing-here") || true
[[ $code == 404 ]] || tn_fail "unknown path answered $code, expected 404"
echo "ok: statistics and 404"

# The slow client sends the start of its request one byte a second for three
# seconds; meanwhile every other request is answered at once. Then it sends
# the rest and must get the page too.
cat >"$TN_TMP/slow.py" <<'PY'
import socket, sys, time
host, page_path = sys.argv[1], sys.argv[2]
s = socket.create_connection((host, 80), timeout=10)
request = b"GET / HTTP/1.0\r\n\r\n"
for b in request[:3]:
    s.send(bytes([b]))
    time.sleep(1)
s.sendall(request[3:])
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
head, _, body = data.partition(b"\r\n\r\n")
if body != open(page_path, "rb").read():
    sys.exit("slow client: the page differs")
PY
lx python3 "$TN_TMP/slow.py" "$STACK_IP" "$page" &
slow=$!
TN_PIDS+=("$slow")
sleep 0.5
lx bash -c "for i in \$(seq 10); do curl -sS --fail --max-time 1 -o \"$got/fast.\$i\" '$url' || exit 1; sleep 0.2; done" ||
    tn_fail "a request waited for the slow client"
for i in $(seq 10); do cmp -s "$page" "$got/fast.$i" || tn_fail "response $i beside the slow client differs"; done
wait "$slow" || tn_fail "the slow client did not get the page"
echo "ok: a slow client does not block the others"

tn_capture_check 100
tn_demo_stop
echo "PASS: httpd"
