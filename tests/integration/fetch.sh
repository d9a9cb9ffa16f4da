#!/usr/bin/env bash
# oryn-fetch, a client on the socket API, fetches a file from Python's HTTP
# server on the Linux end and prints its SHA-256 digest, which must be the
# file's; a missing file is a failure of the fetch.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root fetch
tn_setup fet
tn_write_cfg
www=$TN_TMP/www
mkdir -p "$www"
head -c 300000 /dev/urandom >"$www/blob.bin"
want=$(sha256sum "$www/blob.bin" | cut -d' ' -f1)
lx python3 -m http.server 8000 --bind "$LINUX_IP" --directory "$www" >"$TN_TMP/http.log" 2>&1 &
TN_PIDS+=($!)
for ((i = 0; i < 50; i++)); do
    lx bash -c "exec 3<>/dev/tcp/$LINUX_IP/8000" 2>/dev/null && break
    sleep 0.1
done

fetch() { sx env HOME="$TN_TMP/home" timeout 30 "$ORYN_BUILD/apps/oryn-fetch" "$LINUX_IP" 8000 "$1"; }
out=$(fetch /blob.bin) || tn_fail "fetch: $out"
grep -q "300000 bytes sha256 $want" <<<"$out" || tn_fail "digest differs: $out (want $want)"
echo "ok: 300000 bytes fetched, digest $want"
if out=$(fetch /missing.bin); then tn_fail "a missing file was fetched: $out"; fi
grep -q "404" <<<"$out" || tn_fail "missing file: $out"
echo "PASS: fetch"
