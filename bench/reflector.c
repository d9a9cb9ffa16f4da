/* The bare reflector: what a frame costs with no stack at all. It answers
 * on one host interface for one IPv4 address: ARP requests for it get a
 * reply; an IPv4 frame to it goes straight back with its Ethernet and IP
 * addresses swapped (and its UDP ports, or an ICMP echo request turned into
 * the reply). Capture and send through libpcap, as the stack's driver does.
 *
 *     reflector IFNAME MAC IPV4 [block|spin]
 *
 * block (default) waits for frames in immediate mode; spin polls the capture
 * without ever sleeping. It runs until SIGINT or SIGTERM. */
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pcap_t *capture;
static uint8_t own_mac[6];
static uint8_t own_ip[4];
static volatile sig_atomic_t stop;

static void on_signal(int sig) {
    (void)sig;
    stop = 1;
    pcap_breakloop(capture);
}

static void swap_bytes(uint8_t *a, uint8_t *b, size_t n) {
    uint8_t t[16];
    memcpy(t, a, n);
    memcpy(a, b, n);
    memcpy(b, t, n);
}

/* RFC 1624 incremental update of a checksum for one 16-bit word change. */
static void adjust_checksum(uint8_t *sum, uint16_t old_word, uint16_t new_word) {
    uint32_t c = (uint32_t)(~((sum[0] << 8) | sum[1]) & 0xffff);
    c += (uint16_t)~old_word;
    c += new_word;
    c = (c & 0xffff) + (c >> 16);
    c = (c & 0xffff) + (c >> 16);
    c = ~c & 0xffff;
    sum[0] = (uint8_t)(c >> 8);
    sum[1] = (uint8_t)c;
}

static void reflect(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes) {
    (void)user;
    uint8_t f[1600];
    size_t len = h->caplen;
    if (len < 42 || len > sizeof f) return;
    memcpy(f, bytes, len);
    const uint16_t type = (uint16_t)((f[12] << 8) | f[13]);
    if (type == 0x0806) {
        /* ARP request for our address: reply in place. */
        if (f[20] != 0 || f[21] != 1 || memcmp(f + 38, own_ip, 4) != 0) return;
        f[21] = 2;
        memcpy(f + 32, f + 22, 10); /* target = sender */
        memcpy(f + 22, own_mac, 6);
        memcpy(f + 28, own_ip, 4);
        memcpy(f, f + 6, 6);
        memcpy(f + 6, own_mac, 6);
    } else if (type == 0x0800) {
        uint8_t *ip = f + 14;
        const size_t hl = (size_t)(ip[0] & 0x0f) * 4;
        if (memcmp(f, own_mac, 6) != 0 || memcmp(ip + 16, own_ip, 4) != 0) return;
        if (hl < 20 || 14 + hl + 8 > len) return;
        uint8_t *l4 = ip + hl;
        if (ip[9] == 17) {
            swap_bytes(l4, l4 + 2, 2);
        } else if (ip[9] == 1 && l4[0] == 8) {
            l4[0] = 0;
            adjust_checksum(l4 + 2, 0x0800, 0x0000);
        } else {
            return;
        }
        swap_bytes(ip + 12, ip + 16, 4);
        swap_bytes(f, f + 6, 6);
    } else {
        return;
    }
    if (len < 60) {
        memset(f + len, 0, 60 - len);
        len = 60;
    }
    pcap_sendpacket(capture, f, (int)len);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s IFNAME MAC IPV4 [block|spin]\n", argv[0]);
        return 2;
    }
    const int spin = argc > 4 && strcmp(argv[4], "spin") == 0;
    unsigned m[6];
    if (sscanf(argv[2], "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6 ||
        inet_pton(AF_INET, argv[3], own_ip) != 1) {
        fprintf(stderr, "reflector: bad MAC or IPv4 address\n");
        return 2;
    }
    for (int i = 0; i < 6; i++)
        own_mac[i] = (uint8_t)m[i];
    char err[PCAP_ERRBUF_SIZE];
    capture = pcap_create(argv[1], err);
    if (capture == NULL) {
        fprintf(stderr, "reflector: %s\n", err);
        return 1;
    }
    pcap_set_snaplen(capture, 65536);
    pcap_set_promisc(capture, 1);
    pcap_set_immediate_mode(capture, 1);
    pcap_set_timeout(capture, 100);
    if (pcap_activate(capture) < 0) {
        fprintf(stderr, "reflector: %s\n", pcap_geterr(capture));
        return 1;
    }
    pcap_setdirection(capture, PCAP_D_IN);
    if (spin && pcap_setnonblock(capture, 1, err) != 0) {
        fprintf(stderr, "reflector: %s\n", err);
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    printf("reflector: ready (%s)\n", spin ? "spin" : "block");
    fflush(stdout);
    while (!stop) {
        if (pcap_dispatch(capture, 32, reflect, NULL) == PCAP_ERROR) break;
    }
    pcap_close(capture);
    return 0;
}
