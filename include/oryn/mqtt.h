/* MQTT client (MQTT 3.1.1, protocol level 4) over one TCP connection per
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

typedef struct mqtt_client_s mqtt_client_t;

/* Status passed to the connection callback: 0 accepted, 1..255 the
 * broker's refusal code from the CONNACK, or one of these. */
typedef enum {
    MQTT_STATUS_ACCEPTED = 0,
    MQTT_STATUS_REFUSED_PROTOCOL_VERSION = 1,
    MQTT_STATUS_REFUSED_IDENTIFIER = 2,
    MQTT_STATUS_REFUSED_SERVER = 3,
    MQTT_STATUS_REFUSED_USERNAME_PASS = 4,
    MQTT_STATUS_REFUSED_NOT_AUTHORIZED = 5,
    MQTT_STATUS_DISCONNECTED = 256, /* connection lost or malformed input */
    MQTT_STATUS_TIMEOUT = 257       /* no CONNACK, or the broker fell silent */
} mqtt_connection_status_t;

/* Flag of the payload callback: the chunk ends the message. */
#define MQTT_DATA_LAST 1U

#define MQTT_OUTPUT_RINGBUF_SIZE 256
#define MQTT_VAR_HEADER_BUFFER_LEN 128
#define MQTT_REQ_MAX_IN_FLIGHT 4
#define MQTT_REQ_TIMEOUT 30          /* seconds */
#define MQTT_CYCLIC_TIMER_INTERVAL 5 /* seconds */
#define MQTT_CONNECT_TIMOUT 100      /* seconds */

typedef void (*mqtt_connection_cb_t)(mqtt_client_t *client, void *arg,
                                     mqtt_connection_status_t status);
typedef void (*mqtt_incoming_publish_cb_t)(void *arg, const char *topic, uint32_t tot_len);
typedef void (*mqtt_incoming_data_cb_t)(void *arg, const uint8_t *data, uint16_t len,
                                        uint8_t flags);
typedef void (*mqtt_request_cb_t)(void *arg, err_t err);

/* What the application tells the broker when it connects. */
struct mqtt_connect_client_info_t {
    const char *client_id;
    const char *client_user; /* or NULL */
    const char *client_pass; /* or NULL; needs a user name */
    uint16_t keep_alive;     /* seconds, 0 = none */
    const char *will_topic;  /* will sent only with both topic and message */
    const char *will_msg;
    uint8_t will_qos;    /* 0..2 */
    uint8_t will_retain; /* non-zero: retained */
};

ORYN_API mqtt_client_t *mqtt_client_alloc(void);
/* Closes a connection still open (without a callback), then frees. */
ORYN_API void mqtt_client_release(mqtt_client_t *client);

ORYN_API err_t mqtt_client_connect(mqtt_client_t *client, const ip_addr_t *ipaddr, uint16_t port,
                                   mqtt_connection_cb_t cb, void *arg,
                                   const struct mqtt_connect_client_info_t *client_info);
ORYN_API void mqtt_disconnect(mqtt_client_t *client);
ORYN_API uint8_t mqtt_client_is_connected(mqtt_client_t *client);

/* Either callback may be NULL. They survive mqtt_client_connect. */
ORYN_API void mqtt_set_inpub_callback(mqtt_client_t *client, mqtt_incoming_publish_cb_t pub_cb,
                                      mqtt_incoming_data_cb_t data_cb, void *arg);

/* cb (may be NULL) learns how the request ended: ERR_OK, ERR_ABRT (the
 * broker refused a subscription) or ERR_TIMEDOUT. */
ORYN_API err_t mqtt_publish(mqtt_client_t *client, const char *topic, const void *payload,
                            uint16_t payload_length, uint8_t qos, uint8_t retain,
                            mqtt_request_cb_t cb, void *arg);
ORYN_API err_t mqtt_sub_unsub(mqtt_client_t *client, const char *topic, uint8_t qos,
                              mqtt_request_cb_t cb, void *arg, uint8_t sub);
#define mqtt_subscribe(client, topic, qos, cb, arg)                                                \
    mqtt_sub_unsub((client), (topic), (qos), (cb), (arg), 1)
#define mqtt_unsubscribe(client, topic, cb, arg)                                                   \
    mqtt_sub_unsub((client), (topic), 0, (cb), (arg), 0)

ORYN_EXTERN_C_END

#endif
