// MQTT 3.1.1 client. Outgoing messages are written whole into a 256-byte
// ring that drains as TCP allows; requests awaiting a reply sit in a delta
// list with a 30 s time-out driven by a 5 s timer; keep-alive and the
// broker watchdog run from the 1 s TCP poll. Read mqtt_tcp_recv_cb first:
// the reader takes the stream byte by byte through the fixed header, keeps
// every body (and a PUBLISH's variable header) whole in rx_buf however the
// segments split it, and streams PUBLISH payloads out as they arrive.
#include "oryn/mqtt.h"

#include <algorithm>
#include <cstring>

#include "apps/mqtt/mqtt_priv.hpp"
#include "core/wire.hpp"
#include "oryn/debug.h"
#include "oryn/mem.h"
#include "oryn/pbuf.h"
#include "oryn/timeouts.h"
#if ORYN_ALTCP
#include "oryn/altcp_tcp.h"
#endif

#if ORYN_MQTT

using namespace oryn::mqtt;

namespace {

// Message types (upper nibble of the first byte).
enum : std::uint8_t {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    // The reply types are stored in mqtt_request::reply as well, and handle_message compares them
    // with the nibble received, so these values have to stay the ones used on the wire.
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kSubscribe = 8,
    kSuback = 9,
    kUnsubscribe = 10,
    kUnsuback = 11,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

// A handling result that closes the connection.
constexpr std::uint16_t kMalformed = MQTT_STATUS_DISCONNECTED;
// poll_cb counts its calls as seconds against keepalive_secs, so another interval here would shift
// both the ping and the watchdog.
constexpr std::uint8_t kPollInterval = 2; // TCP slow ticks: 1 s
// cyclic_timer takes MQTT_CYCLIC_TIMER_INTERVAL seconds off the pending list at each run; deriving
// the period from the same constant keeps the two in step.
constexpr std::uint32_t kTimerMs = MQTT_CYCLIC_TIMER_INTERVAL * 1000U;

// ---- the connection below -----------------------------------------------------
// Both configurations speak to the same few calls; the library's go through
// layered TCP so that a layer over it (encryption) carries the client as is.
#if ORYN_ALTCP
using recv_fn_t = altcp_recv_fn;
conn_t *conn_new(std::uint8_t type) {
    return altcp_tcp_new_ip_type(type);
}
void conn_arg(conn_t *c, void *a) {
    altcp_arg(c, a);
}
void conn_recv(conn_t *c, altcp_recv_fn f) {
    altcp_recv(c, f);
}
void conn_sent(conn_t *c, altcp_sent_fn f) {
    altcp_sent(c, f);
}
void conn_err(conn_t *c, altcp_err_fn f) {
    altcp_err(c, f);
}
void conn_poll(conn_t *c, altcp_poll_fn f, std::uint8_t interval) {
    altcp_poll(c, f, interval);
}
err_t conn_bind(conn_t *c, const ip_addr_t *a, std::uint16_t port) {
    return altcp_bind(c, a, port);
}
err_t conn_connect(conn_t *c, const ip_addr_t *a, std::uint16_t port, altcp_connected_fn f) {
    return altcp_connect(c, a, port, f);
}
err_t conn_write(conn_t *c, const void *d, std::uint16_t len, std::uint8_t flags) {
    return altcp_write(c, d, len, flags);
}
err_t conn_output(conn_t *c) {
    return altcp_output(c);
}
void conn_recved(conn_t *c, std::uint16_t len) {
    altcp_recved(c, len);
}
err_t conn_close(conn_t *c) {
    return altcp_close(c);
}
void conn_abort(conn_t *c) {
    altcp_abort(c);
}
std::uint16_t conn_sndbuf(conn_t *c) {
    return altcp_sndbuf(c);
}
#else
conn_t *conn_new(std::uint8_t type) {
    return tcp_new_ip_type(type);
}
void conn_arg(conn_t *c, void *a) {
    tcp_arg(c, a);
}
void conn_recv(conn_t *c, tcp_recv_fn f) {
    tcp_recv(c, f);
}
void conn_sent(conn_t *c, tcp_sent_fn f) {
    tcp_sent(c, f);
}
void conn_err(conn_t *c, tcp_err_fn f) {
    tcp_err(c, f);
}
void conn_poll(conn_t *c, tcp_poll_fn f, std::uint8_t interval) {
    tcp_poll(c, f, interval);
}
err_t conn_bind(conn_t *c, const ip_addr_t *a, std::uint16_t port) {
    return tcp_bind(c, a, port);
}
err_t conn_connect(conn_t *c, const ip_addr_t *a, std::uint16_t port, tcp_connected_fn f) {
    return tcp_connect(c, a, port, f);
}
err_t conn_write(conn_t *c, const void *d, std::uint16_t len, std::uint8_t flags) {
    return tcp_write(c, d, len, flags);
}
err_t conn_output(conn_t *c) {
    return tcp_output(c);
}
void conn_recved(conn_t *c, std::uint16_t len) {
    tcp_recved(c, len);
}
err_t conn_close(conn_t *c) {
    return tcp_close(c);
}
void conn_abort(conn_t *c) {
    tcp_abort(c);
}
// Clamped before it is narrowed: a send buffer of 65536 cast directly would become 0, which
// flush_ring reads as no room at all.
std::uint16_t conn_sndbuf(conn_t *c) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(c->snd_buf, 0xFFFFU));
}
#endif

// ---- output ring ----------------------------------------------------------------

constexpr std::uint16_t kRingSize = MQTT_OUTPUT_RINGBUF_SIZE;

// Adding kRingSize keeps the difference from going negative once the write index has wrapped. With
// a 256-byte ring, out_put 10 and out_get 250 give (10 - 250 + 256) % 256 = 16 bytes waiting.
// Equal indexes mean an empty ring.
std::uint16_t ring_used(const mqtt_client_t *c) {
    return static_cast<std::uint16_t>((c->out_put - c->out_get + kRingSize) % kRingSize);
}

// One byte stays unused, because a completely filled ring would have equal indexes and look empty.
// A 256-byte ring therefore holds 255 bytes.
std::uint16_t ring_free(const mqtt_client_t *c) {
    return static_cast<std::uint16_t>(kRingSize - 1 - ring_used(c));
}

// Makes no check for room: callers ask ring_fits or ring_free first. Writing past the free space
// would run over bytes not yet given to TCP and make the ring look nearly empty.
void ring_byte(mqtt_client_t *c, std::uint8_t b) {
    c->out_buf[c->out_put] = b;
    c->out_put = static_cast<std::uint16_t>((c->out_put + 1) % kRingSize);
}

// High byte first, the order MQTT uses for its 16-bit fields.
void ring_u16(mqtt_client_t *c, std::uint16_t v) {
    ring_byte(c, static_cast<std::uint8_t>(v >> 8));
    ring_byte(c, static_cast<std::uint8_t>(v));
}

// Goes byte by byte so that the wrap at the end of the buffer is handled in ring_byte alone; data
// may straddle the end.
void ring_bytes(mqtt_client_t *c, const void *data, std::size_t len) {
    const auto *b = static_cast<const std::uint8_t *>(data);
    for (std::size_t i = 0; i < len; i++)
        ring_byte(c, b[i]);
}

// MQTT strings carry a two-byte length and no terminator, so `len` has to be the same length that
// the caller counted into the remaining length.
void ring_string(mqtt_client_t *c, const char *s, std::uint16_t len) {
    ring_u16(c, len);
    ring_bytes(c, s, len);
}

// Bytes of the remaining-length field for `len` (at most 65535 here).
std::uint16_t length_field_size(std::uint32_t len) {
    // Each length byte carries seven bits: 127 needs one byte, 128 needs two, 16384 needs three.
    // The result has to agree with what ring_fixed_header writes, since ring_fits relies on it.
    std::uint16_t n = 1;
    while (len >= 128) {
        len /= 128;
        n++;
    }
    return n;
}

// Writes the remaining length seven bits at a time, lowest first, with the top bit set while more
// follow. For rem = 200 the bytes are 0xC8 (72 with the top bit) and 0x01. The loop tests at its
// end so that a length of 0 still gives its one byte.
void ring_fixed_header(mqtt_client_t *c, std::uint8_t first, std::uint32_t rem) {
    ring_byte(c, first);
    do {
        std::uint8_t b = rem % 128;
        rem /= 128;
        if (rem > 0) b |= 0x80;
        ring_byte(c, b);
    } while (rem > 0);
}

// Counts the type byte, the length field and the body. Messages are written only after this check,
// so the ring is not left with half a message. An empty 256-byte ring takes a body of at most 252
// bytes: 1 + 2 + 252 = 255.
bool ring_fits(const mqtt_client_t *c, std::uint32_t rem) {
    return 1U + length_field_size(rem) + rem <= ring_free(c);
}

// Hands waiting bytes to TCP as far as its send buffer takes them.
err_t flush_ring(mqtt_client_t *c) {
    if (c->conn == nullptr) return ERR_CLOSED;
    const std::uint16_t room = conn_sndbuf(c->conn);
    const std::uint16_t used = ring_used(c);
    // Nothing to send, or no room yet, is not an error: sent_cb and poll_cb call again later.
    if (room == 0 || used == 0) return ERR_OK;
    // The waiting bytes may wrap, and one write needs a contiguous run. With 256 bytes, out_get
    // 250 and 16 bytes used, this run is 6 long and a second write takes the other 10 from the
    // start of the buffer.
    const auto first = static_cast<std::uint16_t>(std::min<int>(kRingSize - c->out_get, used));
    std::uint16_t wrote;
    err_t err;
    // Strictly less, so at least one byte of room is left for the second piece. In the other
    // branch room is no larger than the run, so `room` bytes are contiguous and a single write
    // does.
    if (first < room) {
        const bool more = first < used;
        // TCP has to copy the bytes, because their place in the ring is reused as soon as out_get
        // moves past them.
        err = conn_write(c->conn, c->out_buf + c->out_get, first,
                         TCP_WRITE_COPY | (more ? TCP_WRITE_MORE : 0));
        wrote = first;
        if (err == ERR_OK && more) {
            // Moved on before the second write: if that one fails, only the second piece remains
            // in the ring and the first is not sent twice.
            c->out_get = static_cast<std::uint16_t>((c->out_get + first) % kRingSize);
            // The send buffer is asked again, since the first write has used part of it.
            wrote = std::min(ring_used(c), conn_sndbuf(c->conn));
            err = conn_write(c->conn, c->out_buf + c->out_get, wrote, TCP_WRITE_COPY);
        }
    } else {
        wrote = room;
        err = conn_write(c->conn, c->out_buf + c->out_get, wrote, TCP_WRITE_COPY);
    }
    if (err != ERR_OK) return err; // the bytes stay for the next flush
    c->out_get = static_cast<std::uint16_t>((c->out_get + wrote) % kRingSize);
    return conn_output(c->conn);
}

// ---- acknowledgements ------------------------------------------------------------

bool ring_ack(mqtt_client_t *c, std::uint8_t first, std::uint16_t id) {
    // An acknowledgement is exactly four bytes: type and flags, a remaining length of 2, and the
    // identifier. It is written whole or not at all, so a caller can simply try again.
    if (ring_free(c) < 4) return false;
    ring_byte(c, first);
    ring_byte(c, 2);
    ring_u16(c, id);
    return true;
}

// Moves queued acknowledgements into the ring while it has room.
void drain_acks(mqtt_client_t *c) {
    // The head entry leaves the queue only after ring_ack has written it; when the ring is full it
    // stays in place and the order is kept.
    while (c->acks_count > 0 &&
           ring_ack(c, c->acks[c->acks_head].first, c->acks[c->acks_head].packet_id)) {
        c->acks_head = static_cast<std::uint8_t>((c->acks_head + 1) % kPendingAcks);
        c->acks_count--;
    }
}

// An acknowledgement that finds the ring full waits its turn behind the
// ones already queued; losing it would make the broker resend for ever (or
// stall a QoS 2 exchange). Only a full queue refuses it.
bool send_ack(mqtt_client_t *c, std::uint8_t first, std::uint16_t id) {
    drain_acks(c);
    // Writing straight to the ring is allowed only with an empty queue; otherwise this
    // acknowledgement would overtake the older ones.
    if (c->acks_count == 0 && ring_ack(c, first, id)) {
        // The result can be ignored: bytes that TCP does not take stay in the ring, and sent_cb
        // and poll_cb flush again.
        flush_ring(c);
        return true;
    }
    // The callers turn this refusal into kMalformed, which closes the connection.
    if (c->acks_count == kPendingAcks) return false;
    c->acks[(c->acks_head + c->acks_count) % kPendingAcks] = {first, id};
    c->acks_count++;
    flush_ring(c);
    return true;
}

// ---- requests --------------------------------------------------------------------

void init_requests(mqtt_client_t *c) {
    // A free slot points to itself. Null cannot mark it, because null is the `next` of the last
    // request in the pending list.
    for (auto &r : c->requests)
        r.next = &r;
    c->pending = nullptr;
}

// The slot returned is no longer free but is not in the pending list either. The caller has to
// hand it to append_request or give it back with free_slot, or it is lost until the client closes
// or connects again.
mqtt_request *take_slot(mqtt_client_t *c) {
    for (auto &r : c->requests) {
        if (r.next == &r) {
            r.next = nullptr;
            return &r;
        }
    }
    return nullptr;
}

void free_slot(mqtt_request *r) {
    r->next = r;
}

// Delta list: a request's remaining time is the sum of the deltas up to it.
void append_request(mqtt_client_t *c, mqtt_request *r) {
    // Every request gets the same time-out, so a new one belongs at the tail and gets only the
    // difference. With a 30 s limit and one request that has 25 s left, the new delta is 5, and 25
    // + 5 makes the 30 again.
    std::uint16_t before = 0;
    mqtt_request **at = &c->pending;
    while (*at != nullptr) {
        before = static_cast<std::uint16_t>(before + (*at)->timeout_delta);
        at = &(*at)->next;
    }
    // A larger sum would make the subtraction below wrap to a huge delta.
    ORYN_ASSERT("mqtt_append_request: time_before <= MQTT_REQ_TIMEOUT", before <= MQTT_REQ_TIMEOUT);
    r->timeout_delta = static_cast<std::uint16_t>(MQTT_REQ_TIMEOUT - before);
    r->next = nullptr;
    *at = r;
}

// The queued request with this identifier awaiting this reply type, taken
// out of the list (its delta goes to its successor); nullptr if none.
mqtt_request *take_request(mqtt_client_t *c, std::uint16_t id, std::uint8_t reply) {
    // Walks by the address of the link, so the head is unlinked like the others. Example: with
    // deltas 20, 5 and 5, taking out the middle request leaves 20 and 10, and the last one still
    // expires after 30 s.
    for (mqtt_request **at = &c->pending; *at != nullptr; at = &(*at)->next) {
        mqtt_request *r = *at;
        if (r->packet_id != id || r->reply != reply) continue;
        *at = r->next;
        if (r->next != nullptr)
            r->next->timeout_delta =
                static_cast<std::uint16_t>(r->next->timeout_delta + r->timeout_delta);
        r->next = nullptr;
        return r;
    }
    return nullptr;
}

void complete(mqtt_request *r, err_t err) {
    // Function and argument are copied out and the slot is freed before the call, so the callback
    // can publish again and may even be given this same slot.
    mqtt_request_cb_t fn = r->done_fn;
    void *arg = r->done_arg;
    free_slot(r);
    if (fn != nullptr) fn(arg, err);
}

// Skips 0 when it wraps, so 65535 is followed by 1: MQTT forbids 0 as an identifier, and in the
// pending list 0 marks a QoS 0 publish. The counter is cleared on connect, so the first identifier
// of a connection is 1.
std::uint16_t next_packet_id(mqtt_client_t *c) {
    c->next_packet_id =
        static_cast<std::uint16_t>(c->next_packet_id == 0xFFFF ? 1 : c->next_packet_id + 1);
    return c->next_packet_id;
}

// ---- closing ---------------------------------------------------------------------

void cyclic_timer(void *arg);

// Takes every callback off the connection and closes it (aborting when the
// close cannot be queued), drops the queued requests without their
// callbacks, stops the timer, and reports `status` unless the client was
// already idle. Returns true when the connection was aborted, which a TCP
// callback must answer with ERR_ABRT.
bool close_client(mqtt_client_t *c, mqtt_connection_status_t status) {
    bool aborted = false;
    // Null here when err_cb calls, as TCP has then already freed the connection.
    if (c->conn != nullptr) {
        conn_t *conn = c->conn;
        // Cleared before anything else happens: recv_cb and sent_cb look at it after running
        // callbacks to learn whether the client was closed under them.
        c->conn = nullptr;
        conn_arg(conn, nullptr);
        conn_recv(conn, nullptr);
        conn_err(conn, nullptr);
        conn_sent(conn, nullptr);
        // The block may outlive the client (closing states): no poll may
        // reach a released record.
        conn_poll(conn, nullptr, kPollInterval);
        if (conn_close(conn) != ERR_OK) {
            conn_abort(conn);
            aborted = true;
        }
    }
    for (auto &r : c->requests)
        r.next = &r;
    c->pending = nullptr;
    c->acks_count = 0;
    // Has to go even when no report follows, since a timer left behind would run on an idle or
    // released client.
    sys_untimeout(cyclic_timer, c);
    // mqtt_disconnect and mqtt_client_release set the idle state before they call, which is how
    // they close without a report.
    if (c->state != MQTT_STATE_IDLE) {
        // Idle before the callback runs, because mqtt_client_connect refuses any other state and
        // the callback may want to reconnect at once.
        c->state = MQTT_STATE_IDLE;
        if (c->connect_fn != nullptr) c->connect_fn(c, c->connect_arg, status);
    }
    return aborted;
}

// ---- timers ----------------------------------------------------------------------

void cyclic_timer(void *arg) {
    auto *c = static_cast<mqtt_client_t *>(arg);
    // TCP is up and the CONNACK is awaited. In this state tick_count counts runs of this timer;
    // once connected it counts the seconds of poll_cb instead, which is why handle_message clears
    // it in between.
    if (c->state == MQTT_STATE_CONNECTING) {
        c->tick_count++;
        if (c->tick_count * MQTT_CYCLIC_TIMER_INTERVAL >= MQTT_CONNECT_TIMOUT) {
            close_client(c, MQTT_STATUS_TIMEOUT);
            return;
        }
    } else if (c->state == MQTT_STATE_CONNECTED) {
        // Spends the elapsed seconds along the delta list. With t = 5 and deltas 3, 1 and 26, the
        // first two requests time out, leaving t at 2 and then 1, and the third goes on with 25.
        std::uint16_t t = MQTT_CYCLIC_TIMER_INTERVAL;
        while (c->pending != nullptr && t > 0) {
            mqtt_request *r = c->pending;
            if (t < r->timeout_delta) {
                r->timeout_delta = static_cast<std::uint16_t>(r->timeout_delta - t);
                break;
            }
            t = static_cast<std::uint16_t>(t - r->timeout_delta);
            // Unlinked before complete runs, since freeing the slot overwrites `next` and the
            // callback may append new requests to the list.
            c->pending = r->next;
            complete(r, ERR_TIMEDOUT);
            // close_client has removed the timer, so returning here also avoids arming it again
            // for a closed client. A callback that closed and reconnected leaves another state too
            // and ends up here.
            if (c->state != MQTT_STATE_CONNECTED) return; // closed by the callback
        }
    } else {
        // In the remaining states the timer simply ends; connected_cb starts it anew for the next
        // connection.
        return;
    }
    // A timeout runs once, so each run has to enter the next.
    sys_timeout(kTimerMs, cyclic_timer, c);
}

// ---- TCP callbacks -----------------------------------------------------------------

err_t sent_cb(void *arg, conn_t *, std::uint16_t) {
    auto *c = static_cast<mqtt_client_t *>(arg);
    if (c == nullptr || c->state != MQTT_STATE_CONNECTED) return ERR_OK;
    // Acknowledged output puts off the next ping. The watchdog count is left alone, as it follows
    // only what the broker sends.
    c->tick_count = 0;
    // QoS 0 publishes are done once TCP has their bytes acknowledged. They
    // are taken out first: one queued by a completion callback here has not
    // been acknowledged yet.
    mqtt_request *done = nullptr;
    // `tail` points at the link to fill next, which keeps the finished requests in the order they
    // were published.
    mqtt_request **tail = &done;
    for (mqtt_request **at = &c->pending; *at != nullptr;) {
        mqtt_request *r = *at;
        // Requests with an identifier wait for the broker's reply; TCP's acknowledgement says
        // nothing about them.
        if (r->packet_id != 0) {
            at = &r->next;
            continue;
        }
        *at = r->next;
        if (r->next != nullptr)
            r->next->timeout_delta =
                static_cast<std::uint16_t>(r->next->timeout_delta + r->timeout_delta);
        r->next = nullptr;
        *tail = r;
        tail = &r->next;
    }
    while (done != nullptr) {
        mqtt_request *r = done;
        // The successor is read first, because complete frees the slot and so overwrites its link.
        done = r->next;
        r->next = nullptr;
        complete(r, ERR_OK);
        // Closed by the callback: closing freed every slot, the rest go
        // without their callbacks.
        if (c->conn == nullptr) return ERR_OK;
    }
    // Queued acknowledgements enter the ring before the flush, so the same flush can carry them.
    drain_acks(c);
    flush_ring(c);
    return ERR_OK;
}

// Every second: the keep-alive ping and the broker watchdog. Only what the
// broker itself sends counts as a sign of life: a stopped broker's kernel
// still acknowledges our segments.
err_t poll_cb(void *arg, conn_t *) {
    auto *c = static_cast<mqtt_client_t *>(arg);
    if (c == nullptr) return ERR_OK;
    // A keep-alive of 0 switches off both the ping and the watchdog.
    if (c->state == MQTT_STATE_CONNECTED && c->keepalive_secs != 0) {
        c->watchdog_ticks++;
        // One and a half times the keep-alive, in whole numbers. With 60 s the client closes at
        // the 90th silent second, as 2 * 90 reaches 3 * 60; with 1 s it closes at the 2nd.
        if (2U * c->watchdog_ticks >= 3U * c->keepalive_secs) {
            return close_client(c, MQTT_STATUS_TIMEOUT) ? ERR_ABRT : ERR_OK;
        }
        c->tick_count++;
        // With a full ring the count is not cleared, so the ping is tried again a second later. At
        // a keep-alive of 60 s the ping goes out after 60 s without acknowledged output.
        if (c->tick_count >= c->keepalive_secs && ring_free(c) >= 2) {
            ring_byte(c, kPingreq << 4);
            ring_byte(c, 0);
            c->tick_count = 0;
        }
    }
    // Runs whatever the keep-alive is: this is the retry for bytes that an earlier flush could not
    // hand to TCP when no further sent_cb is due.
    if (c->state == MQTT_STATE_CONNECTED || c->state == MQTT_STATE_CONNECTING) {
        drain_acks(c);
        flush_ring(c);
    }
    return ERR_OK;
}

// With conn cleared, close_client leaves TCP alone and only drops the requests, stops the timer
// and reports. Calling into the freed connection would be a use after free.
void err_cb(void *arg, err_t) {
    auto *c = static_cast<mqtt_client_t *>(arg);
    if (c == nullptr) return;
    c->conn = nullptr; // already freed by TCP
    close_client(c, MQTT_STATUS_DISCONNECTED);
}

err_t recv_cb(void *arg, conn_t *pcb, pbuf *p, err_t err);

err_t connected_cb(void *arg, conn_t *, err_t err) {
    auto *c = static_cast<mqtt_client_t *>(arg);
    if (c == nullptr) return ERR_OK;
    if (err != ERR_OK) return close_client(c, MQTT_STATUS_DISCONNECTED) ? ERR_ABRT : ERR_OK;
    c->msg_idx = 0;
    c->stage = rx_stage::fixed_header;
    c->hdr_len = 0;
    // Receiving, sending and polling are hooked up only now that TCP is connected; before this
    // only err_cb and this function can be called for the connection.
    conn_recv(c->conn, recv_cb);
    conn_sent(c->conn, sent_cb);
    conn_poll(c->conn, poll_cb, kPollInterval);
    // TCP is up but the broker has not accepted yet: the state becomes MQTT_STATE_CONNECTED only
    // when handle_message sees a good CONNACK.
    c->state = MQTT_STATE_CONNECTING;
    sys_timeout(kTimerMs, cyclic_timer, c);
    c->tick_count = 0;
    // Sends the CONNECT that mqtt_client_connect left in the ring, followed by whatever was
    // published or subscribed in the meantime.
    flush_ring(c);
    return ERR_OK;
}

// ---- incoming messages ---------------------------------------------------------------

// A whole non-PUBLISH message (body in rx_buf after the fixed header).
std::uint16_t handle_message(mqtt_client_t *c) {
    // Returns 0 to go on or a status that makes recv_cb close the connection. The body pointer and
    // rem_len are valid because take_bytes calls only once the whole body is in rx_buf.
    const std::uint8_t type = c->rx_buf[0] >> 4;
    const std::uint8_t *body = c->rx_buf + c->hdr_len;
    const std::uint32_t len = c->rem_len;
    switch (type) {
    case kPingresp:
        return 0;
    case kConnack:
        // A CONNACK in any other state is ignored, so a repeated one does not report the
        // connection twice.
        if (c->state != MQTT_STATE_CONNECTING) return 0;
        if (len < 2) return kMalformed;
        // The broker's return code becomes the closing status as it is: a code of 5 travels
        // through take_bytes to recv_cb, and connect_fn receives 5.
        if (body[1] != 0) return body[1];
        c->tick_count = 0;
        c->state = MQTT_STATE_CONNECTED;
        if (c->connect_fn != nullptr) c->connect_fn(c, c->connect_arg, MQTT_STATUS_ACCEPTED);
        return 0;
    case kPuback:
    case kPubrec:
    case kPubrel:
    case kPubcomp:
    case kSuback:
    case kUnsuback: {
        if (len < 2) return kMalformed;
        const auto id = oryn::load_be<std::uint16_t>(body, 0);
        if (id == 0) return kMalformed; // MQTT 3.1.1 2.3.1: identifiers are non-zero
        if (type == kPubrec) {
            // 0x62 is PUBREL with the flag bits the protocol demands. The request is left in the
            // pending list with its time-out running, since a QoS 2 publish completes only when
            // its PUBCOMP arrives.
            if (!send_ack(c, 0x62, id)) return kMalformed;
            return 0;
        }
        if (type == kPubrel) {
            // 0x70 is PUBCOMP. The payload was already passed on when the PUBLISH came in, so only
            // the answer is left to do.
            if (!send_ack(c, 0x70, id)) return kMalformed;
            return 0;
        }
        // The byte after the identifier is the return code, which is read below.
        if (type == kSuback && len < 3) return kMalformed;
        mqtt_request *r = take_request(c, id, type);
        if (r == nullptr) return 0; // a late or stray reply
        err_t result = ERR_OK;
        // Codes 0 to 2 are the QoS granted; anything above, such as 0x80 for failure, is reported
        // to the request's callback as ERR_ABRT without closing the connection.
        if (type == kSuback && body[2] >= 3) result = ERR_ABRT;
        complete(r, result);
        return 0;
    }
    default:
        // A PUBLISH does not come this way, so what lands here is a type that a broker has no
        // reason to send.
        return kMalformed;
    }
}

// The PUBLISH variable header is whole in rx_buf: hand the topic over.
void start_publish(mqtt_client_t *c, std::uint8_t qos) {
    std::uint8_t *body = c->rx_buf + c->hdr_len;
    // For topic "a/b" at QoS 1 the body starts with 00 03, three topic bytes and the identifier at
    // offset 5, so var_len is 7. At QoS 0 the topic ends the header and var_len is 5.
    const auto t = oryn::load_be<std::uint16_t>(body, 0);
    c->inpub_packet_id = qos > 0 ? oryn::load_be<std::uint16_t>(body, 2U + t) : 0;
    // The byte after the topic is the identifier or unused buffer space:
    // a terminator there is inside rx_buf (var_len < room was checked).
    const std::uint8_t saved = body[2 + t];
    // The terminator may overwrite the identifier's high byte, so the identifier was read before.
    // The byte is put back right after the callback, which means the topic string has to be copied
    // by a callback that wants to keep it.
    body[2 + t] = 0;
    if (c->inpub_publish_fn != nullptr)
        c->inpub_publish_fn(c->inpub_arg, reinterpret_cast<const char *>(body + 2),
                            c->rem_len - c->var_len);
    body[2 + t] = saved;
}

// The last payload byte of a PUBLISH arrived.
std::uint16_t finish_publish(mqtt_client_t *c, std::uint8_t qos) {
    // The acknowledgement (0x40 PUBACK, 0x50 PUBREC) waits until the data callback has had the
    // whole payload. If the connection breaks earlier, the broker still counts the message as
    // undelivered.
    if (qos == 1 && !send_ack(c, 0x40, c->inpub_packet_id)) return kMalformed;
    if (qos == 2 && !send_ack(c, 0x50, c->inpub_packet_id)) return kMalformed;
    return 0;
}

// The zeros matter to the reader: the length bits are ORed into rem_len, hdr_len indexes rx_buf,
// and a var_len of 0 means that the topic length has not been read yet.
void reset_reader(mqtt_client_t *c) {
    c->stage = rx_stage::fixed_header;
    c->hdr_len = 0;
    c->rem_len = 0;
    c->body_len = 0;
    c->var_len = 0;
    c->msg_idx = 0;
}

// The fixed header is whole: decide how the body is read.
std::uint16_t begin_body(mqtt_client_t *c) {
    const std::uint8_t type = c->rx_buf[0] >> 4;
    if (type == kPublish) {
        const std::uint8_t qos = (c->rx_buf[0] >> 1) & 3;
        if (qos == 3) return kMalformed; // MQTT 3.1.1 3.3.1.2
        // The topic length takes two bytes and the identifier another two at QoS 1 and 2. With
        // this minimum assured, the body stage can collect the first two bytes without asking
        // whether the message has them.
        if (c->rem_len < (qos > 0 ? 4U : 2U)) return kMalformed;
    } else if (c->rem_len > static_cast<std::uint32_t>(MQTT_VAR_HEADER_BUFFER_LEN - c->hdr_len)) {
        // No reply the client awaits comes close to this (it subscribes one
        // topic at a time): a body rx_buf cannot hold is malformed.
        return kMalformed;
    }
    c->stage = rx_stage::body;
    return 0;
}

// Feeds `len` bytes of the stream; returns a status that closes, or 0.
std::uint16_t take_bytes(mqtt_client_t *c, const std::uint8_t *data, std::uint16_t len) {
    // The position within a message is kept in the client, not here, so a segment may end at any
    // byte and may also hold several messages; the loop runs until the segment is used up.
    std::uint16_t i = 0;
    while (i < len) {
        switch (c->stage) {
        case rx_stage::fixed_header: {
            const std::uint8_t b = data[i++];
            c->rx_buf[c->hdr_len++] = b;
            // Counts every byte of the message, header included; the payload stage works out from
            // it what is still to come.
            c->msg_idx++;
            // The first byte holds only type and flags; the length starts with the second.
            if (c->hdr_len == 1) break;
            // Seven bits per byte, lowest first; the second header byte has shift 0. The bytes
            // 0xC8 0x01 give 72 | (1 << 7) = 200.
            c->rem_len |= static_cast<std::uint32_t>(b & 0x7F) << (7 * (c->hdr_len - 2));
            if (b & 0x80) {
                // MQTT 3.1.1 2.2.3: at most four length bytes.
                if (c->hdr_len == 5) return kMalformed;
                break;
            }
            if (const std::uint16_t st = begin_body(c)) return st;
            // A message without a body, such as PINGRESP, is handled at once: the body stage runs
            // only when another byte is there, which might be much later.
            if (c->rem_len == 0) {
                const std::uint16_t st =
                    (c->rx_buf[0] >> 4) == kPublish ? kMalformed : handle_message(c);
                reset_reader(c);
                if (st != 0) return st;
            }
            break;
        }
        case rx_stage::body: {
            const bool publish = (c->rx_buf[0] >> 4) == kPublish;
            const std::uint8_t qos = (c->rx_buf[0] >> 1) & 3;
            std::uint16_t want;
            // Takes no more than is known to belong to the part being collected. For a PUBLISH
            // that is first the two bytes of topic length, then the rest of the variable header:
            // with topic "a/b" at QoS 1, 2 bytes and then 7 - 2 = 5. Payload bytes are not copied
            // here.
            if (!publish) {
                want = static_cast<std::uint16_t>(c->rem_len - c->body_len);
            } else if (c->body_len < 2) {
                want = static_cast<std::uint16_t>(2 - c->body_len);
            } else {
                want = static_cast<std::uint16_t>(c->var_len - c->body_len);
            }
            const auto n = static_cast<std::uint16_t>(std::min<int>(want, len - i));
            // Stays inside rx_buf: begin_body has limited the body of other messages, and a
            // PUBLISH header is checked below before more than its first two bytes are copied.
            std::memcpy(c->rx_buf + c->hdr_len + c->body_len, data + i, n);
            c->body_len = static_cast<std::uint16_t>(c->body_len + n);
            c->msg_idx += n;
            i = static_cast<std::uint16_t>(i + n);
            if (!publish) {
                if (c->body_len < c->rem_len) break;
                const std::uint16_t st = handle_message(c);
                reset_reader(c);
                if (st != 0) return st;
                break;
            }
            // Runs once per message. The smallest result is 2, so afterwards var_len can no longer
            // be mistaken for not yet known.
            if (c->var_len == 0 && c->body_len == 2) {
                const auto t = oryn::load_be<std::uint16_t>(c->rx_buf + c->hdr_len, 0);
                const std::uint32_t var = 2U + t + (qos > 0 ? 2U : 0U);
                if (var > c->rem_len) return kMalformed; // topic longer than the message
                // The topic, its identifier and a terminator must fit rx_buf.
                if (var + 1 > static_cast<std::uint32_t>(MQTT_VAR_HEADER_BUFFER_LEN - c->hdr_len))
                    return kMalformed;
                c->var_len = static_cast<std::uint16_t>(var);
            }
            // Not whole yet: the loop collects more from this segment, or the next call goes on
            // from here.
            if (c->var_len == 0 || c->body_len < c->var_len) break;
            if (qos > 0 &&
                oryn::load_be<std::uint16_t>(c->rx_buf + c->hdr_len, c->var_len - 2U) == 0)
                return kMalformed;
            start_publish(c, qos);
            if (c->state == MQTT_STATE_IDLE) return 0; // closed by the callback
            // An empty payload still gets one data callback, with a null pointer and length 0, so
            // the receiver sees the end of the message. The payload stage would not run until the
            // next message's first byte.
            if (c->rem_len == c->var_len) {
                if (c->inpub_data_fn != nullptr)
                    c->inpub_data_fn(c->inpub_arg, nullptr, 0, MQTT_DATA_LAST);
                const std::uint16_t st = finish_publish(c, qos);
                reset_reader(c);
                if (st != 0) return st;
                break;
            }
            c->stage = rx_stage::payload;
            break;
        }
        case rx_stage::payload: {
            // Whole message minus the bytes taken. With a 2-byte fixed header, rem_len 20 and
            // var_len 7, msg_idx is 9 on entry and 13 bytes are left; a segment bringing 5 of them
            // leaves 8 for later.
            const std::uint32_t left = c->rem_len + c->hdr_len - c->msg_idx;
            const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(left, len - i));
            c->msg_idx += n;
            const bool last = n == left;
            // The data goes out straight from the received segment and is not kept: recv_cb frees
            // the pbuf afterwards, so the callback has to copy what it needs.
            if (c->inpub_data_fn != nullptr)
                c->inpub_data_fn(c->inpub_arg, data + i, n, last ? MQTT_DATA_LAST : 0);
            i = static_cast<std::uint16_t>(i + n);
            // Checked before finish_publish, so nothing is acknowledged on a connection that the
            // callback has just closed.
            if (c->state == MQTT_STATE_IDLE) return 0;
            if (last) {
                const std::uint8_t qos = (c->rx_buf[0] >> 1) & 3;
                const std::uint16_t st = finish_publish(c, qos);
                reset_reader(c);
                if (st != 0) return st;
            }
            break;
        }
        }
        if (c->state == MQTT_STATE_IDLE) return 0; // closed by a callback
    }
    return 0;
}

err_t recv_cb(void *arg, conn_t *pcb, pbuf *p, err_t err) {
    auto *c = static_cast<mqtt_client_t *>(arg);
    ORYN_ASSERT("mqtt_tcp_recv_cb: client != NULL", c != nullptr);
    ORYN_ASSERT("mqtt_tcp_recv_cb: client->conn == pcb", c->conn == pcb);
    // A null pbuf means that the broker has closed its side.
    if (p == nullptr) return close_client(c, MQTT_STATUS_DISCONNECTED) ? ERR_ABRT : ERR_OK;
    if (err != ERR_OK) {
        pbuf_free(p);
        return err;
    }
    // The whole chain is used up in this call, so the window can be opened for all of it now.
    // Doing it after the loop would touch pcb when a callback may already have closed it.
    conn_recved(pcb, p->tot_len);
    std::uint16_t status = 0;
    // The chain is walked until a status asks for closing or a callback has closed the client; the
    // rest of the data is then dropped with the pbuf.
    for (const pbuf *q = p; q != nullptr && status == 0 && c->conn != nullptr; q = q->next)
        status = take_bytes(c, static_cast<const std::uint8_t *>(q->payload), q->len);
    pbuf_free(p);
    if (c->conn == nullptr) return ERR_OK; // a callback disconnected
    if (status != 0)
        return close_client(c, static_cast<mqtt_connection_status_t>(status)) ? ERR_ABRT : ERR_OK;
    // Any bytes from the broker count as a sign of life, even a part of a message.
    if (c->keepalive_secs != 0) c->watchdog_ticks = 0;
    return ERR_OK;
}

// The record holds pointers; the self-check heap's blocks start at any
// byte, so there the record goes to the next 8-byte boundary inside its
// block, with the distance in the byte in front of it.
constexpr bool kHeapAligned = ORYN_MEM_LIBC != 0;
constexpr std::size_t kHeapLead = kHeapAligned ? 0 : alignof(mqtt_client_t);

mqtt_client_t *record_alloc() {
    auto *block = static_cast<std::uint8_t *>(mem_calloc(1, sizeof(mqtt_client_t) + kHeapLead));
    // An aligned heap adds no lead, so the block is the record itself; a failed allocation is
    // passed on as null.
    if (block == nullptr || kHeapAligned) return reinterpret_cast<mqtt_client_t *>(block);
    // The distance is 1 to 8 for an 8-byte alignment, so there is room for the byte in front even
    // when the block is aligned already. A block at an address ending in 3 gets 5, which leads to
    // 8, and the 5 is stored in block[4].
    const auto lead = static_cast<std::uint8_t>(
        kHeapLead - (reinterpret_cast<std::uintptr_t>(block) & (kHeapLead - 1)));
    block[lead - 1] = lead;
    return reinterpret_cast<mqtt_client_t *>(block + lead);
}

void record_free(mqtt_client_t *c) {
    auto *rec = reinterpret_cast<std::uint8_t *>(c);
    // Goes back by the stored distance to the address the heap gave out. The memset in
    // mqtt_client_connect starts at the record and so leaves that byte intact.
    mem_free(kHeapAligned ? rec : rec - rec[-1]);
}

// Null counts as length 0; the caller tells a missing string from an empty one by the pointer.
std::size_t bounded_len(const char *s) {
    return s != nullptr ? std::strlen(s) : 0;
}

} // namespace

// ---- interface ---------------------------------------------------------------------

extern "C" {

mqtt_client_t *mqtt_client_alloc(void) {
    mqtt_client_t *c = record_alloc();
    // The record comes zeroed, and a slot whose `next` is null would look taken.
    if (c != nullptr) init_requests(c);
    return c;
}

// Not for use inside the client's own callbacks: take_bytes, sent_cb and others read the record
// again after a callback returns.
void mqtt_client_release(mqtt_client_t *client) {
    if (client == nullptr) return;
    // Close first, without a callback: nothing may call back into the
    // record once it is freed.
    client->state = MQTT_STATE_IDLE;
    close_client(client, MQTT_STATUS_DISCONNECTED);
    record_free(client);
}

err_t mqtt_client_connect(mqtt_client_t *client, const ip_addr_t *ip_addr, uint16_t port,
                          mqtt_connection_cb_t cb, void *arg,
                          const struct mqtt_connect_client_info_t *client_info) {
    ORYN_ASSERT("mqtt_client_connect: client != NULL", client != nullptr);
    ORYN_ASSERT("mqtt_client_connect: ip_addr != NULL", ip_addr != nullptr);
    ORYN_ASSERT("mqtt_client_connect: client_info != NULL", client_info != nullptr);
    ORYN_ASSERT("mqtt_client_connect: client_info->client_id != NULL",
                client_info->client_id != nullptr);
    if (client->state != MQTT_STATE_IDLE) return ERR_CONNECTED;

    // The incoming-message callbacks outlive the wipe below, so they can be set before connecting
    // and stay for later connections. Ring, identifiers, reader and queued acknowledgements start
    // from zero.
    void *inpub_arg = client->inpub_arg;
    mqtt_incoming_data_cb_t data_fn = client->inpub_data_fn;
    mqtt_incoming_publish_cb_t publish_fn = client->inpub_publish_fn;
    std::memset(static_cast<void *>(client), 0, sizeof *client);
    client->inpub_arg = inpub_arg;
    client->inpub_data_fn = data_fn;
    client->inpub_publish_fn = publish_fn;
    client->connect_arg = arg;
    client->connect_fn = cb;
    client->keepalive_secs = client_info->keep_alive;
    // The memset has cleared the self-links that mark the slots free, so they are set again.
    init_requests(client);

    // The fixed part of a CONNECT: 2 + 4 for the string "MQTT", 1 for the level, 1 for the flags
    // and 2 for the keep-alive. A client_id of "dev1" adds 2 + 4, which makes 16.
    std::uint32_t rem = 10;
    std::uint8_t flags = 0;
    std::size_t will_topic_len = 0, will_msg_len = 0;
    // A will needs both topic and message; one without the other is left out silently.
    const bool will = client_info->will_topic != nullptr && client_info->will_msg != nullptr;
    if (will) {
        will_topic_len = std::strlen(client_info->will_topic);
        will_msg_len = std::strlen(client_info->will_msg);
        ORYN_ERROR_NOTE("mqtt_client_connect: client_info->will_topic length overflow",
                        will_topic_len <= 255, return ERR_VAL);
        ORYN_ERROR_NOTE("mqtt_client_connect: client_info->will_topic length must be > 0",
                        will_topic_len > 0, return ERR_VAL);
        ORYN_ERROR_NOTE("mqtt_client_connect: client_info->will_msg length overflow",
                        will_msg_len <= 255, return ERR_VAL);
        // MQTT 3.1.1 3.1.2.6: there is no QoS 3.
        ORYN_ERROR_NOTE("mqtt_client_connect: client_info->will_qos < 3", client_info->will_qos < 3,
                        return ERR_VAL);
        rem += 4 + will_topic_len + will_msg_len;
        // Bit 2 announces the will, bits 3 and 4 hold its QoS and bit 5 its retain flag. QoS 1
        // with retain gives 0x04 | 0x08 | 0x20 = 0x2C.
        flags = static_cast<std::uint8_t>(flags | 0x04 | ((client_info->will_qos & 3) << 3));
        if (client_info->will_retain) flags |= 0x20;
    }
    const std::size_t user_len = bounded_len(client_info->client_user);
    const std::size_t pass_len = bounded_len(client_info->client_pass);
    // MQTT 3.1.1 3.1.2.9: a password needs a user name.
    ORYN_ERROR_NOTE("mqtt_client_connect: client_info->client_pass needs client_user",
                    client_info->client_pass == nullptr || client_info->client_user != nullptr,
                    return ERR_VAL);
    if (client_info->client_user != nullptr) {
        ORYN_ERROR_NOTE("mqtt_client_connect: client_info->client_user length overflow",
                        user_len <= 0xFFFF, return ERR_VAL);
        ORYN_ERROR_NOTE("mqtt_client_connect: client_info->client_user length must be > 0",
                        user_len > 0, return ERR_VAL);
        rem += 2 + user_len;
        ORYN_ERROR_NOTE("mqtt_client_connect: remaining_length overflow", rem <= 0xFFFF,
                        return ERR_VAL);
        flags |= 0x80;
    }
    if (client_info->client_pass != nullptr) {
        ORYN_ERROR_NOTE("mqtt_client_connect: client_info->client_pass length overflow",
                        pass_len <= 0xFFFF, return ERR_VAL);
        ORYN_ERROR_NOTE("mqtt_client_connect: client_info->client_pass length must be > 0",
                        pass_len > 0, return ERR_VAL);
        rem += 2 + pass_len;
        ORYN_ERROR_NOTE("mqtt_client_connect: remaining_length overflow", rem <= 0xFFFF,
                        return ERR_VAL);
        flags |= 0x40;
    }
    const std::size_t id_len = std::strlen(client_info->client_id);
    ORYN_ERROR_NOTE("mqtt_client_connect: client_info->client_id length overflow", id_len <= 0xFFFF,
                    return ERR_VAL);
    rem += 2 + id_len;
    ORYN_ERROR_NOTE("mqtt_client_connect: remaining_length overflow", rem <= 0xFFFF,
                    return ERR_VAL);
    // Tested before a connection is made, so there is nothing to undo. Long credentials or a long
    // will can fail here even though each passed its own limit.
    if (!ring_fits(client, rem)) return ERR_NOMEM;

    client->conn = conn_new(IP_GET_TYPE(ip_addr));
    if (client->conn == nullptr) return ERR_NOMEM;
    conn_arg(client->conn, client);
    err_t err = conn_bind(client->conn, IP_IS_V4(ip_addr) ? IP4_ADDR_ANY : IP_ANY_TYPE, 0);
    if (err == ERR_OK) err = conn_connect(client->conn, ip_addr, port, connected_cb);
    // The state is still idle, so this failure reaches the caller by the return value alone and
    // connect_fn is not called. The argument is cleared first so that the abort cannot lead back
    // to the client.
    if (err != ERR_OK) {
        conn_arg(client->conn, nullptr);
        conn_abort(client->conn);
        client->conn = nullptr;
        return err;
    }
    conn_err(client->conn, err_cb);
    client->state = MQTT_STATE_TCP_CONNECTING;

    // Only written to the ring, as TCP is not connected yet; connected_cb flushes it. The order of
    // the strings is fixed by the protocol: client identifier, will topic, will message, user
    // name, password.
    ring_fixed_header(client, kConnect << 4, rem);
    ring_string(client, "MQTT", 4);
    // Protocol level 4 stands for MQTT 3.1.1.
    ring_byte(client, 4);
    // 0x02 asks for a clean session, which suits a client that drops its pending requests on every
    // close and connect.
    ring_byte(client, static_cast<std::uint8_t>(flags | 0x02));
    ring_u16(client, client_info->keep_alive);
    ring_string(client, client_info->client_id, static_cast<std::uint16_t>(id_len));
    if (will) {
        ring_string(client, client_info->will_topic, static_cast<std::uint16_t>(will_topic_len));
        ring_string(client, client_info->will_msg, static_cast<std::uint16_t>(will_msg_len));
    }
    if (client_info->client_user != nullptr)
        ring_string(client, client_info->client_user, static_cast<std::uint16_t>(user_len));
    if (client_info->client_pass != nullptr)
        ring_string(client, client_info->client_pass, static_cast<std::uint16_t>(pass_len));
    return ERR_OK;
}

void mqtt_disconnect(mqtt_client_t *client) {
    ORYN_ASSERT("mqtt_disconnect: client != NULL", client != nullptr);
    if (client->state == MQTT_STATE_IDLE) return;
    // Set before closing so that connect_fn is not called: the caller asked for this and needs no
    // report. The status passed below therefore goes nowhere.
    client->state = MQTT_STATE_IDLE;
    close_client(client, MQTT_STATUS_ACCEPTED);
}

uint8_t mqtt_client_is_connected(mqtt_client_t *client) {
    ORYN_ASSERT("mqtt_client_is_connected: client != NULL", client != nullptr);
    // A TCP connection alone is not enough; the broker must have accepted with its CONNACK.
    return client->state == MQTT_STATE_CONNECTED ? 1 : 0;
}

void mqtt_set_inpub_callback(mqtt_client_t *client, mqtt_incoming_publish_cb_t pub_cb,
                             mqtt_incoming_data_cb_t data_cb, void *arg) {
    ORYN_ASSERT("mqtt_set_inpub_callback: client != NULL", client != nullptr);
    client->inpub_publish_fn = pub_cb;
    client->inpub_data_fn = data_cb;
    client->inpub_arg = arg;
}

err_t mqtt_publish(mqtt_client_t *client, const char *topic, const void *payload,
                   uint16_t payload_length, uint8_t qos, uint8_t retain, mqtt_request_cb_t cb,
                   void *arg) {
    ORYN_ASSERT("mqtt_publish: client != NULL", client != nullptr);
    ORYN_ASSERT("mqtt_publish: topic != NULL", topic != nullptr);
    // Only the idle state is refused. A publish made while the connection is still coming up waits
    // in the ring behind the CONNECT.
    ORYN_ERROR_NOTE("mqtt_publish: TCP disconnected", client->state != MQTT_STATE_IDLE,
                    return ERR_NOTCONN);
    // MQTT 3.1.1 3.3.1.2: there is no QoS 3.
    ORYN_ERROR_NOTE("mqtt_publish: qos < 3", qos < 3, return ERR_VAL);
    const std::size_t topic_len = std::strlen(topic);
    ORYN_ERROR_NOTE("mqtt_publish: topic length overflow", topic_len <= 0xFFFF - 2, return ERR_ARG);
    // Topic "a/b" with 5 payload bytes at QoS 1 gives 2 + 3 + 5 + 2 = 12, a message of 14 bytes
    // with its fixed header.
    std::uint32_t rem = 2 + topic_len + payload_length + (qos > 0 ? 2 : 0);
    ORYN_ERROR_NOTE("mqtt_publish: total length overflow", rem <= 0xFFFF, return ERR_ARG);
    std::uint16_t id = 0;
    // Slot and ring space are both secured before anything is written or an identifier is used up,
    // so ERR_NOMEM leaves the client as it was and the caller can try again later.
    mqtt_request *r = take_slot(client);
    if (r == nullptr) return ERR_NOMEM;
    if (!ring_fits(client, rem)) {
        free_slot(r);
        return ERR_NOMEM;
    }
    if (qos > 0) id = next_packet_id(client);
    r->done_fn = cb;
    r->done_arg = arg;
    r->packet_id = id;
    // QoS 1 ends with PUBACK. QoS 2 ends with PUBCOMP, the PUBREC in between being answered
    // without touching the request. QoS 0 gets no reply: its identifier 0 lets sent_cb complete
    // it.
    r->reply = qos == 1 ? kPuback : qos == 2 ? kPubcomp : 0;
    // Type 3 in the upper nibble, QoS in bits 1 and 2, retain in bit 0: QoS 1 with retain gives
    // 0x33.
    ring_fixed_header(client, static_cast<std::uint8_t>(0x30 | (qos << 1) | (retain & 1)), rem);
    ring_string(client, topic, static_cast<std::uint16_t>(topic_len));
    if (qos > 0) ring_u16(client, id);
    if (payload != nullptr && payload_length > 0) ring_bytes(client, payload, payload_length);
    append_request(client, r);
    // ERR_OK below means queued, not delivered. What TCP does not take now goes out with a later
    // flush, and the outcome comes through the callback.
    flush_ring(client);
    return ERR_OK;
}

err_t mqtt_sub_unsub(mqtt_client_t *client, const char *topic, uint8_t qos, mqtt_request_cb_t cb,
                     void *arg, uint8_t sub) {
    ORYN_ASSERT("mqtt_sub_unsub: client != NULL", client != nullptr);
    ORYN_ASSERT("mqtt_sub_unsub: topic != NULL", topic != nullptr);
    const std::size_t topic_len = std::strlen(topic);
    ORYN_ERROR_NOTE("mqtt_sub_unsub: topic length overflow", topic_len <= 0xFFFF - 2,
                    return ERR_ARG);
    // Two bytes of identifier, two of topic length, the topic, and for a subscription one byte of
    // requested QoS: subscribing to "a/b" gives 3 + 4 + 1 = 8.
    const std::uint32_t rem = topic_len + 4 + (sub ? 1 : 0);
    ORYN_ERROR_NOTE("mqtt_sub_unsub: total length overflow", rem <= 0xFFFF, return ERR_ARG);
    ORYN_ASSERT("mqtt_sub_unsub: qos < 3", qos < 3);
    if (client->state == MQTT_STATE_IDLE) return ERR_NOTCONN;
    mqtt_request *r = take_slot(client);
    if (r == nullptr) return ERR_NOMEM;
    if (!ring_fits(client, rem)) {
        free_slot(r);
        return ERR_NOMEM;
    }
    const std::uint16_t id = next_packet_id(client);
    r->done_fn = cb;
    r->done_arg = arg;
    r->packet_id = id;
    // take_request compares this type as well as the identifier, so a reply of another kind does
    // not complete the request.
    r->reply = sub ? kSuback : kUnsuback;
    // The low nibble 2 is required by the protocol for both SUBSCRIBE (0x82) and UNSUBSCRIBE
    // (0xA2).
    ring_fixed_header(client, sub ? 0x82 : 0xA2, rem);
    ring_u16(client, id);
    ring_string(client, topic, static_cast<std::uint16_t>(topic_len));
    if (sub) ring_byte(client, static_cast<std::uint8_t>(std::min<int>(qos, 2)));
    append_request(client, r);
    flush_ring(client);
    return ERR_OK;
}

} // extern "C"

#endif // ORYN_MQTT
