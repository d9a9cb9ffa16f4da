/* The core thread and its messages. tcpip_init starts the stack and the
 * core thread; other threads hand callbacks to it through its mailbox, or
 * take the core lock and run core functions themselves. The self-check
 * configuration has no core thread: received packets are queued as
 * messages, and the caller drains the mailbox with tcpip_poll_message. */
#ifndef ORYN_TCPIP_H
#define ORYN_TCPIP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/sys.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

typedef void (*tcpip_init_done_fn)(void *arg);
typedef void (*tcpip_callback_fn)(void *ctx);
/* An interface's input function: takes over the packet, returns its err_t. */
typedef err_t (*tcpip_input_fn)(struct pbuf *p, struct netif *inp);

/* Kinds of core mailbox messages; the numbering differs per configuration. */
enum tcpip_msg_type {
#if ORYN_TCPIP_MSG_INPKT
    TCPIP_MSG_PACKET = 0,
    TCPIP_MSG_CALLBACK = 1,
    TCPIP_MSG_CALLBACK_STATIC = 2
#else
    TCPIP_MSG_CALLBACK = 0,
    TCPIP_MSG_CALLBACK_STATIC = 1
#endif
};

/* A core mailbox message: an element of MEMP_TCPIP_MSG_API (callbacks) or
 * MEMP_TCPIP_MSG_INPKT (received packets). */
struct tcpip_msg {
    int type; /* an enum tcpip_msg_type value; anything else is a corrupt message */
    union {
        struct {
            tcpip_callback_fn function;
            void *ctx;
        } cb;
#if ORYN_TCPIP_MSG_INPKT
        struct {
            struct pbuf *p;
            struct netif *netif;
            tcpip_input_fn input_fn;
        } inp;
#endif
    } msg;
};

/* A caller-owned CALLBACK_STATIC message (opaque). */
struct tcpip_callback_msg;

/* Argument record of tcpip_api_call; callers embed it first in their own. */
struct tcpip_api_call_data {
    err_t err;
};
typedef err_t (*tcpip_api_call_fn)(struct tcpip_api_call_data *call);

/* The core mailbox (capacity 99 messages in the library configuration). */
ORYN_API extern sys_mbox_t tcpip_mbox;

ORYN_API void tcpip_init(tcpip_init_done_fn init_done, void *arg);

/* Packet input: Ethernet-framed interfaces go to ethernet_input, others to
 * ip_input. */
ORYN_API err_t tcpip_input(struct pbuf *p, struct netif *inp);
ORYN_API err_t tcpip_inpkt(struct pbuf *p, struct netif *inp, tcpip_input_fn input_fn);

ORYN_API err_t tcpip_callback(tcpip_callback_fn function, void *ctx);
ORYN_API err_t tcpip_try_callback(tcpip_callback_fn function, void *ctx);

ORYN_API struct tcpip_callback_msg *tcpip_callbackmsg_new(tcpip_callback_fn function, void *ctx);
ORYN_API void tcpip_callbackmsg_delete(struct tcpip_callback_msg *msg);
ORYN_API err_t tcpip_callbackmsg_trycallback(struct tcpip_callback_msg *msg);
ORYN_API err_t tcpip_callbackmsg_trycallback_fromisr(struct tcpip_callback_msg *msg);

/* Synchronous calls: run on the calling thread with the core lock held. */
ORYN_API err_t tcpip_send_msg_wait_sem(tcpip_callback_fn function, void *apimsg, sys_sem_t *sem);
ORYN_API err_t tcpip_api_call(tcpip_api_call_fn function, struct tcpip_api_call_data *call);
ORYN_API err_t tcpip_callback_wait(tcpip_callback_fn function, void *ctx);

/* Hand a release to the core thread (never blocks; ERR_NOMEM when the
 * message cannot be posted). */
ORYN_API err_t pbuf_free_callback(struct pbuf *p);
ORYN_API err_t mem_free_callback(void *m);

#if ORYN_SELFCHECK
/* Runs one queued message on the calling thread under the core lock;
 * 1 when one was handled, 0 when the mailbox was empty. */
ORYN_API int tcpip_poll_message(void);
#endif

ORYN_EXTERN_C_END

#endif
