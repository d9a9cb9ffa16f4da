#!/usr/bin/env bash
# The programs of examples/, as a user builds them: against the library
# installed from this build, once through find_package(oryn) and once
# through pkg-config; each brings its interface up from code. On the test
# network against Linux: the socket-API client fetches a page from a Linux
# HTTP server byte-exact; the UDP request/response servers on the
# connection API and on the callback API answer a Linux client and stop
# when asked, with nothing left in use.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root examples
tn_setup ex
[[ -f $ORYN_BUILD/CMakeCache.txt ]] || tn_fail "no build at $ORYN_BUILD"

prefix=$TN_TMP/prefix
cmake --install "$ORYN_BUILD" --prefix "$prefix" >"$TN_TMP/install.log" 2>&1 ||
    { cat "$TN_TMP/install.log" >&2; tn_fail "installing the library from $ORYN_BUILD"; }
examples=$TN_ROOT/examples
flags="-std=c11 -Wall -Wextra -Werror"
cmake -S "$examples" -B "$TN_TMP/ex-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$flags" >"$TN_TMP/cmake.log" 2>&1 &&
    ninja -C "$TN_TMP/ex-cmake" >>"$TN_TMP/cmake.log" 2>&1 ||
    { cat "$TN_TMP/cmake.log" >&2; tn_fail "building the examples through find_package(oryn)"; }
mkdir -p "$TN_TMP/ex-pc"
pcpath=$(dirname "$(find "$prefix" -name oryn.pc | head -n1)")
for ex in tcp_fetch_socket udp_server_netconn udp_server_callback; do
    # shellcheck disable=SC2046,SC2086 # pkg-config and the flags are several words
    cc $flags -o "$TN_TMP/ex-pc/$ex" "$examples/$ex.c" \
        $(PKG_CONFIG_PATH=$pcpath pkg-config --cflags --libs oryn) \
        -Wl,-rpath,"$(PKG_CONFIG_PATH=$pcpath pkg-config --variable=libdir oryn)" ||
        tn_fail "building $ex through pkg-config"
done
echo "ok: the examples build against the installed package, with CMake and with pkg-config"

# A page of a few segments on a Linux HTTP server.
mkdir -p "$TN_TMP/www"
python3 -c 'import sys; sys.stdout.write("".join("line %05d of the page\n" % i for i in range(3000)))' \
    >"$TN_TMP/www/page.txt"
lx python3 -m http.server 8080 --bind "$LINUX_IP" --directory "$TN_TMP/www" \
    >"$TN_TMP/http.log" 2>&1 &
TN_PIDS+=($!)
for ((i = 0; i < 100; i++)); do
    lx python3 -c "import socket; socket.create_connection(('$LINUX_IP', 8080), 1).close()" \
        2>/dev/null && break
    sleep 0.1
done

udp_client() {
    lx python3 - "$STACK_IP" "$1" <<'PY'
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
def ask(text, want):
    for _ in range(10):  # the first may wait for ARP
        s.sendto(text, (host, port))
        try:
            got, _ = s.recvfrom(2048)
        except socket.timeout:
            continue
        if got != want:
            sys.exit("asked %r, got %r, expected %r" % (text, got, want))
        return
    sys.exit("no answer to %r" % text)
ask(b"hello, stack", b"HELLO, STACK")
ask(bytes(range(97, 123)) * 50, bytes(range(65, 91)) * 50)
ask(b"quit", b"bye")
print("ok: request/response on UDP port %d" % port)
PY
}

clean_stop() {
    grep -q ": stopped, heap 0 bytes and 0 pool elements in use$" "$1" ||
        { cat "$1" >&2; tn_fail "$2 did not give everything back at its stop"; }
}

for build in ex-cmake ex-pc; do
    bin=$TN_TMP/$build
    out=$TN_TMP/$build-fetch.out
    sx timeout 30 "$bin/tcp_fetch_socket" "$IF_STACK" "$STACK_IP" "$LINUX_IP" 8080 /page.txt \
        >"$out" 2>"$TN_TMP/$build-fetch.err" ||
        { cat "$TN_TMP/$build-fetch.err" >&2; tn_fail "$build: tcp_fetch_socket failed"; }
    cmp -s <(head -c "$(stat -c %s "$TN_TMP/www/page.txt")" "$out") "$TN_TMP/www/page.txt" ||
        tn_fail "$build: the fetched page differs from the server's"
    clean_stop "$out" "$build: tcp_fetch_socket"
    echo "ok: $build: tcp_fetch_socket fetched $(stat -c %s "$TN_TMP/www/page.txt") bytes byte-exact"

    for server in udp_server_netconn udp_server_callback; do
        log=$TN_TMP/$build-$server.log
        sx timeout 30 "$bin/$server" "$IF_STACK" "$STACK_IP" 7000 >"$log" 2>&1 &
        pid=$!
        for ((i = 0; i < 100; i++)); do
            grep -q "serving on port 7000" "$log" && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        grep -q "serving on port 7000" "$log" || { cat "$log" >&2; tn_fail "$build: $server did not start"; }
        udp_client 7000 || { cat "$log" >&2; tn_fail "$build: $server did not answer"; }
        wait "$pid" || { cat "$log" >&2; tn_fail "$build: $server did not end cleanly after quit"; }
        clean_stop "$log" "$build: $server"
        echo "ok: $build: $server answered and stopped"
    done
done
echo "PASS: examples"
