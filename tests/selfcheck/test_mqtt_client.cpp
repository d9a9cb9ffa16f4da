// The MQTT client against a broker played by the test (tests/kit/
// mqtt_broker.hpp): a table of hostile broker streams, each run whole, cut
// into two segments at every byte and fed one byte a segment; then the
// exchanges (QoS 1 and 2 both ways, identifiers, reply matching), the
// argument refusals, the output ring's limits and the acknowledgements it
// queues, keep-alive and the broker watchdog, time-outs and release.
#include <string>
#include <vector>

#include "mqtt_broker.hpp"
#include "oryn_check.h"
#include "oryn/sys.h"
#include "oryn/timeouts.h"
#include "test_registry.h"

namespace {

using namespace mqtttest;
using tcptest::Bytes;

// Each test connects a real client to a scripted `Broker`, sends it raw MQTT bytes, and checks
// what the client sends back and what its callbacks recorded in a `Seen`. The table half, `rows`
// and `run_row`, repeats each stream with different segment cuts, and the outcome may not depend
// on them. The other half uses `Session`, which starts from an accepted connection. Time moves
// only when a test runs the TCP timers or advances the simulated clock. A connection is taken down
// in a fixed order, client, broker, then the leak check.
constexpr int kOpen = -1; // no status reported: the connection stays

// One broker stream, sent after the CONNECT (and, when `connected`, after
// an accepted CONNACK) with `subscribe` requests queued first.
struct Row {
    const char *name;
    bool connected;
    // These requests take the identifiers 1 and up, which is why the acknowledgements in the
    // streams carry 0x00, 0x01.
    int subscribe;
    Bytes stream;
    int status; // reported to connect_fn, or kOpen
    // Results of the completion callbacks in the order they ran; an empty list means that no
    // request may complete.
    std::vector<err_t> dones;
    // Counts announcements, not finished messages. The row that is cut short announces 16 bytes
    // and delivers 6, yet expects 1, because its topic is complete.
    int publishes;
};

// `a` is taken by value, so appending leaves the caller's bytes alone.
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built once, on the first call. `make_suite` takes the loop bound from it and the test indexes
// it, so adding a row needs no other change.
const std::vector<Row> &rows() {
    static const std::vector<Row> r = [] {
        std::vector<Row> v = {
            {"remaining length of 5 bytes",
             true,
             0,
             {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
             256,
             {},
             0},
            {"CONNACK of length 1", false, 0, {0x20, 0x01, 0x00}, 256, {}, 0},
            {"CONNACK of length 0", false, 0, {0x20, 0x00}, 256, {}, 0},
            {"QoS 3 PUBLISH", true, 0, {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}, 256, {}, 0},
            {"topic longer than the payload",
             true,
             0,
             {0x30, 0x04, 0x00, 0x05, 'a', 'b'},
             256,
             {},
             0},
            {"PUBLISH too short for its identifier",
             true,
             0,
             {0x32, 0x03, 0x00, 0x01, 't'},
             256,
             {},
             0},
            {"QoS 1 PUBLISH with identifier 0",
             true,
             0,
             {0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00},
             256,
             {},
             0},
            {"PUBACK with identifier 0", true, 0, {0x40, 0x02, 0x00, 0x00}, 256, {}, 0},
            {"PUBREL with identifier 0", true, 0, {0x62, 0x02, 0x00, 0x00}, 256, {}, 0},
            {"PUBACK of length 1", true, 0, {0x40, 0x01, 0x00}, 256, {}, 0},
            {"SUBACK without a return code", true, 1, {0x90, 0x02, 0x00, 0x01}, 256, {}, 0},
            {"PUBACK carrying a SUBSCRIBE's identifier",
             true,
             1,
             {0x40, 0x02, 0x00, 0x01, 0x90, 0x03, 0x00, 0x01, 0x01},
             kOpen,
             {ERR_OK},
             0},
            {"SUBACK with failure code 0x80",
             true,
             1,
             {0x90, 0x03, 0x00, 0x01, 0x80},
             kOpen,
             {ERR_ABRT},
             0},
            {"SUBACK with unknown code 0x03",
             true,
             1,
             {0x90, 0x03, 0x00, 0x01, 0x03},
             kOpen,
             {ERR_ABRT},
             0},
            {"SUBACK for no request", true, 0, {0x90, 0x03, 0x00, 0x07, 0x00}, kOpen, {}, 0},
            {"UNSUBACK where a SUBACK is awaited", true, 1, {0xB0, 0x02, 0x00, 0x01}, kOpen, {}, 0},
            {"unsolicited PINGRESP", true, 0, {0xD0, 0x00}, kOpen, {}, 0},
            {"second CONNACK ignored", true, 0, {0x20, 0x02, 0x00, 0x05}, kOpen, {}, 0},
            {"reserved type 0", true, 0, {0x00, 0x00}, 256, {}, 0},
            {"reserved type 15", true, 0, {0xF0, 0x00}, 256, {}, 0},
            {"SUBSCRIBE from the broker", true, 0, {0x82, 0x02, 0x00, 0x01}, 256, {}, 0},
            {"empty QoS 0 PUBLISH then PINGRESP",
             true,
             0,
             {0x30, 0x03, 0x00, 0x01, 't', 0xD0, 0x00},
             kOpen,
             {},
             1},
        };
        // The client must pass the broker's refusal code on unchanged, so the expected status is
        // the code itself.
        for (std::uint8_t code = 1; code <= 5; code++)
            v.push_back({"CONNACK refusal code", false, 0, {0x20, 0x02, 0x00, code}, code, {}, 0});
        // A topic of 130 bytes cannot sit in the 128-byte receive buffer.
        Bytes big = {0x30, 0x84, 0x01, 0x00, 0x82};
        // The length bytes 0x84 0x01 decode to 4 + 1 * 128 = 132, which is the 2-byte topic length
        // plus these 130 characters (0x0082).
        big.insert(big.end(), 130, 'a');
        v.push_back({"topic longer than the client's buffer", true, 0, big, 256, {}, 0});
        // A PUBLISH announcing more than arrives keeps the connection.
        v.push_back({"PUBLISH cut short",
                     true,
                     0,
                     concat({0x30, 0x10, 0x00, 0x01, 't'}, {1, 2, 3}),
                     kOpen,
                     {},
                     1});
        return v;
    }();
    return r;
}

// Runs before each test of a case, and `teardown` after it, so the interfaces a test adds do not
// mix with those already present.
void setup() {
    tcptest::set_netifs_aside();
}

void teardown() {
    tcptest::restore_netifs();
}

// Runs `row` with the stream in segments cut at `cuts`; checks the
// outcome and that nothing is left allocated.
void run_row(const Row &row, const std::vector<std::size_t> &cuts, const std::string &how) {
    Broker b;
    b.add();
    Seen seen;
    mqtt_client_t *client = mqtt_client_alloc();
    ck_assert_ptr_nonnull(client);
    // Set before connecting, so the callbacks are in place when the first message can arrive.
    mqtt_set_inpub_callback(client, on_publish, on_data, &seen);
    // With `connected` false the client is still waiting for a CONNACK, and the row's own stream
    // supplies it.
    connect(b, client, &seen, row.connected);
    for (int i = 0; i < row.subscribe; i++)
        ck_assert_int_eq(mqtt_subscribe(client, "t/#", 1, on_done, &seen), ERR_OK);
    // An accepted connection has already been reported once, so the checks below look at the
    // change and not at the total.
    const int connects_before = seen.connects;
    b.send(row.stream, cuts);
    const char *n = row.name;
    if (row.status == kOpen) {
        // An ignored packet must not reach the connect callback either: the second CONNACK carries
        // code 5, and that must not be reported.
        ck_assert_msg(seen.connects == connects_before, "%s (%s): status %d reported", n,
                      how.c_str(), seen.last_status);
        ck_assert_msg(client->conn != nullptr, "%s (%s): closed", n, how.c_str());
    } else {
        // Exactly one report: a stream that is wrong in more than one way, or that goes on after
        // the error, must not report twice.
        ck_assert_msg(seen.connects == connects_before + 1 && seen.last_status == row.status,
                      "%s (%s): status %d, expected %d", n, how.c_str(), seen.last_status,
                      row.status);
        ck_assert_msg(client->conn == nullptr && mqtt_client_is_connected(client) == 0,
                      "%s (%s): still open", n, how.c_str());
        // Gathers what the client has sent, so that `fins` is up to date.
        b.collect();
        ck_assert_msg(b.fins == 1, "%s (%s): no FIN", n, how.c_str());
    }
    ck_assert_msg(seen.dones == row.dones, "%s (%s): %zu completions", n, how.c_str(),
                  seen.dones.size());
    ck_assert_msg(seen.publishes == row.publishes, "%s (%s): %d publishes", n, how.c_str(),
                  seen.publishes);
    // The leak check has to come last, since the client and the broker's side of the connection
    // hold allocations until they are released.
    mqtt_client_release(client);
    b.remove();
    verify_all_released(default_leak_skip_mask());
}

// A stream of n bytes takes n + 1 runs: one whole, n - 1 with a single cut, one bytewise. The
// 7-byte PUBLISH and PINGRESP row makes 8. Each run uses a fresh client, so no parser state
// carries over.
START_TEST(hostile_stream_table) {
    const Row &row = rows()[static_cast<std::size_t>(_i)];
    run_row(row, {}, "whole");
    for (std::size_t cut = 1; cut < row.stream.size(); cut++)
        run_row(row, {cut}, "cut at " + std::to_string(cut));
    // Cuts are offsets into the stream; listing 1 to n - 1 leaves one byte in each segment.
    std::vector<std::size_t> every;
    for (std::size_t cut = 1; cut < row.stream.size(); cut++)
        every.push_back(cut);
    run_row(row, every, "a byte a segment");
}
END_TEST

// ---- exchanges -----------------------------------------------------------------

struct Session {
    Broker b;
    Seen seen;
    mqtt_client_t *client = nullptr;

    // A keep-alive of 0 turns the mechanism off, so tests that do not ask for it see no PINGREQ
    // among the replies. With `inpub` false the message callbacks stay unset.
    explicit Session(std::uint16_t keep_alive = 0, bool inpub = true) {
        b.add();
        client = mqtt_client_alloc();
        ck_assert_ptr_nonnull(client);
        if (inpub) mqtt_set_inpub_callback(client, on_publish, on_data, &seen);
        connect(b, client, &seen, true, plain_info(keep_alive));
        // Replies leave at once rather than wait for the broker's ACK of
        // the previous one; what is checked is the MQTT exchange.
        tcp_nagle_disable(b.pcb);
        // Throws away what the client sent while connecting, so the next `take` returns only the
        // bytes the test provoked.
        b.take();
    }
    // Called by hand and not from a destructor: one test releases the client itself and must not
    // release it again here.
    void end() {
        mqtt_client_release(client);
        b.remove();
        verify_all_released(default_leak_skip_mask());
    }
    // One second of TCP slow timer (the client polls every second).
    void second() {
        // Two runs of the slow timer make one second. The `collect` afterwards picks up whatever
        // the timers made the client send.
        tcp_slowtmr();
        tcp_slowtmr();
        b.collect();
    }
};

START_TEST(qos1_publish_in_three_segments) {
    Session s;
    const Bytes payload = tcptest::pattern(200);
    // 0xCF 0x01 decodes to 79 + 128 = 207: 2 + 3 for the topic, 2 for the identifier and 200 of
    // payload.
    Bytes msg = {0x32, 0xCF, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x12, 0x34};
    msg.insert(msg.end(), payload.begin(), payload.end()); // remaining length 207
    // The headers take 10 bytes, so the three segments bring 30, 110 and 60 bytes of payload.
    s.b.send(msg, {40, 150});
    // The message is announced once, however many pieces its payload comes in.
    ck_assert_int_eq(s.seen.publishes, 1);
    ck_assert(s.seen.topic == (Bytes{'a', '/', 'b'}));
    ck_assert_uint_eq(s.seen.announced, 200);
    ck_assert(s.seen.payload == payload);
    // The last-piece flag has to appear once, on the final piece; a receiver relies on it to know
    // that the message is complete.
    ck_assert_int_eq(s.seen.lasts, 1);
    ck_assert_int_eq(s.seen.last_flags, MQTT_DATA_LAST);
    ck_assert(s.b.take() == (Bytes{0x40, 0x02, 0x12, 0x34})); // one PUBACK
    s.end();
}
END_TEST

START_TEST(qos2_both_ways) {
    Session s;
    // In: PUBREC after the payload, PUBCOMP for the PUBREL.
    s.b.send({0x34, 0x07, 0x00, 0x01, 't', 0x00, 0x09, 'x', 'y'});
    ck_assert(s.b.take() == (Bytes{0x50, 0x02, 0x00, 0x09}));
    s.b.send({0x62, 0x02, 0x00, 0x09});
    ck_assert(s.b.take() == (Bytes{0x70, 0x02, 0x00, 0x09}));
    // Out: a PUBACK with its identifier is the wrong reply and completes
    // nothing; PUBREC is answered with PUBREL; PUBCOMP completes it.
    ck_assert_int_eq(mqtt_publish(s.client, "t", "hi", 2, 2, 0, on_done, &s.seen), ERR_OK);
    // The client numbers its own messages from 1, independently of the identifier 9 the broker
    // just used.
    ck_assert(s.b.take() == (Bytes{0x34, 0x07, 0x00, 0x01, 't', 0x00, 0x01, 'h', 'i'}));
    s.b.send({0x40, 0x02, 0x00, 0x01});
    ck_assert_int_eq(s.seen.done, 0);
    // The request must have survived the wrong reply, or this PUBREC would find nothing to answer.
    s.b.send({0x50, 0x02, 0x00, 0x01});
    ck_assert(s.b.take() == (Bytes{0x62, 0x02, 0x00, 0x01}));
    ck_assert_int_eq(s.seen.done, 0);
    s.b.send({0x70, 0x02, 0x00, 0x01});
    // Completion waits for the last of the four steps; the PUBREC alone left `done` at 0.
    ck_assert_int_eq(s.seen.done, 1);
    ck_assert_int_eq(s.seen.last_done, ERR_OK);
    s.end();
}
END_TEST

START_TEST(packet_identifiers_count_and_wrap) {
    Session s;
    for (std::uint16_t id = 1; id <= 3; id++) {
        ck_assert_int_eq(mqtt_publish(s.client, "t", "", 0, 1, 0, on_done, &s.seen), ERR_OK);
        const Bytes out = s.b.take();
        // 2 bytes of fixed header, 2 + 1 of topic and 2 of identifier make 7, so the identifier
        // starts at offset 5.
        ck_assert_uint_eq(out.size(), 7);
        ck_assert_uint_eq(oryn::load_be<std::uint16_t>(out.data(), 5), id);
        s.b.send({0x40, 0x02, 0x00, static_cast<std::uint8_t>(id)});
    }
    ck_assert_int_eq(s.seen.done, 3);
    // The field holds the identifier given out last, so the next is 65535. The one after it must
    // be 1, because 0 is not a valid packet identifier.
    s.client->next_packet_id = 65534;
    for (std::uint16_t id : {65535, 1}) {
        ck_assert_int_eq(mqtt_publish(s.client, "t", "", 0, 1, 0, nullptr, nullptr), ERR_OK);
        const Bytes out = s.b.take();
        ck_assert_uint_eq(out.size(), 7);
        ck_assert_uint_eq(oryn::load_be<std::uint16_t>(out.data(), 5), id);
    }
    s.end();
}
END_TEST

START_TEST(qos0_publish_completes_when_acknowledged) {
    Session s;
    ck_assert_int_eq(mqtt_publish(s.client, "t", "abc", 3, 0, 1, on_done, &s.seen), ERR_OK);
    ck_assert(s.b.take() == (Bytes{0x31, 0x06, 0x00, 0x01, 't', 'a', 'b', 'c'}));
    // QoS 0 has no MQTT reply, so completion hangs on the TCP acknowledgement. Having handed the
    // bytes to TCP is not enough.
    ck_assert_int_eq(s.seen.done, 0);
    // An empty segment with just the ACK flag acknowledges the PUBLISH without carrying any MQTT
    // data.
    s.b.segment({}, TCP_ACK);
    ck_assert_int_eq(s.seen.done, 1);
    ck_assert_int_eq(s.seen.last_done, ERR_OK);
    s.end();
}
END_TEST

// A QoS 0 publish queued from another's completion is not done by the same
// acknowledgement: its bytes were not in it.
void publish_again(void *arg, err_t err) {
    auto *s = static_cast<Seen *>(arg);
    // Counts first, so that the test below sees 1 on the first completion and publishes once more.
    // The second message completes through plain `on_done`.
    on_done(arg, err);
    if (s->done == 1)
        ck_assert_int_eq(mqtt_publish(s->client, "t", "b", 1, 0, 0, on_done, s), ERR_OK);
}

START_TEST(qos0_publish_from_a_completion_waits_for_its_own_ack) {
    Session s;
    // The callback receives only the `Seen`, so it finds the client through this field.
    s.seen.client = s.client;
    ck_assert_int_eq(mqtt_publish(s.client, "t", "a", 1, 0, 0, publish_again, &s.seen), ERR_OK);
    s.b.take();
    s.b.segment({}, TCP_ACK);
    // The second publish was queued while this acknowledgement was being handled. A count of 2
    // here would mean that it was completed by an ACK that never covered it.
    ck_assert_int_eq(s.seen.done, 1);
    ck_assert(s.b.take() == (Bytes{0x30, 0x04, 0x00, 0x01, 't', 'b'}));
    s.b.segment({}, TCP_ACK);
    ck_assert_int_eq(s.seen.done, 2);
    s.end();
}
END_TEST

// Callbacks left NULL are skipped: no message or completion callback, the
// acknowledgement still goes.
START_TEST(null_callbacks_are_allowed) {
    Session s(0, false);
    s.b.send({0x32, 0x07, 0x00, 0x01, 't', 0x00, 0x05, 'x', 'y'});
    ck_assert(s.b.take() == (Bytes{0x40, 0x02, 0x00, 0x05}));
    ck_assert_int_eq(mqtt_publish(s.client, "t", "x", 1, 1, 0, nullptr, nullptr), ERR_OK);
    ck_assert_int_eq(mqtt_subscribe(s.client, "t", 0, nullptr, nullptr), ERR_OK);
    // Both acknowledgements come in one segment: the PUBACK for identifier 1, then the SUBACK for
    // identifier 2.
    s.b.send({0x40, 0x02, 0x00, 0x01, 0x90, 0x03, 0x00, 0x02, 0x00});
    // Requests must leave the pending list even when there is no callback to run.
    ck_assert_ptr_null(s.client->pending);
    s.end();
}
END_TEST

// ---- refusals ------------------------------------------------------------------------

START_TEST(connect_arguments_refused) {
    struct Case {
        const char *name;
        mqtt_connect_client_info_t info;
        err_t expect;
    };
    // Must outlive the loop over `cases`, since the connection records keep only pointers to its
    // characters.
    const std::string long_topic(256, 't');
    mqtt_connect_client_info_t base = plain_info();
    std::vector<Case> cases;
    // Each case changes its own copy of `base`, so a bad field does not leak into the next case.
    auto with = [&](const char *name, auto change, err_t expect) {
        Case c{name, base, expect};
        change(c.info);
        cases.push_back(c);
    };
    with(
        "password without user name", [](auto &i) { i.client_pass = "secret"; }, ERR_VAL);
    with(
        "will QoS 3",
        [](auto &i) {
            i.will_topic = "w";
            i.will_msg = "gone";
            i.will_qos = 3;
        },
        ERR_VAL);
    // A length error in the will is an invalid argument. The user name of the same length, further
    // down, is refused for lack of room instead: with its 2-byte prefix it takes 258 bytes, more
    // than the ring holds.
    with(
        "will topic of 256 bytes",
        [&](auto &i) {
            i.will_topic = long_topic.c_str();
            i.will_msg = "gone";
        },
        ERR_VAL);
    with(
        "empty will topic",
        [](auto &i) {
            i.will_topic = "";
            i.will_msg = "gone";
        },
        ERR_VAL);
    with(
        "empty user name", [](auto &i) { i.client_user = ""; }, ERR_VAL);
    with(
        "CONNECT larger than the ring", [&](auto &i) { i.client_user = long_topic.c_str(); },
        ERR_NOMEM);
    for (const Case &c : cases) {
        mqtt_client_t *client = mqtt_client_alloc();
        ip_addr_t server = tcptest::ipaddr(tcptest::kRemote);
        ck_assert_msg(mqtt_client_connect(client, &server, kBrokerPort, on_connect, nullptr,
                                          &c.info) == c.expect,
                      "%s", c.name);
        ck_assert_ptr_null(client->conn);
        mqtt_client_release(client);
    }
    // A refused connect must not leave a half-opened TCP connection behind.
    ck_assert_ptr_null(tcp_active_pcbs);

    // A client that is not idle refuses another connect.
    Session s;
    mqtt_connect_client_info_t info = plain_info();
    ip_addr_t server = tcptest::ipaddr(tcptest::kRemote);
    ck_assert_int_eq(
        mqtt_client_connect(s.client, &server, kBrokerPort, on_connect, nullptr, &info),
        ERR_CONNECTED);
    s.end();
}
END_TEST

START_TEST(publish_limits) {
    mqtt_client_t *idle = mqtt_client_alloc();
    // On a client that has not connected, both calls report that before anything is queued.
    ck_assert_int_eq(mqtt_publish(idle, "t", "x", 1, 0, 0, nullptr, nullptr), ERR_NOTCONN);
    ck_assert_int_eq(mqtt_subscribe(idle, "t", 0, nullptr, nullptr), ERR_NOTCONN);
    mqtt_client_release(idle);

    Session s;
    ck_assert_int_eq(mqtt_publish(s.client, "t", "x", 1, 3, 0, nullptr, nullptr), ERR_VAL);
    // Hold the ring: TCP takes nothing while its send buffer reads 0.
    const std::uint32_t snd_buf = s.b.pcb->snd_buf;
    s.b.pcb->snd_buf = 0;
    const std::vector<std::uint8_t> body(250, 'p');
    // 1 + 2 length bytes + 2 + 1 topic + 250 = 256: would fill the ring.
    ck_assert_int_eq(mqtt_publish(s.client, "t", body.data(), 250, 0, 0, nullptr, nullptr),
                     ERR_NOMEM);
    // One byte less makes 255, the most the ring can hold.
    ck_assert_int_eq(mqtt_publish(s.client, "t", body.data(), 249, 0, 0, nullptr, nullptr), ERR_OK);
    // Even an empty message is refused now, so the ring really is full.
    ck_assert_int_eq(mqtt_publish(s.client, "t", nullptr, 0, 0, 0, nullptr, nullptr), ERR_NOMEM);
    // Restored before the poll, which can hand the bytes to TCP only if there is send buffer.
    s.b.pcb->snd_buf = snd_buf;
    s.second(); // the poll drains the ring
    // Just the accepted message: the refused ones left no partial bytes in the ring.
    ck_assert_uint_eq(s.b.take().size(), 255);
    // The QoS 0 publish has not been acknowledged and still holds a request slot, so one fewer
    // than the maximum fits.
    for (int i = 0; i < MQTT_REQ_MAX_IN_FLIGHT - 1; i++)
        ck_assert_int_eq(mqtt_publish(s.client, "t", "x", 1, 1, 0, nullptr, nullptr), ERR_OK);
    ck_assert_int_eq(mqtt_publish(s.client, "t", "x", 1, 1, 0, nullptr, nullptr), ERR_NOMEM);
    s.end();
}
END_TEST

// An acknowledgement that finds the ring full waits and leaves with the
// next drain, in order, instead of being lost.
START_TEST(acknowledgements_wait_for_ring_room) {
    Session s;
    const std::uint32_t snd_buf = s.b.pcb->snd_buf;
    s.b.pcb->snd_buf = 0;
    const std::vector<std::uint8_t> body(249, 'p');
    ck_assert_int_eq(mqtt_publish(s.client, "t", body.data(), 249, 0, 0, nullptr, nullptr), ERR_OK);
    // The two messages use different QoS levels, so the waiting replies are of different kinds, a
    // PUBACK and a PUBREC, and a swapped order would show.
    s.b.send({0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x21});
    s.b.send({0x34, 0x05, 0x00, 0x01, 't', 0x00, 0x22});
    // Both replies are held back, as the 255-byte publish left no room in the ring.
    ck_assert_int_eq(s.client->acks_count, 2);
    s.b.pcb->snd_buf = snd_buf;
    s.second();
    s.b.segment({}, TCP_ACK); // the sent callback makes room for them
    const Bytes out = s.b.take();
    // The 255 bytes of the publish come first, then two replies of 4 bytes each.
    ck_assert_uint_eq(out.size(), 255 + 8);
    ck_assert(Bytes(out.end() - 8, out.end()) ==
              (Bytes{0x40, 0x02, 0x00, 0x21, 0x50, 0x02, 0x00, 0x22}));
    s.end();
}
END_TEST

// ---- keep-alive, watchdog, time-outs, release -----------------------------------------------

// A PINGREQ leaves within every keep-alive period, from 1 s up, while the
// broker answers each one.
START_TEST(keepalive_pings_in_time) {
    for (std::uint16_t ka : {1, 2, 3, 7, 10}) {
        // A new connection for each period, so the timers start from zero.
        Session s(ka);
        int pings = 0;
        int since = 0;
        for (int sec = 1; sec <= 4 * ka; sec++) {
            s.second();
            since++;
            const Bytes out = s.b.take();
            if (out == Bytes{0xC0, 0x00}) {
                pings++;
                ck_assert_msg(since <= ka, "keep-alive %u: ping after %d s", ka, since);
                since = 0;
                // Answered at once, because an unanswered ping would let the watchdog close the
                // connection during the run.
                s.b.send({0xD0, 0x00});
            }
        }
        // Four periods are simulated and three pings demanded, which also rules out a client that
        // never pings; the check inside the loop would not notice that.
        ck_assert_msg(pings >= 3, "keep-alive %u: %d pings", ka, pings);
        ck_assert_int_eq(mqtt_client_is_connected(s.client), 1);
        s.end();
    }
}
END_TEST

// Only the broker's own bytes count as life: its kernel still acknowledging
// our pings does not (a stopped broker). The client gives up after 1.5
// keep-alive periods.
START_TEST(watchdog_closes_after_one_and_a_half_periods) {
    for (std::uint16_t ka : {2, 10}) {
        Session s(ka);
        int sec = 0;
        // The bound ends the loop if the client never gives up; the status check below then fails.
        while (mqtt_client_is_connected(s.client) && sec < 4 * ka) {
            s.second();
            sec++;
            s.b.segment({}, TCP_ACK); // TCP acknowledges, MQTT stays silent
        }
        ck_assert_int_eq(s.seen.last_status, MQTT_STATUS_TIMEOUT);
        // One and a half periods, rounded up to whole seconds. Periods 2 and 10 must close after
        // exactly 3 and 15 s; the + 1 can hold only for an odd period, such as 7, where 10.5
        // becomes 11.
        ck_assert_msg(2 * sec == 3 * ka || 2 * sec == 3 * ka + 1,
                      "keep-alive %u: closed after %d s", ka, sec);
        s.end();
    }
}
END_TEST

START_TEST(request_times_out_at_the_sixth_timer_run) {
    Session s;
    ck_assert_int_eq(mqtt_publish(s.client, "t", "x", 1, 1, 0, on_done, &s.seen), ERR_OK);
    for (int run = 1; run <= 6; run++) {
        // Checked ahead of each run, so the request must still be open after five runs, 25 s of
        // simulated time. The sixth run completes it.
        ck_assert_msg(s.seen.done == 0, "completed before run %d", run);
        // The clock has to move first: `sys_check_timeouts` runs only what is due by then.
        sim_now_ms += 5000;
        sys_check_timeouts();
    }
    ck_assert_int_eq(s.seen.done, 1);
    ck_assert_int_eq(s.seen.last_done, ERR_TIMEDOUT);
    s.end();
}
END_TEST

// Release closes the connection first: the block, still closing, keeps no
// callback that could reach the freed record.
START_TEST(release_detaches_the_closing_connection) {
    // A keep-alive of 1 s gives a poll that was left attached something to do in the seconds that
    // follow.
    Session s(1);
    // Kept aside, because the client record that leads to the connection is gone after the
    // release.
    tcp_pcb *pcb = s.b.pcb;
    mqtt_client_release(s.client);
    s.client = nullptr;
    ck_assert_ptr_null(pcb->cb_arg);
    ck_assert(pcb->poll_fn == nullptr);
    ck_assert(pcb->recv_fn == nullptr);
    // Six seconds is well past the 1.5 s watchdog limit, so a leftover callback would have run by
    // now.
    for (int i = 0; i < 6; i++)
        s.second();
    // `end` would release the client a second time, so the rest of the teardown is repeated here.
    s.b.remove();
    verify_all_released(default_leak_skip_mask());
}
END_TEST

START_TEST(broker_close_reports_disconnected) {
    Session s;
    s.b.segment({}, TCP_ACK | TCP_FIN);
    ck_assert_int_eq(s.seen.last_status, MQTT_STATUS_DISCONNECTED);
    // The client drops its reference when the broker closes, but the record itself still has to be
    // released by `end`.
    ck_assert_ptr_null(s.client->conn);
    s.end();
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("mqtt_client");
    TCase *hostile = tcase_create("hostile");
    tcase_add_checked_fixture(hostile, setup, teardown);
    // One loop index is a single test to Check but opens many connections: the row with the
    // 130-byte topic is 135 bytes long and makes 136 runs.
    tcase_set_timeout(hostile, 60);
    // The upper bound is exclusive, so the indexes run from 0 to the last row.
    tcase_add_loop_test(hostile, hostile_stream_table, 0, static_cast<int>(rows().size()));
    suite_add_tcase(s, hostile);

    TCase *tc = tcase_create("behaviour");
    tcase_add_checked_fixture(tc, setup, teardown);
    tcase_add_test(tc, qos1_publish_in_three_segments);
    tcase_add_test(tc, qos2_both_ways);
    tcase_add_test(tc, packet_identifiers_count_and_wrap);
    tcase_add_test(tc, qos0_publish_completes_when_acknowledged);
    tcase_add_test(tc, qos0_publish_from_a_completion_waits_for_its_own_ack);
    tcase_add_test(tc, null_callbacks_are_allowed);
    tcase_add_test(tc, connect_arguments_refused);
    tcase_add_test(tc, publish_limits);
    tcase_add_test(tc, acknowledgements_wait_for_ring_room);
    tcase_add_test(tc, keepalive_pings_in_time);
    tcase_add_test(tc, watchdog_closes_after_one_and_a_half_periods);
    tcase_add_test(tc, request_times_out_at_the_sixth_timer_run);
    tcase_add_test(tc, release_detaches_the_closing_connection);
    tcase_add_test(tc, broker_close_reports_disconnected);
    suite_add_tcase(s, tc);
    return s;
}

// Its constructor passes `make_suite` on during static initialisation, so `rows` must not depend
// on namespace-scope objects of other translation units.
SuiteRegistrar reg(make_suite);

} // namespace
