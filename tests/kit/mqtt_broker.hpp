// A broker played by the test, for the MQTT client over raw TCP in the
// self-check configuration: the client's SYN is answered on the recording
// interface of tcp/tcp_helpers.hpp, what the client sends is collected in
// order, and byte streams are fed to it in segments cut where the case
// says. Header-only.
#pragma once

#include <check.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "apps/mqtt/mqtt_priv.hpp"
#include "oryn/mqtt.h"
#include "tcp/tcp_helpers.hpp"

namespace mqtttest {

using tcptest::Bytes;

inline constexpr std::uint16_t kBrokerPort = 1234;

struct Broker {
    netif nif{};
    tcp_pcb *pcb = nullptr;     // the client's block
    std::uint32_t seq = 0x7000; // the broker's next sequence number
    std::uint32_t client_next = 0;
    std::size_t seen = 0; // recorder entries already looked at
    Bytes from_client;    // the client's bytes, in order, each once
    int fins = 0;

    void add() {
        tcptest::recorder().clear();
        ck_assert_ptr_nonnull(tcptest::add_recorder(&nif));
    }

    void remove() {
        tcptest::remove_all_tcp_pcbs();
        netif_remove(&nif);
        tcptest::recorder().clear();
    }

    // Takes in what the client sent since the last look.
    void collect() {
        auto &sent = tcptest::recorder().sent;
        for (; seen < sent.size(); seen++) {
            const tcptest::Sent &s = sent[seen];
            if (s.flags == 0xFF) continue;
            if (s.seqno == client_next && !s.payload.empty()) {
                from_client.insert(from_client.end(), s.payload.begin(), s.payload.end());
                client_next += static_cast<std::uint32_t>(s.payload.size());
            }
            if (s.has(TCP_FIN)) fins++;
        }
    }

    // Answers the client's SYN; the client's connected callback runs.
    void accept(mqtt_client_t *client) {
        pcb = client->conn;
        ck_assert_ptr_nonnull(pcb);
        auto &sent = tcptest::recorder().sent;
        ck_assert_msg(!sent.empty() && sent.back().has(TCP_SYN), "the client sent no SYN");
        const tcptest::Sent syn = sent.back();
        seen = sent.size();
        client_next = syn.seqno + 1;
        tcptest::Seg s;
        s.sport = kBrokerPort;
        s.dport = syn.sport;
        s.seq = seq++;
        s.ack = client_next;
        s.flags = TCP_SYN | TCP_ACK;
        s.options = tcptest::opt_mss(1460);
        tcptest::feed(&nif, s);
        collect();
    }

    // A segment of `data`, acknowledging everything the client sent.
    void segment(const Bytes &data, std::uint8_t flags = TCP_ACK | TCP_PSH) {
        tcptest::Seg s;
        s.sport = kBrokerPort;
        s.dport = pcb->lport;
        s.seq = seq;
        s.ack = pcb->snd_nxt;
        s.flags = flags;
        s.data = data;
        tcptest::feed(&nif, s);
        seq += static_cast<std::uint32_t>(data.size()) + ((flags & TCP_FIN) ? 1 : 0);
        collect();
    }

    // `stream` in segments cut at the given offsets (ascending).
    void send(const Bytes &stream, const std::vector<std::size_t> &cuts = {}) {
        std::size_t from = 0;
        for (std::size_t i = 0; i <= cuts.size(); i++) {
            const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
            if (to > from) segment(Bytes(stream.begin() + from, stream.begin() + to));
            from = to;
        }
    }

    // Every byte collected so far, forgotten here.
    Bytes take() {
        collect();
        Bytes b = from_client;
        from_client.clear();
        return b;
    }
};

// What the client reported through its callbacks.
struct Seen {
    int connects = 0;
    int last_status = -1;
    int publishes = 0;
    Bytes topic;
    std::uint32_t announced = 0;
    Bytes payload;
    int data_calls = 0;
    int last_flags = 0;
    int lasts = 0;
    int done = 0;
    err_t last_done = ERR_OK;
    std::vector<err_t> dones;
    mqtt_client_t *client = nullptr; // for callbacks that call the client
};

inline void on_connect(mqtt_client_t *, void *arg, mqtt_connection_status_t status) {
    auto *s = static_cast<Seen *>(arg);
    s->connects++;
    s->last_status = status;
}

inline void on_publish(void *arg, const char *topic, std::uint32_t tot_len) {
    auto *s = static_cast<Seen *>(arg);
    s->publishes++;
    s->topic.assign(topic, topic + std::strlen(topic));
    s->announced = tot_len;
}

inline void on_data(void *arg, const std::uint8_t *data, std::uint16_t len, std::uint8_t flags) {
    auto *s = static_cast<Seen *>(arg);
    s->data_calls++;
    if (len > 0) s->payload.insert(s->payload.end(), data, data + len);
    s->last_flags = flags;
    if (flags & MQTT_DATA_LAST) s->lasts++;
}

inline void on_done(void *arg, err_t err) {
    auto *s = static_cast<Seen *>(arg);
    s->done++;
    s->last_done = err;
    s->dones.push_back(err);
}

inline mqtt_connect_client_info_t plain_info(std::uint16_t keep_alive = 10) {
    mqtt_connect_client_info_t info{};
    info.client_id = "oryn";
    info.keep_alive = keep_alive;
    return info;
}

// Connects `client` through `b` up to the CONNACK (which `b` sends when
// `connack` is set); the CONNECT is in b.from_client afterwards.
inline void connect(Broker &b, mqtt_client_t *client, Seen *seen, bool connack = true,
                    const mqtt_connect_client_info_t &info = plain_info()) {
    ip_addr_t server = tcptest::ipaddr(tcptest::kRemote);
    ck_assert_int_eq(mqtt_client_connect(client, &server, kBrokerPort, on_connect, seen, &info),
                     ERR_OK);
    b.accept(client);
    if (connack) {
        b.send({0x20, 0x02, 0x00, 0x00});
        ck_assert_int_eq(mqtt_client_is_connected(client), 1);
    }
}

} // namespace mqtttest
