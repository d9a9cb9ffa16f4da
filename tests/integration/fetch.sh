#!/usr/bin/env bash
# oryn-fetch, a client on the socket API, fetches a file from Python's HTTP
# server on the Linux end and prints its SHA-256 digest, which must be the
# file's; a missing file is a failure of the fetch. The server is named by
# its address, then by a name that dnsmasq on the Linux end resolves.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root fetch
tn_setup fet
tn_write_cfg "ip4.nameserver = $LINUX_IP"
printf '%s www.test\n' "$LINUX_IP" >"$TN_TMP/hosts"
command -v dnsmasq >/dev/null || tn_fail "fetch: 'dnsmasq' is not installed (scripts/install-deps.sh)"
tn_spawn lx dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$TN_TMP/hosts" \
    --listen-address="$LINUX_IP" --bind-interfaces --user=root --pid-file= --local=/test/ \
    --log-facility="$TN_TMP/dnsmasq.log"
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

fetch() { sx env HOME="$TN_TMP/home" timeout 30 "$ORYN_BUILD/apps/oryn-fetch" "${HOST:-$LINUX_IP}" 8000 "$1"; }
out=$(fetch /blob.bin) || tn_fail "fetch: $out"
grep -q "300000 bytes sha256 $want" <<<"$out" || tn_fail "digest differs: $out (want $want)"
echo "ok: 300000 bytes fetched, digest $want"
for ((i = 0; i < 50; i++)); do
    grep -q "started, version" "$TN_TMP/dnsmasq.log" 2>/dev/null && break
    sleep 0.1
done
out=$(HOST=www.test fetch /blob.bin) || tn_fail "fetch by name: $out"
grep -q "300000 bytes sha256 $want" <<<"$out" || tn_fail "fetch by name, digest differs: $out"
echo "ok: fetched again from www.test"
if out=$(HOST=missing.test fetch /blob.bin 2>&1); then tn_fail "fetched from a name that does not resolve"; fi
grep -q "cannot resolve missing.test" <<<"$out" || tn_fail "unresolved name: $out"
if out=$(fetch /missing.bin); then tn_fail "a missing file was fetched: $out"; fi
grep -q "404" <<<"$out" || tn_fail "missing file: $out"
echo "PASS: fetch"
