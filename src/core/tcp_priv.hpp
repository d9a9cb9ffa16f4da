// What the TCP sources share inside the stack: the build values of this
// configuration as constants, the internal state record, list registration,
// and the internal functions of each source. Who owns what:
//   tcp.cpp        control blocks, binding, listening, connecting, closing,
//                  allocation and eviction, receive window, tcp_tmr
//   tcp_out.cpp    queueing (tcp_write, flags, split), tcp_output, control
//                  segments (empty ACK, RST, probes), retransmission
//   tcp_in.cpp     tcp_input, listener and TIME_WAIT input, tcp_process,
//                  option parsing, tcp_receive and the out-of-order queue
//   tcp_timers.cpp tcp_fasttmr and tcp_slowtmr, the round-trip estimate
//   tcp_cc.cpp     congestion control: every write of cwnd and ssthresh
//   tcp_sack.cpp   the SACK scoreboard of the sender: blocks received,
//                  losses found, data in flight during recovery
// Sequence arithmetic only through core/tcp_seq.hpp; header bytes only
// through core/tcp_wire.hpp.
#pragma once

#include <cstdint>
#include <optional>

#include "core/module_hooks.hpp"
#include "core/tcp_seq.hpp"
#include "core/tcp_wire.hpp"
#include "oryn/debug.h"
#include "oryn/pbuf.h"
#include "oryn/tcp.h"

struct netif;
struct pbuf;

namespace oryn::tcp {

// ---- build values -------------------------------------------------------------
inline constexpr std::uint16_t kMss = TCP_MSS;           // largest send MSS, announced MSS
inline constexpr std::uint16_t kDefaultMss = 536;        // send MSS before the peer's (RFC 9293)
inline constexpr tcpwnd_size_t kWnd = TCP_WND;           // receive window
inline constexpr std::uint8_t kRcvScale = TCP_RCV_SCALE; // shift our SYN offers
inline constexpr std::uint16_t kMinSendMss = 48;         // floor of a send MSS (as Linux)
inline constexpr std::uint8_t kMaxPeerScale = 14;        // RFC 7323 2.3
inline constexpr tcpwnd_size_t kSndBuf = TCP_SND_BUF;
inline constexpr std::uint16_t kSndQueueLen = TCP_SND_QUEUELEN;
inline constexpr std::uint16_t kOversize = (TCP_OVERSIZE + 3U) & ~3U;
inline constexpr tcpwnd_size_t kWndUpdateThreshold = TCP_WND_UPDATE_THRESHOLD;
inline constexpr std::uint8_t kMaxRtx = TCP_MAXRTX;
inline constexpr std::uint8_t kSynMaxRtx = TCP_SYNMAXRTX;
inline constexpr bool kSackOut = ORYN_TCP_SACK_OUT != 0;
inline constexpr bool kKeyedIsn = ORYN_TCP_KEYED_ISN != 0;
inline constexpr bool kTimestamps = ORYN_TCP_TIMESTAMPS != 0;
inline constexpr bool kChecksumOnCopy = ORYN_CHECKSUM_ON_COPY != 0;
// RFC 6298 in the library configuration: an initial RTO of 1 s (2.1), at
// least 1 s (2.4), the first sample setting SRTT and RTTVAR (2.2), doubled
// on each expiry (5.5). The self-check configuration keeps its suites'
// timer: 3 s, the first sample averaged into the initial values, back-off
// by a table of shifts over the computed value.
inline constexpr bool kRfc6298Timer = ORYN_TCP_RTO_RFC6298 != 0;
inline constexpr std::int16_t kInitialRto = kRfc6298Timer ? 2 : 6; // slow ticks
inline constexpr std::int16_t kMinRto = kRfc6298Timer ? 2 : 0;
inline constexpr std::int16_t kMaxRto = 0x7FFF;
inline constexpr std::uint32_t kIssStart = 6510;
// A RST announces the full receive window at the scale our SYN offers.
inline constexpr std::uint16_t kRstWindow = (TCP_WND >> TCP_RCV_SCALE) > 0xFFFFU
                                                ? 0xFFFFU
                                                : static_cast<std::uint16_t>(TCP_WND >>
                                                                             TCP_RCV_SCALE);
inline constexpr std::uint32_t kFinWait2Timeout = 40; // slow ticks, limits are "more than"
inline constexpr std::uint32_t kSynRcvdTimeout = 40;
inline constexpr std::uint32_t kLastAckTimeout = 240;
inline constexpr std::uint32_t kTimeWaitTimeout = 240;
inline constexpr std::uint32_t kKeepIntvlMs = TCP_KEEPINTVL_DEFAULT;
inline constexpr std::uint32_t kKeepCnt = TCP_KEEPCNT_DEFAULT;
inline constexpr std::uint16_t kEphemeralFirst = 49152; // RFC 6335 dynamic ports
inline constexpr std::uint16_t kEphemeralLast = 65534;
static_assert(kWnd <= 0xFFFFU << kRcvScale, "the window must be announceable");
static_assert(kMss <= kWnd);

// ---- internal state -------------------------------------------------------------
struct TcpState {
    std::uint8_t timer_round = 0;       // advanced by every fast and slow pass
    std::uint16_t port_cursor = 0xC000; // last ephemeral port handed out
    std::uint32_t iss_counter = kIssStart;
    std::uint64_t isn_key[2] = {0, 0}; // RFC 6528 secret (library configuration)
    std::uint8_t tmr_calls = 0;        // tcp_tmr: odd calls run the slow half
    std::uint32_t tx_count = 0;        // segments sent, stamped on each (tcp_seg.tx_stamp)
    bool probe_armed = false;          // the loss probe timeout is pending
};
extern TcpState globals;

// ---- small helpers over segments and headers ------------------------------------
inline std::uint8_t *hdr_bytes(const tcp_seg *seg) {
    return reinterpret_cast<std::uint8_t *>(seg->tcphdr);
}
// The header of a queued segment: written by tcp_create_segment, so its
// fixed part is always there.
inline tcpw::TcpView seg_hdr(const tcp_seg *seg) {
    return *tcpw::TcpView::fixed(hdr_bytes(seg), tcpw::kHeaderLen);
}
inline std::uint32_t seg_seqno(const tcp_seg *seg) {
    return seg_hdr(seg).seqno();
}
inline std::uint8_t seg_flags(const tcp_seg *seg) {
    return seg_hdr(seg).flags();
}
// Data length plus one for SYN and for FIN.
inline std::uint32_t seg_seqlen(const tcp_seg *seg) {
    const std::uint8_t f = seg_flags(seg);
    return seg->len + ((f & (TCP_SYN | TCP_FIN)) != 0 ? 1U : 0U);
}
// A queued segment may take more data or a FIN only while it has never
// left and ends where the queue ends: a retransmission waiting on unsent
// keeps its bytes at their sequence numbers (RFC 9293 3.4), and the FIN
// follows all data (RFC 9293 3.10.4).
inline bool seg_extendable(const tcp_pcb *pcb, const tcp_seg *seg) {
    return seq_geq(seg_seqno(seg), pcb->snd_nxt) &&
           seg_seqno(seg) + seg_seqlen(seg) == pcb->snd_queue_end;
}
inline bool pcb_is_v6(const tcp_pcb *pcb) {
    return IP_IS_V6_VAL(pcb->remote_ip);
}

// ---- lists (tcp.cpp) --------------------------------------------------------------
// Push on a list; the active and TIME_WAIT lists also arm the timer.
void tcp_reg(tcp_pcb **list, tcp_pcb *pcb);
void tcp_reg_active(tcp_pcb *pcb);
void tcp_reg_tw(tcp_pcb *pcb);
// Unlink from a list; leaving the active list sets tcp_active_pcbs_changed.
void tcp_rmv(tcp_pcb **list, tcp_pcb *pcb);
void tcp_rmv_active(tcp_pcb *pcb);

// ---- control blocks (tcp.cpp) ---------------------------------------------------
// Every state change of a connection goes through here: it knows the
// transitions RFC 9293 3.3.2 allows (any state may go to CLOSED or stay)
// and asserts on another. Entering LAST_ACK starts its idle limit afresh.
bool tcp_state_change_allowed(tcp_state from, tcp_state to);
void tcp_set_state(tcp_pcb *pcb, tcp_state to);
std::uint16_t tcp_alloc_port();
err_t tcp_close_send_fin(tcp_pcb *pcb);
err_t tcp_close_common(tcp_pcb *pcb, bool rst_on_unacked_data);
void tcp_handle_closepend();
void tcp_free_listen(tcp_listen_pcb *lpcb);
void tcp_kill_timewait();
void tcp_kill_state(tcp_state state);
void tcp_kill_prio(std::uint8_t prio);
// The interface a block sends on: bound_netif, else routing.
netif *tcp_route(const tcp_pcb *pcb, const ip_addr_t *src, const ip_addr_t *dest);
// The interface's source address for `dest`'s family; nullptr when none.
const ip_addr_t *tcp_netif_source(netif *nif, const ip_addr_t *dest);

// ---- input (tcp_in.cpp) ------------------------------------------------------------
// The segment under processing and what processing it yields, made by
// tcp_input on its stack and handed to every step.
struct InputContext;
// `iss`: the initial sequence number a reopened TIME_WAIT 4-tuple needs.
void tcp_listen_input(InputContext &in, tcp_listen_pcb *pcb,
                      std::optional<std::uint32_t> iss = std::nullopt);
// Set: the SYN reopens the 4-tuple (the block is freed) with that ISN.
std::optional<std::uint32_t> tcp_tw_input(InputContext &in, tcp_pcb *pcb);
err_t tcp_process(InputContext &in, tcp_pcb *pcb);
void tcp_parseopt(InputContext &in, tcp_pcb *pcb);
bool tcp_finish_delayed_close(InputContext &in, tcp_pcb *pcb); // true: freed
void tcp_receive(InputContext &in, tcp_pcb *pcb);
tcp_seg *tcp_drop_acked(InputContext &in, tcp_pcb *pcb, tcp_seg *queue, const char *queue_name,
                        tcp_seg *other);
void tcp_ooseq_insert(tcp_seg *newseg, tcp_seg *next);
void tcp_sack_add(tcp_pcb *pcb, std::uint32_t left, std::uint32_t right);
void tcp_sack_trim_below(tcp_pcb *pcb, std::uint32_t seq);

// ---- output (tcp_out.cpp) --------------------------------------------------------
// The option flags of a queued segment (SEG_OPT_*), and the options they
// stand for: one value with one length and one writer (tcpw::SentOptions).
// kSegOptTs: the segment carries timestamps (RFC 7323), written as it leaves.
inline constexpr std::uint8_t kSegOptTs = 0x40;
static_assert((kSegOptTs & (SEG_OPT_MSS | SEG_OPT_WSCALE | SEG_OPT_SACK_PERM | TF_SEG_SACKED |
                            TF_SEG_DATA_CHECKSUMMED | TF_SEG_RETRANSMITTED)) == 0);
inline constexpr std::uint8_t kSegOptions =
    SEG_OPT_MSS | SEG_OPT_WSCALE | SEG_OPT_SACK_PERM | kSegOptTs;
// `pcb` gives the timestamp values (nullptr: only the length matters).
tcpw::SentOptions seg_options(const tcp_pcb *pcb, std::uint8_t segflags, std::uint16_t mss);
// The options of a segment that is not queued (an ACK, a probe): the
// timestamps when agreed.
tcpw::SentOptions ctrl_options(const tcp_pcb *pcb);
// TSval: the clock our timestamps carry is the slow tick (500 ms, within
// RFC 7323 5.4's 1 ms to 1 s): the retransmission timer counts in it, so a
// sample from the echo has the timer's own precision, and reading it costs
// no clock call per segment.
inline std::uint32_t tcp_ts_now() {
    return tcp_ticks;
}
std::uint8_t seg_options_len(std::uint8_t segflags);
err_t tcp_output_segment(tcp_seg *seg, tcp_pcb *pcb, netif *nif);
tcp_seg *tcp_create_segment(const tcp_pcb *pcb, pbuf *p, std::uint8_t hdrflags, std::uint32_t seqno,
                            std::uint8_t optflags);
pbuf *tcp_pbuf_prealloc(pbuf_layer layer, std::uint16_t length, std::uint16_t max_length,
                        std::uint16_t *oversize, const tcp_pcb *pcb, std::uint8_t apiflags,
                        bool first_seg);
err_t tcp_write_check(tcp_pcb *pcb, std::uint16_t len);
netif *tcp_pick_netif(const tcp_pcb *pcb);
bool tcp_seg_busy(const tcp_seg *seg);
// Puts a segment taken off unacked back on unsent, in sequence order.
void tcp_unsent_insert(tcp_pcb *pcb, tcp_seg *seg);
// Cuts a queued unsent segment after `split` data bytes (0 < split < len);
// the second part follows it on unsent. ERR_NOMEM leaves it whole.
err_t tcp_split_seg(tcp_pcb *pcb, tcp_seg *seg, std::uint16_t split);
// Cuts an unsent segment longer than the send MSS to that size.
void tcp_fit_to_mss(tcp_pcb *pcb, tcp_seg *seg);

// ---- control segments (tcp_out.cpp) ----------------------------------------------
// Header and options; the data (datalen bytes) follows at the header length.
pbuf *tcp_alloc_ctrl_header(tcp_pcb *pcb, const tcpw::SentOptions &opts, std::uint16_t datalen,
                            std::uint32_t seqno);
pbuf *tcp_build_rst(std::uint32_t seqno, std::uint32_t ackno, std::uint16_t local_port,
                    std::uint16_t remote_port);
err_t tcp_send_ctrl(const tcp_pcb *pcb, pbuf *p, const ip_addr_t *src, const ip_addr_t *dst);
err_t tcp_send_ctrl_netif(netif *nif, pbuf *p, const ip_addr_t *src, const ip_addr_t *dst,
                          std::uint8_t ttl, std::uint8_t tos);

// ---- round-trip time and retransmission timeout (tcp_timers.cpp) ------------------
// One round-trip sample of `ticks` slow ticks (RFC 6298 2.2, 2.3).
void tcp_rtt_sample(tcp_pcb *pcb, std::uint32_t ticks);
// The RTO the estimator gives now, before any back-off.
std::int16_t tcp_rto_computed(const tcp_pcb *pcb);
// The handshake is complete: with the RFC 6298 timer, an RTO of 3 s after a
// timed-out SYN or SYN+ACK until the first sample (RFC 6298 5.7).
void tcp_rto_after_handshake(tcp_pcb *pcb);

// ---- SACK loss recovery (tcp_sack.cpp) --------------------------------------------
// With TF_SACK_OK the sender keeps a scoreboard on unacked (RFC 6675):
// TF_SEG_SACKED marks what the peer holds, and a segment counts as lost
// once kDupThresh segments sent after it were SACKed (transmission order by
// tx_stamp, as RFC 8985 orders by time), which also finds a lost
// retransmission. Peers without SACK get the recovery of RFC 5681/6582.
inline constexpr std::uint8_t kDupThresh = 3;
// SACK-based fast recovery in progress: output is paced by the pipe.
inline bool tcp_sack_recovery(const tcp_pcb *pcb) {
    return (pcb->flags & (TF_SACK_OK | TF_FAST_RECOVERY)) == (TF_SACK_OK | TF_FAST_RECOVERY);
}
// Marks the segments of unacked that valid blocks cover; true when any
// segment was newly marked. Blocks outside (lastack, snd_nxt] or empty are
// ignored (RFC 2018 4, RFC 6675 5).
bool tcp_sack_mark(tcp_pcb *pcb, const tcpw::SackEdges *blocks, std::size_t n);
// Moves every segment of unacked found lost back to unsent; the count moved.
std::size_t tcp_sack_requeue_lost(tcp_pcb *pcb);
// Moves one segment of unacked (the head when `seg` is it) back to unsent.
bool tcp_sack_requeue(tcp_pcb *pcb, tcp_seg *seg);
// Forgets what the peer reported (a timeout: RFC 6675 5.1, the peer may
// have dropped what it held).
void tcp_sack_forget(tcp_pcb *pcb);
// RFC 6675 SetPipe: data bytes in flight, that is unacked not SACKed
// (lost segments are already back on unsent).
std::uint32_t tcp_sack_pipe(const tcp_pcb *pcb);
// Loss probe (RFC 8985 7): a SACK connection with data in flight that hears
// nothing from the peer for twice its round trip (at least two probe
// intervals) sends its last segment again (and again after twice, four
// times ... that), so that the peer's ACK, and its SACK blocks, come back.
// A lost final ACK of a flight then costs milliseconds, not a
// retransmission timeout of whole 500 ms ticks.
inline constexpr std::uint32_t kProbeIntervalMs = 5;
// Arms the probe timeout for `pcb` when it needs one.
void tcp_probe_arm(const tcp_pcb *pcb);

} // namespace oryn::tcp

// Debug channels of the TCP sources (switched by file name at run time).
#define TCP_DEBUG ORYN_MODULE_DEBUG
#define TCP_INPUT_DEBUG ORYN_MODULE_DEBUG
#define TCP_OUTPUT_DEBUG ORYN_MODULE_DEBUG
#define TCP_RTO_DEBUG ORYN_MODULE_DEBUG
#define TCP_CWND_DEBUG ORYN_MODULE_DEBUG
#define TCP_WND_DEBUG ORYN_MODULE_DEBUG
#define TCP_FR_DEBUG ORYN_MODULE_DEBUG
#define TCP_QLEN_DEBUG ORYN_MODULE_DEBUG
#define TCP_RST_DEBUG ORYN_MODULE_DEBUG
