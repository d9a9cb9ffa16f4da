/** @file
 * MQTT client (MQTT 3.1.1, protocol level 4) over one TCP connection per
 * client: connect to a broker, publish at QoS 0, 1 or 2, subscribe and
 * unsubscribe, and receive published messages through two callbacks (one
 * per message, one per chunk of its payload). Everything runs in the core
 * context: call in from the core thread or a callback (under the core lock
 * in the library). The library runs it over layered TCP (oryn/altcp.h).
 *
 * Source: src/apps/mqtt/mqtt.cpp. */
#ifndef ORYN_MQTT_H
#define ORYN_MQTT_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

/** A client (opaque; pool-allocated by mqtt_client_alloc). */
typedef struct mqtt_client_s mqtt_client_t;

/** Status passed to the connection callback: 0 accepted, 1..255 the broker's
 * refusal code from the CONNACK, or one of the last two. */
typedef enum {
    MQTT_STATUS_ACCEPTED = 0,                 /**< connected */
    MQTT_STATUS_REFUSED_PROTOCOL_VERSION = 1, /**< refused: protocol version */
    MQTT_STATUS_REFUSED_IDENTIFIER = 2,       /**< refused: client identifier */
    MQTT_STATUS_REFUSED_SERVER = 3,           /**< refused: server unavailable */
    MQTT_STATUS_REFUSED_USERNAME_PASS = 4,    /**< refused: bad user name or password */
    MQTT_STATUS_REFUSED_NOT_AUTHORIZED = 5,   /**< refused: not authorized */
    MQTT_STATUS_DISCONNECTED = 256,           /**< connection lost or malformed input */
    MQTT_STATUS_TIMEOUT = 257                 /**< no CONNACK, or the broker fell silent */
} mqtt_connection_status_t;

/** Flag of the payload callback: the chunk ends the message. */
#define MQTT_DATA_LAST 1U

/** Bytes of the output ring per client. */
#define MQTT_OUTPUT_RINGBUF_SIZE 256
/** Receive buffer of the client: the headers of an incoming message (its
 * topic) or a whole reply. */
#define MQTT_VAR_HEADER_BUFFER_LEN 128
/** Requests (QoS 1/2 publishes, subscriptions) waiting for an answer at once. */
#define MQTT_REQ_MAX_IN_FLIGHT 4
/** Seconds a request waits for its answer. */
#define MQTT_REQ_TIMEOUT 30
/** Seconds between the client's timer runs. */
#define MQTT_CYCLIC_TIMER_INTERVAL 5
/** Seconds to wait for the CONNACK. */
#define MQTT_CONNECT_TIMOUT 100

/** The connection was accepted, refused or lost (`status`). Core context. */
typedef void (*mqtt_connection_cb_t)(mqtt_client_t *client, void *arg,
                                     mqtt_connection_status_t status);
/** A published message on `topic` begins, `tot_len` payload bytes; its
 * payload follows through the data callback. Core context. */
typedef void (*mqtt_incoming_publish_cb_t)(void *arg, const char *topic, uint32_t tot_len);
/** A chunk of the current message's payload; MQTT_DATA_LAST in `flags` with
 * the last one. Core context. */
typedef void (*mqtt_incoming_data_cb_t)(void *arg, const uint8_t *data, uint16_t len,
                                        uint8_t flags);
/** How a request ended: ERR_OK, ERR_ABRT (the broker refused a subscription)
 * or ERR_TIMEDOUT. Core context. */
typedef void (*mqtt_request_cb_t)(void *arg, err_t err);

/** What the application tells the broker when it connects. */
struct mqtt_connect_client_info_t {
    const char *client_id;   /**< the client identifier (required) */
    const char *client_user; /**< user name, or NULL */
    const char *client_pass; /**< password, or NULL; needs a user name */
    uint16_t keep_alive;     /**< seconds, 0 = none */
    const char *will_topic;  /**< will topic; a will is sent only with both topic and message */
    const char *will_msg;    /**< will message */
    uint8_t will_qos;        /**< will QoS, 0..2 */
    uint8_t will_retain;     /**< nonzero: the will is retained */
};

/** A new client. @return it, or NULL when no record is free. Core context. */
ORYN_API mqtt_client_t *mqtt_client_alloc(void);
/** Closes a connection still open (without a callback), then frees.
 * @param client the client, or NULL. Core context. */
ORYN_API void mqtt_client_release(mqtt_client_t *client);

/** Connects to a broker and sends CONNECT; `cb` hears the outcome. The
 * incoming-message callbacks are kept.
 * @param client the client; @param ipaddr, port the broker; @param cb the
 *        connection callback; @param arg its argument; @param client_info what
 *        to send.
 * @return ERR_OK; ERR_CONNECTED (not idle); ERR_VAL (a field too long or
 *         empty, will QoS 3, a password without user name; a note is
 *         printed); ERR_NOMEM (the message does not fit the ring, or no
 *         connection); or the connect's error. Core context. */
ORYN_API err_t mqtt_client_connect(mqtt_client_t *client, const ip_addr_t *ipaddr, uint16_t port,
                                   mqtt_connection_cb_t cb, void *arg,
                                   const struct mqtt_connect_client_info_t *client_info);
/** Closes the connection to the broker (nothing when not connected).
 * @param client the client. Core context. */
ORYN_API void mqtt_disconnect(mqtt_client_t *client);
/** 1 when the broker accepted the connection, else 0.
 * @param client the client. Core context. */
ORYN_API uint8_t mqtt_client_is_connected(mqtt_client_t *client);

/** Sets the callbacks of incoming messages (either may be NULL); they survive
 * mqtt_client_connect.
 * @param client the client; @param pub_cb, data_cb the callbacks;
 * @param arg their argument. Core context. */
ORYN_API void mqtt_set_inpub_callback(mqtt_client_t *client, mqtt_incoming_publish_cb_t pub_cb,
                                      mqtt_incoming_data_cb_t data_cb, void *arg);

/** Publishes a message.
 * @param client the client; @param topic the topic; @param payload,
 *        payload_length the payload; @param qos 0..2; @param retain nonzero:
 *        retained; @param cb learns how it ended, may be NULL; @param arg its argument.
 * @return ERR_OK, ERR_NOTCONN, ERR_VAL (QoS 3), ERR_ARG (too long), ERR_NOMEM
 *         (no request slot or ring room). Core context. */
ORYN_API err_t mqtt_publish(mqtt_client_t *client, const char *topic, const void *payload,
                            uint16_t payload_length, uint8_t qos, uint8_t retain,
                            mqtt_request_cb_t cb, void *arg);
/** Subscribes to (`sub` nonzero) or unsubscribes from a topic.
 * @param client the client; @param topic the topic filter; @param qos 0..2
 *        (subscribe); @param cb learns how it ended, may be NULL; @param arg
 *        its argument; @param sub subscribe or unsubscribe.
 * @return ERR_OK, ERR_NOTCONN, ERR_ARG (too long), ERR_NOMEM. Core context. */
ORYN_API err_t mqtt_sub_unsub(mqtt_client_t *client, const char *topic, uint8_t qos,
                              mqtt_request_cb_t cb, void *arg, uint8_t sub);
/** mqtt_sub_unsub subscribing. */
#define mqtt_subscribe(client, topic, qos, cb, arg)                                                \
    mqtt_sub_unsub((client), (topic), (qos), (cb), (arg), 1)
/** mqtt_sub_unsub unsubscribing. */
#define mqtt_unsubscribe(client, topic, cb, arg)                                                   \
    mqtt_sub_unsub((client), (topic), 0, (cb), (arg), 0)

ORYN_EXTERN_C_END

#endif
