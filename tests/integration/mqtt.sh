#!/usr/bin/env bash
# The stack's MQTT client (oryn-demo's "mqtt" commands, over layered TCP)
# against mosquitto in the Linux namespace: a wrong password is refused;
# publishes at QoS 0, 1 and 2 arrive byte-exact at mosquitto_sub (up to the
# largest message the client's 256-byte output ring holds, 200 bytes here); mosquitto_pub
# -q 2 to the client's subscription arrives once and whole (up to 256 KiB,
# across many segments) and tshark sees the full QoS 2 exchange; keep-alive
# pings hold an idle connection; closing without DISCONNECT publishes the
# will; a broker stopped with SIGSTOP is given up within 1.5 keep-alive
# periods.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/testnet.sh"
tn_require_root mqtt
tn_need_tool mosquitto mosquitto
tn_need_tool mosquitto_sub mosquitto-clients
tn_setup mqtt

B=$LINUX_IP
send() { printf '%s\n' "$1" >&"$DEMO_IN_FD"; }
# Waits for the COUNT-th demo line matching PATTERN.
expect() {
    local pattern=$1 timeout=$2 count=${3:-1}
    tn_wait_log "$pattern" "$timeout" "$count" ||
        tn_fail "no '$pattern' (x$count) from the demo within ${timeout}s"
}
fnv64() {
    python3 -c '
import sys
h = 0xcbf29ce484222325
for b in open(sys.argv[1], "rb").read():
    h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
print("%016x" % h)' "$1"
}

tn_step "start mosquitto"
mosquitto_passwd -b -c "$TN_TMP/passwd" oryn right
chmod 644 "$TN_TMP/passwd"
# Started as root, mosquitto would become its own user, who cannot read the
# test's private directory.
cat >"$TN_TMP/mosquitto.conf" <<CONF
user root
per_listener_settings true
persistence false
log_dest file $TN_TMP/mosquitto.log
listener 1883 $B
allow_anonymous true
listener 1884 $B
allow_anonymous false
password_file $TN_TMP/passwd
CONF
# Spawned without the lx function, so that the process id kept for the
# cleanup (and for SIGSTOP) is the broker's own.
tn_spawn ip netns exec "$NS_LINUX" mosquitto -c "$TN_TMP/mosquitto.conf" 2>/dev/null
BROKER_PID=${TN_PIDS[-1]}
for ((i = 0; i < 50; i++)); do
    lx mosquitto_pub -h "$B" -t probe -m x 2>/dev/null && break
    sleep 0.1
done
lx mosquitto_pub -h "$B" -t probe -m x || tn_fail "mosquitto does not accept clients"

tn_step "start the demo"
tn_capture_start
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"

tn_step "wrong password"
send "mqtt connect $B 1884 oryn-bad 10 oryn wrong"
expect 'mqtt: status [45]$' 10
echo "ok: wrong password refused"

tn_step "connect with a will, subscribe"
tn_spawn ip netns exec "$NS_LINUX" mosquitto_sub -h "$B" -t 'oryn/out/#' -q 2 -F '%t %l %x' >"$TN_TMP/out.txt"
tn_spawn ip netns exec "$NS_LINUX" mosquitto_sub -h "$B" -t oryn/will -q 1 -C 1 >"$TN_TMP/will.txt"
sleep 0.5
send "mqtt will oryn/will gone"
send "mqtt connect $B 1883 oryn-demo 2"
expect 'mqtt: status 0$' 10
send "mqtt sub oryn/in 2"
expect 'mqtt: subscribe done: Ok' 10

tn_step "publish at QoS 0, 1, 2"
# The largest message the ring holds is 255 bytes, header and topic included.
sizes=(0 1 100 200)
n=0
for q in 0 1 2; do
    for s in "${sizes[@]}"; do
        send "mqtt pubpat oryn/out/q$q-$s $q $s"
        n=$((n + 1))
        expect 'mqtt: publish done: Ok' 10 "$n"
    done
done
for ((i = 0; i < 50; i++)); do
    (($(wc -l <"$TN_TMP/out.txt") >= n)) && break
    sleep 0.1
done
for q in 0 1 2; do
    for s in "${sizes[@]}"; do
        want=$(python3 -c 'import sys; print(bytes(i % 256 for i in range(int(sys.argv[1]))).hex())' "$s")
        grep -qx "oryn/out/q$q-$s $s $want" "$TN_TMP/out.txt" ||
            tn_fail "QoS $q, $s bytes: not received byte-exact by mosquitto_sub"
    done
done
echo "ok: $n publishes byte-exact at mosquitto_sub"

tn_step "receive at QoS 2 from mosquitto_pub"
k=0
for s in 0 1000 262144; do
    head -c "$s" /dev/urandom >"$TN_TMP/in-$s"
    hash=$(fnv64 "$TN_TMP/in-$s")
    lx mosquitto_pub -h "$B" -t oryn/in -q 2 -f "$TN_TMP/in-$s" || tn_fail "mosquitto_pub of $s bytes"
    k=$((k + 1))
    expect "mqtt: message oryn/in $s $s $hash\$" 15
done
sleep 1
got=$(grep -c 'mqtt: message oryn/in' "$DEMO_LOG" || true)
((got == k)) || tn_fail "$got messages delivered for $k published (a duplicate?)"
echo "ok: QoS 2 messages of 0, 1000 and 262144 bytes received once and whole"

tn_step "idle with keep-alive 2 s"
sleep 8
if grep -E 'mqtt: status' "$DEMO_LOG" | grep -vqE 'status (0|4|5)$'; then
    tn_fail "the connection dropped while idle"
fi
lx mosquitto_pub -h "$B" -t oryn/in -q 0 -m after-idle
expect 'mqtt: message oryn/in 10 10 ' 10
echo "ok: 8 idle seconds, connection kept"

tn_step "the will on a close without DISCONNECT"
send "mqtt disconnect"
for ((i = 0; i < 50; i++)); do
    [[ -s $TN_TMP/will.txt ]] && break
    sleep 0.1
done
grep -qx gone "$TN_TMP/will.txt" || tn_fail "the will was not published"
echo "ok: will published"

tn_step "the QoS 2 exchange on the wire"
tn_capture_check 10
tshark -r "$CAP_FILE" -d tcp.port==1883,mqtt -Y mqtt -T fields -e mqtt.msgtype 2>/dev/null |
    tr ',' '\n' | sort -u >"$TN_TMP/types.txt"
for t in 3 5 6 7; do # PUBLISH, PUBREC, PUBREL, PUBCOMP
    grep -qx "$t" "$TN_TMP/types.txt" || tn_fail "no MQTT message of type $t in the capture"
done
echo "ok: PUBLISH, PUBREC, PUBREL and PUBCOMP on the wire"

tn_step "broker stopped"
send "mqtt connect $B 1883 oryn-demo 2"
expect 'mqtt: status 0$' 10 2
kill -STOP "$BROKER_PID"
start=$SECONDS
expect 'mqtt: status 257$' 8
kill -CONT "$BROKER_PID"
echo "ok: stopped broker given up after $((SECONDS - start)) s (keep-alive 2 s)"

tn_demo_stop
echo "PASS: mqtt"
