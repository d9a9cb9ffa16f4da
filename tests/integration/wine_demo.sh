#!/usr/bin/env bash
# The Windows demo (oryn-demo.exe from the cross build of
# scripts/windows-check.sh) under Wine on the test network, in the default
# receive mode: Wine's capture library has no immediate mode, which the
# driver must make up for. Linux pings it and gets its UDP echo back; at the
# end of its input it stops with nothing in use.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root wine_demo
win=${ORYN_WIN_BUILD:-$TN_ROOT/build/win}
exe=$win/tree/apps/oryn-demo.exe
[[ -f $exe ]] || tn_fail "wine_demo: no $exe (scripts/windows-check.sh builds it; the test command runs it first)"
wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
[[ -x $wine ]] || tn_fail "wine_demo: wine64 is not installed (scripts/install-deps.sh)"
prefix=$win/wineprefix
[[ -f $prefix/system.reg ]] || tn_fail "wine_demo: no Wine prefix at $prefix (scripts/windows-check.sh makes it)"

tn_setup wine
# Wine's capture library names a host interface by its index, as
# NPF_{0000000N-0000-0000-0000-4E6574446576}.
index=$(sx cat "/sys/class/net/$IF_STACK/ifindex")
tn_write_cfg
sed -i "s/^pcap.adapter_guid = .*/pcap.adapter_guid = $(printf '{%08X-0000-0000-0000-4E6574446576}' "$index")/" \
    "$TN_TMP/home/oryn.cfg"
# Wine passes no HOME: the file goes where %APPDATA% is. Runs at once write
# the same bytes (the same index in every fresh namespace), each whole.
appdata=$prefix/drive_c/users/$(id -un)/AppData/Roaming
mkdir -p "$appdata"
cp "$TN_TMP/home/oryn.cfg" "$appdata/oryn.cfg.$$"
mv -f "$appdata/oryn.cfg.$$" "$appdata/oryn.cfg"

DEMO_LOG=$TN_TMP/demo.log
mkfifo "$TN_TMP/demo.in"
exec {DEMO_IN_FD}<>"$TN_TMP/demo.in"
ip netns exec "$NS_STACK" env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPATH="$win/tree" \
    "$wine" "$exe" <"$TN_TMP/demo.in" {DEMO_IN_FD}>&- >"$DEMO_LOG" 2>&1 &
DEMO_PID=$!
tn_wait_log "oryn-demo: ready" 60 || tn_fail "oryn-demo.exe did not get ready under Wine"
tn_wait_reachable 10 || tn_fail "oryn-demo.exe does not answer ping (default receive mode)"
echo "ok: oryn-demo.exe under Wine answers ping"
lx python3 "$TN_ROOT/scripts/lib/udp_probe.py" echo "$STACK_IP" 7 0 1 64 1472 ||
    tn_fail "oryn-demo.exe: UDP echo"
exec {DEMO_IN_FD}>&-
DEMO_IN_FD=""
for ((i = 0; i < 100; i++)); do
    kill -0 "$DEMO_PID" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$DEMO_PID" 2>/dev/null && tn_fail "oryn-demo.exe did not stop at the end of its input"
wait "$DEMO_PID" || tn_fail "oryn-demo.exe ended with an error"
DEMO_PID=""
tr -d '\r' <"$DEMO_LOG" | grep -q "^oryn-demo: in use after stop: nothing$" ||
    tn_fail "oryn-demo.exe's exit statistics show something in use"
echo "PASS: wine_demo"
