/* The least TCP endpoint on the stack's capture path: the ceiling of what a
 * TCP receiver or sender can do over libpcap on the same interface, with no
 * stack behind it. It answers ARP for one IPv4 address and takes one
 * connection at a time on
 *     port 9   sink: data is acknowledged (every second full segment and
 *              at the end of each capture batch) and dropped; a segment
 *              past a gap is remembered as a range (its bytes are not
 *              needed) and answered with an ACK of what is in order, so
 *              that the retransmission of the gap acknowledges all of it
 *     port 19  source: full-size segments of 'x' as far as the peer's window
 *              allows; on three duplicate ACKs or 100 ms without progress it
 *              goes back to the first unacknowledged byte
 * Window scaling is taken when the peer offers it (our window is then
 * 65535 << 2 bytes); neither timestamps nor SACK are offered. A FIN is answered with FIN and ACK;
 * RST ends the connection.
 *
 *     tcp_edge IFNAME MAC IPV4
 *
 * It runs until SIGINT or SIGTERM. */
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { MSS = 1460, WINDOW = 65535, OWN_SHIFT = 2 };

static pcap_t *capture;
static uint8_t own_mac[6];
static uint8_t own_ip[4];
static volatile sig_atomic_t stop;

static struct {
    int open;      /* handshake seen */
    int closed;    /* FIN answered */
    uint16_t port; /* ours: 9 or 19 */
    uint16_t peer_port;
    uint8_t peer_mac[6];
    uint8_t peer_ip[4];
    uint32_t rcv_nxt;
    uint32_t snd_una, snd_nxt, snd_max;
    uint32_t snd_wnd;
    int scaled; /* both sides scale their windows */
    uint8_t peer_shift;
    uint32_t last_ack;
    int dup_acks;
    int unacked_segments;                /* sink: received since our last ACK */
    uint32_t ooo_start[32], ooo_end[32]; /* sink: ranges past a gap */
    int ooo_count;
    uint16_t ip_id;
    double progress_at; /* source: when snd_una last moved */
} c;

static void on_signal(int sig) {
    (void)sig;
    stop = 1;
    pcap_breakloop(capture);
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static uint16_t be16(const uint8_t *p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}
static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static void put32(uint8_t *p, uint32_t v) {
    put16(p, (uint16_t)(v >> 16));
    put16(p + 2, (uint16_t)v);
}

static uint32_t sum_words(const uint8_t *p, size_t n, uint32_t s) {
    for (size_t i = 0; i + 1 < n; i += 2)
        s += be16(p + i);
    if (n & 1) s += (uint32_t)p[n - 1] << 8;
    return s;
}
static uint16_t fold(uint32_t s) {
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

/* One segment to the peer: flags, sequence number, `len` bytes of 'x'. */
static void send_segment(uint8_t flags, uint32_t seq, size_t len) {
    static uint8_t f[14 + 20 + 24 + MSS];
    static int filled;
    static uint32_t payload_sum;
    if (!filled) {
        memset(f, 'x', sizeof f);
        payload_sum = sum_words(f + 14 + 20 + 20, MSS, 0);
        filled = 1;
    }
    /* SYN|ACK: MSS, and the window shift when the peer offered one */
    const size_t opt = (flags & 0x02) ? (c.scaled ? 8 : 4) : 0;
    const size_t tcp_len = 20 + opt + len;
    memcpy(f, c.peer_mac, 6);
    memcpy(f + 6, own_mac, 6);
    put16(f + 12, 0x0800);
    uint8_t *ip = f + 14;
    ip[0] = 0x45;
    ip[1] = 0;
    put16(ip + 2, (uint16_t)(20 + tcp_len));
    put16(ip + 4, c.ip_id++);
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 6;
    put16(ip + 10, 0);
    memcpy(ip + 12, own_ip, 4);
    memcpy(ip + 16, c.peer_ip, 4);
    put16(ip + 10, fold(sum_words(ip, 20, 0)));
    uint8_t *t = ip + 20;
    put16(t, c.port);
    put16(t + 2, c.peer_port);
    put32(t + 4, seq);
    put32(t + 8, c.rcv_nxt);
    t[12] = (uint8_t)(((20 + opt) / 4) << 4);
    t[13] = flags;
    put16(t + 14, WINDOW);
    put16(t + 16, 0);
    put16(t + 18, 0);
    if (opt) {
        t[20] = 2;
        t[21] = 4;
        put16(t + 22, MSS);
        if (c.scaled) {
            t[24] = 1;
            t[25] = 3;
            t[26] = 3;
            t[27] = OWN_SHIFT;
        }
    }
    /* The payload is always MSS bytes of 'x' (a data segment has no
     * options, so it sits where the buffer holds them already): its sum is
     * taken once. */
    uint32_t s = sum_words(ip + 12, 8, 0) + 6 + (uint32_t)tcp_len;
    s = sum_words(t, 20 + opt, s) + (len ? payload_sum : 0);
    put16(t + 16, fold(s));
    size_t flen = 14 + 20 + tcp_len;
    if (flen < 60) {
        memset(f + flen, 0, 60 - flen);
        flen = 60;
    }
    pcap_sendpacket(capture, f, (int)flen);
    if (opt) memset(t + 20, 'x', opt);
}

static void send_ack(void) {
    send_segment(0x10, c.snd_nxt, 0);
    c.unacked_segments = 0;
}

/* Source: fill the peer's window. */
static void push(void) {
    if (!c.open || c.closed || c.port != 19) return;
    while ((uint32_t)(c.snd_nxt - c.snd_una) + MSS <= c.snd_wnd) {
        send_segment(0x18, c.snd_nxt, MSS);
        c.snd_nxt += MSS;
        if ((int32_t)(c.snd_nxt - c.snd_max) > 0) c.snd_max = c.snd_nxt;
    }
}

static void on_tcp(const uint8_t *f, const uint8_t *ip, const uint8_t *t, size_t seg_len) {
    const uint16_t dport = be16(t + 2);
    const uint8_t flags = t[13];
    const uint32_t seq = be32(t + 4), ack = be32(t + 8);
    const size_t off = (size_t)(t[12] >> 4) * 4;
    if (off < 20 || off > seg_len) return;
    const size_t len = seg_len - off;
    if (dport != 9 && dport != 19) return;
    if (flags & 0x02) { /* SYN: a new connection replaces the old one */
        memset(&c, 0, sizeof c);
        c.port = dport;
        c.peer_port = be16(t);
        memcpy(c.peer_mac, f + 6, 6);
        memcpy(c.peer_ip, ip + 12, 4);
        c.rcv_nxt = seq + 1;
        c.snd_una = c.snd_nxt = c.snd_max = 0x10000000u;
        c.snd_wnd = be16(t + 14);
        for (size_t i = 20; i < off;) { /* the peer's window shift */
            const uint8_t kind = t[i];
            if (kind == 0) break;
            if (kind == 1) {
                i++;
                continue;
            }
            if (i + 1 >= off || t[i + 1] < 2 || i + t[i + 1] > off) break;
            if (kind == 3 && t[i + 1] == 3) {
                c.scaled = 1;
                c.peer_shift = t[i + 2] > 14 ? 14 : t[i + 2];
            }
            i += t[i + 1];
        }
        send_segment(0x12, c.snd_nxt, 0);
        c.snd_nxt++;
        c.snd_max = c.snd_nxt;
        return;
    }
    if (c.port != dport || c.peer_port != be16(t) || memcmp(c.peer_ip, ip + 12, 4) != 0) return;
    if (flags & 0x04) { /* RST */
        memset(&c, 0, sizeof c);
        return;
    }
    if (flags & 0x10) {
        if (!c.open && ack == c.snd_nxt) {
            c.open = 1;
            c.snd_una = ack;
            c.progress_at = now();
        } else if ((int32_t)(ack - c.snd_una) > 0 && (int32_t)(ack - c.snd_max) <= 0) {
            c.snd_una = ack;
            c.dup_acks = 0;
            c.progress_at = now();
            if ((int32_t)(c.snd_nxt - c.snd_una) < 0) c.snd_nxt = c.snd_una;
        } else if (ack == c.snd_una && len == 0 && c.snd_una != c.snd_max && ++c.dup_acks == 3) {
            c.snd_nxt = c.snd_una; /* go back */
        }
        c.snd_wnd = (uint32_t)be16(t + 14) << (c.scaled ? c.peer_shift : 0);
    }
    if (len > 0) {
        const uint32_t end = seq + (uint32_t)len;
        if ((int32_t)(seq - c.rcv_nxt) <= 0 && (int32_t)(end - c.rcv_nxt) > 0) {
            c.rcv_nxt = end;
            /* Ranges the new bytes reach are in order now. */
            for (int moved = 1; moved;) {
                moved = 0;
                for (int i = 0; i < c.ooo_count; i++) {
                    if ((int32_t)(c.ooo_start[i] - c.rcv_nxt) <= 0) {
                        if ((int32_t)(c.ooo_end[i] - c.rcv_nxt) > 0) c.rcv_nxt = c.ooo_end[i];
                        c.ooo_start[i] = c.ooo_start[--c.ooo_count];
                        c.ooo_end[i] = c.ooo_end[c.ooo_count];
                        moved = 1;
                        break;
                    }
                }
            }
            if (++c.unacked_segments >= 2 || (flags & 0x08) || c.ooo_count > 0) send_ack();
        } else {
            if ((int32_t)(seq - c.rcv_nxt) > 0) { /* past a gap: keep its range */
                int i;
                for (i = 0; i < c.ooo_count; i++) {
                    if (c.ooo_end[i] == seq) {
                        c.ooo_end[i] = end;
                        break;
                    }
                    if (c.ooo_start[i] == end) {
                        c.ooo_start[i] = seq;
                        break;
                    }
                }
                if (i == c.ooo_count && c.ooo_count < 32) {
                    c.ooo_start[c.ooo_count] = seq;
                    c.ooo_end[c.ooo_count++] = end;
                }
            }
            send_ack(); /* a duplicate ACK: say what is in order */
        }
    }
    if ((flags & 0x01) && seq + (uint32_t)len == c.rcv_nxt && !c.closed) {
        c.rcv_nxt++;
        c.closed = 1;
        send_segment(0x11, c.snd_nxt, 0);
        c.snd_nxt++;
        return;
    }
    push();
}

static void on_frame(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes) {
    (void)user;
    uint8_t f[1600];
    size_t len = h->caplen;
    if (len < 42 || len > sizeof f) return;
    memcpy(f, bytes, len);
    const uint16_t type = be16(f + 12);
    if (type == 0x0806) {
        if (f[20] != 0 || f[21] != 1 || memcmp(f + 38, own_ip, 4) != 0) return;
        f[21] = 2;
        memcpy(f + 32, f + 22, 10);
        memcpy(f + 22, own_mac, 6);
        memcpy(f + 28, own_ip, 4);
        memcpy(f, f + 6, 6);
        memcpy(f + 6, own_mac, 6);
        if (len < 60) len = 60;
        pcap_sendpacket(capture, f, (int)len);
        return;
    }
    if (type != 0x0800) return;
    const uint8_t *ip = f + 14;
    const size_t hl = (size_t)(ip[0] & 0x0f) * 4;
    if (memcmp(f, own_mac, 6) != 0 || memcmp(ip + 16, own_ip, 4) != 0 || ip[9] != 6) return;
    const size_t total = be16(ip + 2);
    if (hl < 20 || total < hl + 20 || 14 + total > len) return;
    on_tcp(f, ip, ip + hl, total - hl);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s IFNAME MAC IPV4\n", argv[0]);
        return 2;
    }
    unsigned m[6];
    if (sscanf(argv[2], "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6 ||
        inet_pton(AF_INET, argv[3], own_ip) != 1) {
        fprintf(stderr, "tcp_edge: bad MAC or IPv4 address\n");
        return 2;
    }
    for (int i = 0; i < 6; i++)
        own_mac[i] = (uint8_t)m[i];
    char err[PCAP_ERRBUF_SIZE];
    capture = pcap_create(argv[1], err);
    if (capture == NULL) {
        fprintf(stderr, "tcp_edge: %s\n", err);
        return 1;
    }
    pcap_set_snaplen(capture, 65536);
    pcap_set_promisc(capture, 1);
    pcap_set_immediate_mode(capture, 1);
    pcap_set_timeout(capture, 100);
    if (pcap_activate(capture) < 0) {
        fprintf(stderr, "tcp_edge: %s\n", pcap_geterr(capture));
        return 1;
    }
    pcap_setdirection(capture, PCAP_D_IN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    printf("tcp_edge: ready\n");
    fflush(stdout);
    while (!stop) {
        if (pcap_dispatch(capture, 64, on_frame, NULL) == PCAP_ERROR) break;
        /* End of a batch: acknowledge what is pending; a source without
         * progress for 100 ms goes back to its first unacknowledged byte. */
        if (c.open && c.unacked_segments > 0) send_ack();
        if (c.open && c.port == 19 && c.snd_una != c.snd_nxt && now() - c.progress_at > 0.1) {
            c.snd_nxt = c.snd_una;
            c.progress_at = now();
            push();
        }
    }
    pcap_close(capture);
    return 0;
}
