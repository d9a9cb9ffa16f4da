// MQTT suite: the client over raw TCP against a broker the case plays on
// the recording interface: connect, CONNACK, disconnect.
#include "mqtt_broker.hpp"
#include "oryn/mqtt.h"
#include "suites.h"

namespace {

using namespace mqtttest;

void mqtt_setup() {
    tcptest::set_netifs_aside();
    verify_all_released(default_leak_skip_mask());
}

void mqtt_teardown() {
    tcptest::restore_netifs();
    verify_all_released(default_leak_skip_mask());
}

START_TEST(basic_connect) {
    Broker b;
    b.add();
    Seen seen;
    mqtt_client_t *client = mqtt_client_alloc();
    ck_assert_ptr_nonnull(client);
    connect(b, client, &seen, false);

    // The CONNECT leaves once TCP is up: level 4, clean session, keep-alive 10.
    const Bytes connect_msg = {0x10, 0x10, 0x00, 0x04, 'M',  'Q', 'T', 'T', 0x04,
                               0x02, 0x00, 0x0A, 0x00, 0x04, 'o', 'r', 'y', 'n'};
    ck_assert_msg(b.take() == connect_msg, "CONNECT bytes");
    ck_assert_int_eq(mqtt_client_is_connected(client), 0);

    b.send({0x20, 0x02, 0x00, 0x00});
    ck_assert_int_eq(mqtt_client_is_connected(client), 1);
    ck_assert_int_eq(seen.connects, 1);
    ck_assert_int_eq(seen.last_status, MQTT_STATUS_ACCEPTED);

    mqtt_disconnect(client);
    b.collect();
    ck_assert_int_eq(b.fins, 1);
    ck_assert_int_eq(seen.connects, 1); // no callback for our own disconnect
    ck_assert_int_eq(mqtt_client_is_connected(client), 0);
    mqtt_client_release(client);
    b.remove();
    ck_assert_ptr_null(tcp_active_pcbs);
}
END_TEST

} // namespace

suite_entry mqtt_suite() {
    static const testcase_t cases[] = {TESTFUNC(basic_connect)};
    return {"MQTT",     "mqtt/test_mqtt", cases, sizeof cases / sizeof cases[0],
            mqtt_setup, mqtt_teardown};
}
