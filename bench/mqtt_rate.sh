#!/usr/bin/env bash
# Publish rate of the stack's MQTT client beside mosquitto_pub, in one run:
# COUNT messages of SIZE bytes (default 5000 of 100) at QoS 0 and at QoS 1
# to one mosquitto in the Linux namespace, counted by one mosquitto_sub
# there, from
#   stack    oryn-demo's "mqtt flood" (over packet capture on the veth)
#   kernel   mosquitto_pub -l from a third namespace joined to the broker's
#            by a veth pair of its own (198.18.4.2 -> 198.18.4.1)
# Medians of ROUNDS rounds (default 3); the ratio is stack / kernel. Needs
# root and a built tree (ORYN_BUILD, default build/plain). Not part of the
# test command:
#
#     sudo bench/mqtt_rate.sh
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/testnet.sh"
COUNT=${COUNT:-5000}
SIZE=${SIZE:-100}
ROUNDS=${ROUNDS:-3}
tn_require_root mqtt_rate
tn_setup mrate
NS_PUB=oryn-mrate-pub-$$
ip netns add "$NS_PUB"
TN_NETNS+=("$NS_PUB")
ip link add name oryn-pub0 netns "$NS_PUB" type veth peer name oryn-pub1 netns "$NS_LINUX"
ip -n "$NS_PUB" link set lo up
ip -n "$NS_PUB" addr add 198.18.4.2/24 dev oryn-pub0
ip -n "$NS_LINUX" addr add 198.18.4.1/24 dev oryn-pub1
ip -n "$NS_PUB" link set oryn-pub0 up
ip -n "$NS_LINUX" link set oryn-pub1 up
tn_wait_oper_up "$NS_PUB" oryn-pub0

cat >"$TN_TMP/mosquitto.conf" <<CONF
user root
persistence false
listener 1883 $LINUX_IP
allow_anonymous true
listener 1883 198.18.4.1
CONF
tn_spawn ip netns exec "$NS_LINUX" mosquitto -c "$TN_TMP/mosquitto.conf" 2>/dev/null
for ((i = 0; i < 50; i++)); do
    lx mosquitto_pub -h "$LINUX_IP" -t probe -m x 2>/dev/null && break
    sleep 0.1
done
tn_demo_start
tn_wait_reachable 10 || tn_fail "the stack does not answer ping"
printf 'mqtt connect %s 1883 oryn-bench 60\n' "$LINUX_IP" >&"$DEMO_IN_FD"
tn_wait_log 'mqtt: status 0$' 10 || tn_fail "the demo did not connect"

payload=$(head -c "$SIZE" /dev/zero | tr '\0' 'f')
# Messages per second one subscriber counted for what `start` (a function
# name) sent to TOPIC.
measure() {
    local topic=$1 start=$2 t0 t1
    ip netns exec "$NS_LINUX" mosquitto_sub -h "$LINUX_IP" -t "$topic" -C "$COUNT" >/dev/null &
    local sub=$!
    sleep 0.3
    t0=$(date +%s.%N)
    "$start"
    timeout 120 tail -s 0.01 --pid="$sub" -f /dev/null || tn_fail "$topic: not all $COUNT messages arrived"
    t1=$(date +%s.%N)
    python3 -c "import sys; print(int(int(sys.argv[1]) / (float(sys.argv[3]) - float(sys.argv[2]))))" \
        "$COUNT" "$t0" "$t1"
}
floods=0
declare -A runs
for qos in 0 1; do
    for ((r = 1; r <= ROUNDS; r++)); do
        stack_start() {
            printf 'mqtt flood bench/stack %s %s %s\n' "$qos" "$COUNT" "$SIZE" >&"$DEMO_IN_FD"
        }
        kernel_start() {
            (yes "$payload" || true) | head -n "$COUNT" |
                ip netns exec "$NS_PUB" mosquitto_pub -h 198.18.4.1 -q "$qos" -t bench/kernel -l >/dev/null &
        }
        runs[stack.$qos]+="$(measure bench/stack stack_start) "
        floods=$((floods + 1))
        tn_wait_log 'mqtt: flood done: 0 failed' 30 "$floods" || tn_fail "the flood reported failures"
        runs[kernel.$qos]+="$(measure bench/kernel kernel_start) "
    done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
for qos in 0 1; do
    s=$(median <<<"${runs[stack.$qos]}")
    k=$(median <<<"${runs[kernel.$qos]}")
    printf 'QoS %s, %s x %s bytes: stack %s msg/s, mosquitto_pub %s msg/s, ratio %s\n' "$qos" "$COUNT" \
        "$SIZE" "$s" "$k" "$(python3 -c "print(round($s / $k, 2))")"
done
tn_demo_stop
