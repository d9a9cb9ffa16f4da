// TCP output (being written): queueing, tcp_output, control segments and
// retransmission. Until then every entry refuses with ERR_NOMEM/ERR_VAL.
#include "core/tcp_priv.hpp"
#include "oryn/tcp.h"

extern "C" {
err_t tcp_write(struct tcp_pcb *, const void *, uint16_t, uint8_t) {
    return ERR_NOMEM;
}
err_t tcp_output(struct tcp_pcb *) {
    return ERR_OK;
}
err_t tcp_enqueue_flags(struct tcp_pcb *, uint8_t) {
    return ERR_NOMEM;
}
err_t tcp_send_fin(struct tcp_pcb *) {
    return ERR_NOMEM;
}
err_t tcp_split_unsent_seg(struct tcp_pcb *, uint16_t) {
    return ERR_NOMEM;
}
err_t tcp_send_empty_ack(struct tcp_pcb *) {
    return ERR_NOMEM;
}
void tcp_rst(const struct tcp_pcb *, uint32_t, uint32_t, const ip_addr_t *, const ip_addr_t *,
             uint16_t, uint16_t) {}
void tcp_rst_netif(struct netif *, uint32_t, uint32_t, const ip_addr_t *, const ip_addr_t *,
                   uint16_t, uint16_t) {}
err_t tcp_keepalive(struct tcp_pcb *) {
    return ERR_NOMEM;
}
err_t tcp_zero_window_probe(struct tcp_pcb *) {
    return ERR_NOMEM;
}
err_t tcp_rexmit_rto_prepare(struct tcp_pcb *) {
    return ERR_VAL;
}
void tcp_rexmit_rto_commit(struct tcp_pcb *) {}
void tcp_rexmit_rto(struct tcp_pcb *) {}
err_t tcp_rexmit(struct tcp_pcb *) {
    return ERR_VAL;
}
void tcp_rexmit_fast(struct tcp_pcb *) {}
}
