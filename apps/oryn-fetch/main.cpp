// oryn-fetch: fetches http://HOST:PORT/PATH over Oryn's socket API (the
// stack on the host interface that oryn.cfg names; HOST is an address or a
// name for the resolver, ip4.nameserver in oryn.cfg) and prints the body's
// length and SHA-256 digest: "oryn-fetch: N bytes sha256 HEX". Exit status 0
// for a 200 response, 1 otherwise.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_stack.hpp"
#include "oryn/netdb.h"
#include "oryn/sockets.h"

namespace {

// FIPS 180-4 SHA-256.
class Sha256 {
  public:
    // Gathers bytes into a 64-byte block and compresses it the moment it is full, so callers may
    // split the message anywhere and fill_ is between 0 and 63 on return.
    void update(const uint8_t *data, size_t len) {
        for (size_t i = 0; i < len; i++) {
            block_[fill_++] = data[i];
            if (fill_ == 64) {
                compress();
                fill_ = 0;
            }
        }
        bits_ += uint64_t{len} * 8;
    }
    // Pads the message through update() and returns 64 lower-case hex digits. The padding becomes
    // part of the hash state, so call this once, after the last update().
    std::string hex() {
        // Taken before the padding, because update() adds the padding bytes to bits_ as well.
        const uint64_t bits = bits_;
        const uint8_t one = 0x80, zero = 0;
        update(&one, 1);
        // Zeros run until 8 bytes are left in the block for the length. A 3-byte message has fill_
        // 4 after the 0x80 and gets 52 zeros; if fill_ is 61 instead, three zeros finish that
        // block and 56 more go into the next.
        while (fill_ != 56)
            update(&zero, 1);
        // The length goes in most significant byte first; its eighth byte fills the block, so
        // update() compresses the last block here.
        for (int i = 7; i >= 0; i--) {
            const auto b = static_cast<uint8_t>(bits >> (i * 8));
            update(&b, 1);
        }
        std::string out;
        char h[9];
        for (uint32_t v : h_) {
            std::snprintf(h, sizeof h, "%08x", v);
            out += h;
        }
        return out;
    }

  private:
    // n must stay within 1 to 31, since a shift by 32 bits is undefined; compress() passes 2 to
    // 25.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void compress() {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        uint32_t w[64];
        // Words are read big-endian, whatever the host's byte order: "abc" followed by 0x80 gives
        // 0x61626380. Widening before the shift keeps a high byte out of the sign bit of int.
        for (int i = 0; i < 16; i++)
            w[i] = uint32_t{block_[i * 4]} << 24 | uint32_t{block_[i * 4 + 1]} << 16 |
                   uint32_t{block_[i * 4 + 2]} << 8 | block_[i * 4 + 3];
        for (int i = 16; i < 64; i++) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                 h = h_[7];
        for (int i = 0; i < 64; i++) {
            const uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // Each variable takes its neighbour's old value, so the moves must run from h up to a,
            // with t1 and t2 computed beforehand.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        const uint32_t add[8] = {a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; i++)
            h_[i] += add[i];
    }
    // Carries the result from block to block: compress() adds to these words and does not replace
    // them.
    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block_[64] = {};
    size_t fill_ = 0;
    uint64_t bits_ = 0;
};

int fetch(const char *host, const char *port, const char *path) {
    oryn_addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    oryn_addrinfo *ai = nullptr;
    const int gai = oryn_getaddrinfo(host, port, &hints, &ai);
    if (gai != 0) {
        std::fprintf(stderr, "oryn-fetch: cannot resolve %s port %s (error %d)\n", host, port, gai);
        return 1;
    }
    const int s = oryn_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    // An ARP resolution or a lost SYN is retried by the stack; give it time.
    oryn_timeval tv{10, 0};
    oryn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool connected = s >= 0 && oryn_connect(s, ai->ai_addr, ai->ai_addrlen) == 0;
    oryn_freeaddrinfo(ai);
    if (!connected) {
        std::fprintf(stderr, "oryn-fetch: connect: %s\n", std::strerror(errno));
        return 1;
    }
    // HTTP/1.0 with "Connection: close" lets the end of the connection mark the end of the body,
    // which is what the receive loop below waits for.
    const std::string request =
        std::string("GET ") + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    // A short count is treated as a failure too; the rest of the request is not sent again.
    if (oryn_send(s, request.data(), request.size(), 0) != static_cast<ptrdiff_t>(request.size())) {
        std::fprintf(stderr, "oryn-fetch: send: %s\n", std::strerror(errno));
        return 1;
    }
    std::string head;
    Sha256 digest;
    size_t body = 0;
    bool in_body = false;
    char buf[8192];
    for (;;) {
        const ptrdiff_t n = oryn_recv(s, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            std::fprintf(stderr, "oryn-fetch: recv: %s\n", std::strerror(errno));
            return 1;
        }
        size_t off = 0;
        if (!in_body) {
            // The blank line may be split between two receives, so the search runs over everything
            // collected so far.
            head.append(buf, static_cast<size_t>(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            const size_t rest = head.size() - (end + 4);
            // The terminator ends inside this buffer, so rest is smaller than n. With 30 bytes
            // held before, n = 100 and end = 60, rest is 66 and the body starts at buf + 34.
            off = static_cast<size_t>(n) - rest;
            head.resize(end);
        }
        digest.update(reinterpret_cast<const uint8_t *>(buf) + off, static_cast<size_t>(n) - off);
        body += static_cast<size_t>(n) - off;
    }
    oryn_close(s);
    const bool ok =
        head.compare(0, 12, "HTTP/1.0 200") == 0 || head.compare(0, 12, "HTTP/1.1 200") == 0;
    std::printf("oryn-fetch: %s\n", head.substr(0, head.find("\r\n")).c_str());
    std::printf("oryn-fetch: %zu bytes sha256 %s\n", body, digest.hex().c_str());
    return ok ? 0 : 1;
}

} // namespace

// Exit status 2 means that nothing was fetched: too few arguments, or a stack that did not start.
int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: oryn-fetch HOST PORT PATH\n");
        return 2;
    }
    if (!app_stack_start("oryn-fetch")) return 2;
    const int rc = fetch(argv[1], argv[2], argv[3]);
    app_stack_stop("oryn-fetch");
    std::fflush(stdout);
    return rc;
}
