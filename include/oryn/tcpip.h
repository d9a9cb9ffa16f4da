/** @file
 * The core thread and its messages. tcpip_init starts the stack and the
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

/** Called once on the core thread, core lock held, when it has started. */
typedef void (*tcpip_init_done_fn)(void *arg);
/** A function the core thread runs for a caller (core lock held). */
typedef void (*tcpip_callback_fn)(void *ctx);
/** An interface's input function: takes over the packet, returns its err_t. */
typedef err_t (*tcpip_input_fn)(struct pbuf *p, struct netif *inp);

/** Kinds of core mailbox messages; the numbering differs per configuration. */
enum tcpip_msg_type {
#if ORYN_TCPIP_MSG_INPKT
    TCPIP_MSG_PACKET = 0,         /**< a received packet (self-check configuration) */
    TCPIP_MSG_CALLBACK = 1,       /**< a pool message: function and context */
    TCPIP_MSG_CALLBACK_STATIC = 2 /**< a caller-owned message */
#else
    TCPIP_MSG_CALLBACK = 0,       /**< a pool message: function and context */
    TCPIP_MSG_CALLBACK_STATIC = 1 /**< a caller-owned message */
#endif
};

/** A core mailbox message: an element of MEMP_TCPIP_MSG_API (callbacks) or
 * MEMP_TCPIP_MSG_INPKT (received packets). */
struct tcpip_msg {
    int type; /**< an enum tcpip_msg_type value; anything else is a corrupt message */
    /** The kind's fields. */
    union {
        /** CALLBACK and CALLBACK_STATIC. */
        struct {
            tcpip_callback_fn function; /**< run on the core thread */
            void *ctx;                  /**< its argument */
        } cb;
#if ORYN_TCPIP_MSG_INPKT
        /** PACKET. */
        struct {
            struct pbuf *p;          /**< the packet */
            struct netif *netif;     /**< the interface it came in on */
            tcpip_input_fn input_fn; /**< the function it goes to */
        } inp;
#endif
    } msg; /**< by `type` */
};

/** A caller-owned CALLBACK_STATIC message (opaque). */
struct tcpip_callback_msg;

/** Argument record of tcpip_api_call; callers embed it first in their own. */
struct tcpip_api_call_data {
    err_t err; /**< free for the called function's result */
};
/** A function tcpip_api_call runs under the core lock. */
typedef err_t (*tcpip_api_call_fn)(struct tcpip_api_call_data *call);

/** The core mailbox (capacity 99 messages in the library configuration). */
ORYN_API extern sys_mbox_t tcpip_mbox;

/** Starts the stack: runs oryn_init, creates the core mailbox and the core
 * lock, and starts the core thread "tcpip_thread", which calls `init_done`
 * on itself before anything else. Returns without waiting for it.
 * oryn_stack_start (oryn/stack.h) does this and adds an interface.
 * @param init_done called once on the core thread with the core lock held;
 *        may be NULL. @param arg its argument.
 * Once, from an application thread (again after oryn_stack_stop); a mailbox or lock that cannot be
 * created stops the process. */
ORYN_API void tcpip_init(tcpip_init_done_fn init_done, void *arg);

/** Packet input of an interface: Ethernet-framed interfaces go to
 * ethernet_input, others to ip_input, under the core lock.
 * @param p the packet, taken over unless the result is an error;
 * @param inp the interface it came in on.
 * @return the input function's result; on an error the caller frees `p`.
 * Any thread (drivers' receive threads); takes the core lock. */
ORYN_API err_t tcpip_input(struct pbuf *p, struct netif *inp);

/** Packet input through a given function: under the core lock in the
 * library configuration, queued as a message in the self-check one.
 * @param p the packet; @param inp its interface; @param input_fn where it
 *        goes.
 * @return the function's result (library); ERR_OK or ERR_NOMEM when the
 *         message cannot be had or queued (self-check; `p` stays the
 *         caller's).
 * Any thread. */
ORYN_API err_t tcpip_inpkt(struct pbuf *p, struct netif *inp, tcpip_input_fn input_fn);

/** Has the core thread run `function(ctx)` later, in posting order; waits
 * while the mailbox is full.
 * @return ERR_OK, or ERR_NOMEM when no message can be had.
 * Any thread but the core thread with a full mailbox; the stack must be
 * started ("Invalid mbox" otherwise). */
ORYN_API err_t tcpip_callback(tcpip_callback_fn function, void *ctx);

/** As tcpip_callback, but never waits.
 * @return ERR_OK, or ERR_NOMEM when no message can be had or the mailbox
 *         is full (nothing is queued).
 * Any thread, also ones that must not block. */
ORYN_API err_t tcpip_try_callback(tcpip_callback_fn function, void *ctx);

/** A caller-owned message that runs `function(ctx)` each time it is posted.
 * @return the message, or NULL when MEMP_TCPIP_MSG_API is exhausted.
 * Any thread. */
ORYN_API struct tcpip_callback_msg *tcpip_callbackmsg_new(tcpip_callback_fn function, void *ctx);

/** Returns a message of tcpip_callbackmsg_new to its pool; it must not be
 * queued. Any thread. */
ORYN_API void tcpip_callbackmsg_delete(struct tcpip_callback_msg *msg);

/** Posts a caller-owned message without waiting; it must not be posted
 * again before the core thread has run it.
 * @return ERR_OK, or ERR_NOMEM when the mailbox is full. Any thread. */
ORYN_API err_t tcpip_callbackmsg_trycallback(struct tcpip_callback_msg *msg);

/** tcpip_callbackmsg_trycallback for contexts that must not block; the
 * same here. @return ERR_OK or ERR_NOMEM. */
ORYN_API err_t tcpip_callbackmsg_trycallback_fromisr(struct tcpip_callback_msg *msg);

/** Runs `function(apimsg)` on the calling thread under the core lock.
 * @param function what to run; @param apimsg its argument;
 * @param sem unused (the call is synchronous).
 * @return ERR_OK, or ERR_CLOSED when the stack is not started or stopped.
 * Any application thread; must not be called with the core lock held by
 * another thread it waits for. */
ORYN_API err_t tcpip_send_msg_wait_sem(tcpip_callback_fn function, void *apimsg, sys_sem_t *sem);

/** Runs `function(call)` on the calling thread under the core lock.
 * @return the function's result, or ERR_CLOSED when the stack is not
 *         started or stopped. Any application thread. */
ORYN_API err_t tcpip_api_call(tcpip_api_call_fn function, struct tcpip_api_call_data *call);

/** Runs `function(ctx)` on the calling thread under the core lock.
 * @return ERR_OK. Any application thread. */
ORYN_API err_t tcpip_callback_wait(tcpip_callback_fn function, void *ctx);

/** Hands the release of a pbuf to the core thread; never blocks.
 * @return ERR_OK, or ERR_NOMEM when the message cannot be posted (the
 *         caller still owns `p`). Any thread. */
ORYN_API err_t pbuf_free_callback(struct pbuf *p);

/** Hands the release of a heap block to the core thread; never blocks.
 * @return ERR_OK, or ERR_NOMEM when the message cannot be posted (the
 *         caller still owns `m`). Any thread. */
ORYN_API err_t mem_free_callback(void *m);

#if ORYN_SELFCHECK
/** Runs one queued message on the calling thread under the core lock.
 * @return 1 when one was handled, 0 when the mailbox was empty.
 * Self-check configuration, the runner's thread. */
ORYN_API int tcpip_poll_message(void);
#endif

ORYN_EXTERN_C_END

#endif
