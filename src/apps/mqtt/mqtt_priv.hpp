// The MQTT client's record, shared by mqtt.cpp and the tests that look at
// its state. The connection type is the library's layered TCP or, in the
// self-check configuration, the raw TCP block.
#pragma once

#include <cstdint>

#include "oryn/mqtt.h"
#include "oryn/opts.h"
#if ORYN_ALTCP
#include "oryn/altcp.h"
#else
#include "oryn/tcp.h"
#endif

namespace oryn::mqtt {

#if ORYN_ALTCP
using conn_t = altcp_pcb;
#else
using conn_t = tcp_pcb;
#endif

enum : std::uint8_t {
    MQTT_STATE_IDLE = 0,
    MQTT_STATE_TCP_CONNECTING = 1,
    MQTT_STATE_CONNECTING = 2,
    MQTT_STATE_CONNECTED = 3,
};

struct mqtt_request {
    mqtt_request *next; // points at itself while the slot is free
    mqtt_request_cb_t done_fn;
    void *done_arg;
    std::uint16_t packet_id;
    std::uint16_t timeout_delta;
    std::uint8_t reply; // message type that completes it; 0: the next sent callback
};

// An acknowledgement waiting for room in the output ring.
struct pending_ack {
    std::uint8_t first; // 0x40 PUBACK, 0x50 PUBREC, 0x62 PUBREL, 0x70 PUBCOMP
    std::uint16_t packet_id;
};
inline constexpr int kPendingAcks = 32;

// Where the reader is inside the current incoming message.
enum class rx_stage : std::uint8_t { fixed_header, body, payload };

} // namespace oryn::mqtt

struct mqtt_client_s {
    std::uint16_t tick_count; // connecting: 5 s timer runs; connected: seconds since send activity
    std::uint16_t keepalive_secs; // 0: no keep-alive
    std::uint16_t watchdog_ticks; // seconds since the broker last sent anything
    std::uint16_t next_packet_id;
    std::uint16_t inpub_packet_id;
    std::uint8_t state;
    oryn::mqtt::conn_t *conn;
    void *connect_arg;
    mqtt_connection_cb_t connect_fn;
    oryn::mqtt::mqtt_request *pending;
    oryn::mqtt::mqtt_request requests[MQTT_REQ_MAX_IN_FLIGHT];
    void *inpub_arg;
    mqtt_incoming_data_cb_t inpub_data_fn;
    mqtt_incoming_publish_cb_t inpub_publish_fn;
    std::uint32_t msg_idx; // bytes of the current incoming message taken (header included)
    // Reader state across receive calls.
    oryn::mqtt::rx_stage stage;
    std::uint8_t hdr_len;   // fixed-header bytes taken
    std::uint32_t rem_len;  // remaining length of the current message
    std::uint16_t body_len; // body bytes kept in rx_buf (after the fixed header)
    std::uint16_t var_len;  // PUBLISH: topic field and packet identifier
    std::uint8_t rx_buf[MQTT_VAR_HEADER_BUFFER_LEN];
    std::uint16_t out_put;
    std::uint16_t out_get;
    std::uint8_t out_buf[MQTT_OUTPUT_RINGBUF_SIZE];
    oryn::mqtt::pending_ack acks[oryn::mqtt::kPendingAcks];
    std::uint8_t acks_head;
    std::uint8_t acks_count;
};
