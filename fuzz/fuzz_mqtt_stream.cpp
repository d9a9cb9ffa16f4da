// Fuzz target: the broker-to-client byte stream of the MQTT client. Each
// input connects a client through TCP to a broker played here. The first
// byte chooses the set-up: bit 0 an accepted CONNACK first, bits 1-2 the
// subscribes and bits 3-4 the QoS 1 publishes left waiting, bit 5 a
// keep-alive of 1 s. The rest is records: a length byte L, then L stream
// bytes sent as one segment in sequence; L = 0 is one second of timers
// instead (TCP poll, the client's 5 s timer every fifth). The client is
// released and every control block removed at the end; any leak fails.
#include <cstring>
#include <vector>

#include "apps/mqtt/mqtt_priv.hpp"
#include "common.hpp"
#include "ip_link.hpp"
#include "oryn/ip4.h"
#include "oryn/mqtt.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/tcp.h"
#include "oryn/timeouts.h"

namespace {

constexpr std::uint16_t kBrokerPort = 1883;

netif g_netif;
ip4_addr_t g_local, g_broker;

err_t discard_output(netif *, pbuf *, const ip4_addr_t *) {
    return ERR_OK;
}

err_t link_init(netif *n) {
    return kit::ip_link_init(n, 'm', 'f', discard_output);
}

netif *broker_link() {
    static bool added = false;
    fuzz::test_netif(); // the stack
    if (!added) {
        added = true;
        IP4_ADDR(&g_local, 198, 18, 2, 1);
        IP4_ADDR(&g_broker, 198, 18, 2, 2);
        ip4_addr_t mask, gw;
        IP4_ADDR(&mask, 255, 255, 255, 0);
        IP4_ADDR(&gw, 0, 0, 0, 0);
        netif_add(&g_netif, &g_local, &mask, &gw, nullptr, link_init, netif_input);
        netif_set_up(&g_netif);
    }
    return &g_netif;
}

struct Broker {
    tcp_pcb *pcb = nullptr;
    std::uint32_t seq = 0x5000;

    void segment(std::uint8_t flags, const kit::Bytes &data) {
        kit::TcpSpec s;
        s.sport = kBrokerPort;
        s.dport = pcb->lport;
        s.seq = seq;
        s.ack = pcb->snd_nxt;
        s.flags = flags;
        s.data = data;
        if (flags & TCP_SYN) s.options = {2, 4, 0x05, 0xB4};
        kit::Datagram d;
        d.src = g_broker;
        d.dest = g_local;
        d.proto = IP_PROTO_TCP;
        d.payload = kit::tcp_segment(g_broker, g_local, s);
        const kit::Bytes b = kit::build(d);
        ip4_input(kit::to_pbuf(b, PBUF_LAYER_RAW), &g_netif);
        seq += static_cast<std::uint32_t>(data.size()) + ((flags & TCP_SYN) ? 1 : 0);
    }
};

void ignore_status(mqtt_client_t *, void *, mqtt_connection_status_t) {}
void ignore_publish(void *, const char *topic, std::uint32_t) {
    // The topic must be a terminated string inside the client's buffer.
    volatile std::size_t n = std::strlen(topic);
    (void)n;
}
void ignore_data(void *, const std::uint8_t *data, std::uint16_t len, std::uint8_t) {
    volatile std::uint8_t sum = 0;
    for (std::uint16_t i = 0; i < len; i++)
        sum = static_cast<std::uint8_t>(sum + data[i]);
}
void ignore_done(void *, err_t) {}

void one_second(int &seconds) {
    tcp_slowtmr();
    tcp_slowtmr();
    if (++seconds % 5 == 0) {
        sim_now_ms += 5000;
        sys_check_timeouts();
    }
}

void remove_all() {
    while (tcp_listen_pcbs.pcbs != nullptr)
        tcp_close(tcp_listen_pcbs.pcbs);
    for (tcp_pcb **list : {&tcp_bound_pcbs, &tcp_active_pcbs, &tcp_tw_pcbs})
        while (*list != nullptr)
            tcp_abandon(*list, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    broker_link();
    if (size == 0) return 0;
    const std::uint8_t setup = data[0];
    mqtt_client_t *client = mqtt_client_alloc();
    if (client == nullptr) return 0;
    mqtt_set_inpub_callback(client, ignore_publish, ignore_data, nullptr);
    mqtt_connect_client_info_t info{};
    info.client_id = "fuzz";
    info.keep_alive = (setup & 0x20) ? 1 : 0;
    ip_addr_t server;
    ip_addr_copy_from_ip4(server, g_broker);
    Broker b;
    if (mqtt_client_connect(client, &server, kBrokerPort, ignore_status, nullptr, &info) ==
        ERR_OK) {
        b.pcb = client->conn;
        b.segment(TCP_SYN | TCP_ACK, {});
        if ((setup & 1) && client->conn != nullptr)
            b.segment(TCP_ACK | TCP_PSH, {0x20, 0x02, 0x00, 0x00});
        for (int i = 0; i < ((setup >> 1) & 3); i++)
            mqtt_subscribe(client, "a/#", 1, ignore_done, nullptr);
        for (int i = 0; i < ((setup >> 3) & 3); i++)
            mqtt_publish(client, "a/b", "x", 1, 1, 0, ignore_done, nullptr);
        int seconds = 0;
        std::size_t at = 1;
        while (at < size && client->conn != nullptr) {
            const std::size_t len = data[at++];
            if (len == 0) {
                one_second(seconds);
                continue;
            }
            const std::size_t n = std::min(len, size - at);
            b.segment(TCP_ACK | TCP_PSH, kit::Bytes(data + at, data + at + n));
            at += n;
        }
    }
    mqtt_client_release(client);
    remove_all();
    fuzz::settle_and_check_leaks();
    return 0;
}
