// "mqtt" commands of oryn-demo: one MQTT client over the library's layered
// TCP. What the broker answers is printed as it happens:
//   mqtt will TOPIC MESSAGE          will of the next connect
//   mqtt connect ADDRESS PORT ID KEEPALIVE [USER [PASSWORD]]
//   mqtt sub TOPIC QOS | mqtt unsub TOPIC
//   mqtt pub TOPIC QOS TEXT          (TEXT may be empty)
//   mqtt pubpat TOPIC QOS N          N bytes 0, 1, 2, ... (mod 256)
//   mqtt flood TOPIC QOS COUNT SIZE  COUNT publishes of SIZE bytes, back to back
//   mqtt disconnect                  closes without DISCONNECT: the will goes
// Received messages print their topic, length and FNV-1a 64 hash.
#include "mqtt_commands.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oryn/err.h"
#include "oryn/ip_addr.h"
#include "oryn/mqtt.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"

namespace demo {
namespace {

// Turns one "mqtt" line into calls on a single client, g_client, which the first connect
// allocates. mqtt_command splits the line into words and picks the action; the client is called
// under the core lock and most actions print whether the request was accepted. The outcome comes
// later through callbacks: on_status for the connection, on_done for a request, and on_publish
// followed by on_data for a message, gathered in g_in until its last piece. A flood instead feeds
// itself, each completion starting further publishes.
struct Incoming {
    std::string topic;
    std::uint32_t length = 0;
    std::uint32_t got = 0;
    std::uint64_t hash = 0xcbf29ce484222325ULL;
};

// Null until the first connect. It stays allocated after a disconnect, and a later connect uses it
// again.
mqtt_client_t *g_client = nullptr; // core lock
Incoming g_in;                     // core thread
// Connect passes pointers into these strings, so they outlive the call. The will stays set for
// later connects until another replaces it.
std::string g_will_topic, g_will_msg, g_user, g_pass, g_id;

void on_status(mqtt_client_t *, void *, mqtt_connection_status_t status) {
    std::printf("oryn-demo: mqtt: status %d\n", static_cast<int>(status));
    std::fflush(stdout);
}

// The argument is the name of the request, given when it was made.
void on_done(void *arg, err_t err) {
    std::printf("oryn-demo: mqtt: %s done: %s\n", static_cast<const char *>(arg), oryn_strerr(err));
    std::fflush(stdout);
}

void on_publish(void *, const char *topic, std::uint32_t tot_len) {
    // A fresh value restarts the count and the hash; without it they would run on from the
    // previous message.
    g_in = Incoming{};
    g_in.topic = topic;
    g_in.length = tot_len;
}

void on_data(void *, const std::uint8_t *data, std::uint16_t len, std::uint8_t flags) {
    for (std::uint16_t i = 0; i < len; i++) {
        // FNV-1a takes the XOR before the multiplication, and the product wraps at 64 bits by
        // design. The hash runs on across calls, so it does not depend on how the message was cut
        // into pieces.
        g_in.hash ^= data[i];
        g_in.hash *= 0x100000001b3ULL;
    }
    g_in.got += len;
    if (flags & MQTT_DATA_LAST) {
        // Prints the announced length beside the bytes counted, so that a difference between them
        // shows.
        std::printf("oryn-demo: mqtt: message %s %" PRIu32 " %" PRIu32 " %016" PRIx64 "\n",
                    g_in.topic.c_str(), g_in.length, g_in.got, g_in.hash);
        std::fflush(stdout);
    }
}

// A flood keeps the client's request slots and ring full: every
// completion sends the next publish (core thread, core lock).
struct Flood {
    std::string topic;
    std::uint8_t qos = 0;
    std::vector<std::uint8_t> body;
    // Publishes the client has not accepted yet; to_finish counts those not completed, so the
    // difference is in flight. Of 10 with 4 accepted, to_send is 6 and to_finish 10; one
    // completion makes that 9 and lets the next go.
    std::uint32_t to_send = 0;
    std::uint32_t to_finish = 0;
    std::uint32_t failed = 0;
    std::uint32_t start_ms = 0;
};
Flood g_flood;

void flood_done(void *, err_t err);

// Sends until the client refuses one, which is the normal sign that it is full. A refused publish
// stays in to_send and is tried again from flood_done.
void flood_pump() {
    while (g_flood.to_send > 0 && mqtt_publish(g_client, g_flood.topic.c_str(), g_flood.body.data(),
                                               static_cast<std::uint16_t>(g_flood.body.size()),
                                               g_flood.qos, 0, flood_done, nullptr) == ERR_OK)
        g_flood.to_send--;
}

void flood_done(void *, err_t err) {
    // A failed publish still counts as finished, or the flood would never reach its end.
    if (err != ERR_OK) g_flood.failed++;
    if (--g_flood.to_finish == 0) {
        // The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFFF0 to
        // 0x10 is 32 ms.
        std::printf("oryn-demo: mqtt: flood done: %u failed, %u ms\n", g_flood.failed,
                    static_cast<unsigned>(sys_now() - g_flood.start_ms));
        std::fflush(stdout);
        return;
    }
    flood_pump();
}

std::vector<std::string> words(const char *line) {
    std::vector<std::string> w;
    std::string cur;
    for (const char *p = line;; p++) {
        // The terminating zero closes a word just as a space does, so the last word is kept. Empty
        // words are dropped, which makes several spaces count as one.
        if (*p == ' ' || *p == '\0') {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return w;
}

// Shows only whether the request was taken; its completion is printed by a callback.
void report(const char *what, err_t err) {
    std::printf("oryn-demo: mqtt: %s: %s\n", what, oryn_strerr(err));
}

void connect(const std::vector<std::string> &w) {
    ip_addr_t server;
    // Six words are the command itself with its four required arguments. The address must be
    // numeric, as no name is looked up.
    if (w.size() < 6 || ipaddr_aton(w[2].c_str(), &server) == 0) {
        std::printf(
            "oryn-demo: mqtt: usage: mqtt connect ADDRESS PORT ID KEEPALIVE [USER [PASSWORD]]\n");
        return;
    }
    g_id = w[4];
    // Left out, the user and password become empty, so those of an earlier connect are not sent
    // again.
    g_user = w.size() > 6 ? w[6] : "";
    g_pass = w.size() > 7 ? w[7] : "";
    mqtt_connect_client_info_t info{};
    info.client_id = g_id.c_str();
    info.keep_alive = static_cast<std::uint16_t>(std::atoi(w[5].c_str()));
    info.client_user = g_user.empty() ? nullptr : g_user.c_str();
    info.client_pass = g_pass.empty() ? nullptr : g_pass.c_str();
    if (!g_will_topic.empty()) {
        info.will_topic = g_will_topic.c_str();
        info.will_msg = g_will_msg.c_str();
    }
    LOCK_TCPIP_CORE();
    if (g_client == nullptr) g_client = mqtt_client_alloc();
    // Stands when the client could not be allocated; otherwise the result of the connect replaces
    // it.
    err_t err = ERR_NOMEM;
    if (g_client != nullptr) {
        // Registered before connecting, so that a message arriving right after the connection is
        // up finds its receivers.
        mqtt_set_inpub_callback(g_client, on_publish, on_data, nullptr);
        err = mqtt_client_connect(g_client, &server,
                                  static_cast<std::uint16_t>(std::atoi(w[3].c_str())), on_status,
                                  nullptr, &info);
    }
    UNLOCK_TCPIP_CORE();
    report("connect", err);
}

void publish(const std::vector<std::string> &w, bool pattern) {
    if (w.size() < 4 || (pattern && w.size() < 5)) {
        std::printf("oryn-demo: mqtt: usage: mqtt pub TOPIC QOS TEXT | mqtt pubpat TOPIC QOS N\n");
        return;
    }
    std::vector<std::uint8_t> body;
    if (pattern) {
        body.resize(static_cast<std::size_t>(std::atol(w[4].c_str())));
        // The pattern repeats every 256 bytes: with N = 300, byte 255 is 255, byte 256 is 0 and
        // the last one, byte 299, is 43.
        for (std::size_t i = 0; i < body.size(); i++)
            body[i] = static_cast<std::uint8_t>(i);
    } else if (w.size() > 4) {
        // Puts the text together again with single spaces, so a run of spaces in the input arrives
        // as one.
        std::string text = w[4];
        for (std::size_t i = 5; i < w.size(); i++)
            text += " " + w[i];
        body.assign(text.begin(), text.end());
    }
    // Static because on_done prints it after this function may have returned.
    static const char kWhat[] = "publish";
    LOCK_TCPIP_CORE();
    const err_t err = g_client == nullptr
                          ? static_cast<err_t>(ERR_NOTCONN)
                          : mqtt_publish(g_client, w[2].c_str(), body.data(),
                                         static_cast<std::uint16_t>(body.size()),
                                         static_cast<std::uint8_t>(std::atoi(w[3].c_str())), 0,
                                         on_done, const_cast<char *>(kWhat));
    UNLOCK_TCPIP_CORE();
    report("pub", err);
}

void sub_unsub(const std::vector<std::string> &w, bool sub) {
    // Unsubscribing takes no QoS, so it needs one word less.
    if (w.size() < (sub ? 4U : 3U)) {
        std::printf("oryn-demo: mqtt: usage: mqtt sub TOPIC QOS | mqtt unsub TOPIC\n");
        return;
    }
    static const char kSub[] = "subscribe", kUnsub[] = "unsubscribe";
    const auto qos = static_cast<std::uint8_t>(sub ? std::atoi(w[3].c_str()) : 0);
    // A negative QoS is caught too: -1 became 255 in the conversion above.
    if (qos > 2) {
        std::printf("oryn-demo: mqtt: QoS 0, 1 or 2\n");
        return;
    }
    LOCK_TCPIP_CORE();
    const err_t err = g_client == nullptr
                          ? static_cast<err_t>(ERR_NOTCONN)
                          : mqtt_sub_unsub(g_client, w[2].c_str(), qos, on_done,
                                           const_cast<char *>(sub ? kSub : kUnsub), sub ? 1 : 0);
    UNLOCK_TCPIP_CORE();
    report(sub ? "sub" : "unsub", err);
}

} // namespace

bool mqtt_command(const char *line) {
    const std::vector<std::string> w = words(line);
    // False leaves the line to the caller, which reports it as unknown. Any line starting with the
    // word "mqtt" is taken, even when its arguments are wrong.
    if (w.empty() || w[0] != "mqtt") return false;
    const std::string cmd = w.size() > 1 ? w[1] : "";
    // Only stores the will; nothing is sent until the next connect. The message is a single word.
    if (cmd == "will" && w.size() >= 4) {
        g_will_topic = w[2];
        g_will_msg = w[3];
    } else if (cmd == "connect") {
        connect(w);
    } else if (cmd == "pub" || cmd == "pubpat") {
        publish(w, cmd == "pubpat");
    } else if (cmd == "sub" || cmd == "unsub") {
        sub_unsub(w, cmd == "sub");
    } else if (cmd == "flood" && w.size() >= 6) {
        // Held over the whole set-up, because completions on the core thread use the same g_flood.
        LOCK_TCPIP_CORE();
        g_flood.topic = w[2];
        // Keeps the lowest bit, so a flood runs at QoS 0 or 1; a 2 becomes 0.
        g_flood.qos = static_cast<std::uint8_t>(std::atoi(w[3].c_str()) & 1);
        g_flood.to_send = g_flood.to_finish = static_cast<std::uint32_t>(std::atol(w[4].c_str()));
        // The size is taken modulo 200, so bodies have 0 to 199 bytes: 250 gives 50, and 200 gives
        // an empty one.
        g_flood.body.assign(static_cast<std::size_t>(std::atol(w[5].c_str())) % 200, 'f');
        g_flood.failed = 0;
        g_flood.start_ms = sys_now();
        if (g_client != nullptr && g_flood.to_send > 0) flood_pump();
        UNLOCK_TCPIP_CORE();
    } else if (cmd == "disconnect") {
        LOCK_TCPIP_CORE();
        if (g_client != nullptr) mqtt_disconnect(g_client);
        UNLOCK_TCPIP_CORE();
        std::printf("oryn-demo: mqtt: disconnected\n");
    } else {
        std::printf("oryn-demo: mqtt: commands: will, connect, sub, unsub, pub, pubpat, flood, "
                    "disconnect\n");
    }
    std::fflush(stdout);
    return true;
}

} // namespace demo
