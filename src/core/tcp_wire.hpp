// Wire form of the TCP header (RFC 9293 3.1): offsets, the checked view,
// the option reader and the writers used when emitting headers. Read the
// view first; the option reader takes the option bytes as one contiguous
// span (input copies an option area split across two pbufs into a local
// buffer of at most 40 bytes before reading it).
#pragma once

#include <cstddef>
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/wire.hpp"

namespace oryn::tcpw {

inline constexpr std::size_t kSrcPort = 0;
inline constexpr std::size_t kDestPort = 2;
inline constexpr std::size_t kSeqno = 4;
inline constexpr std::size_t kAckno = 8;
inline constexpr std::size_t kHdrLenByte = 12; // upper nibble: header length in words
inline constexpr std::size_t kFlags = 13;
inline constexpr std::size_t kWindow = 14;
inline constexpr std::size_t kChksum = 16;
inline constexpr std::size_t kUrgent = 18;
inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::size_t kMaxHeaderLen = 60;
inline constexpr std::size_t kMaxOptionLen = kMaxHeaderLen - kHeaderLen;
static_assert(kUrgent + 2 == kHeaderLen);

// Option kinds (RFC 9293 3.2, RFC 7323, RFC 2018).
inline constexpr std::uint8_t kOptEnd = 0;
inline constexpr std::uint8_t kOptNop = 1;
inline constexpr std::uint8_t kOptMss = 2;
inline constexpr std::uint8_t kOptWscale = 3;
inline constexpr std::uint8_t kOptSackPerm = 4;
inline constexpr std::uint8_t kOptSack = 5;
inline constexpr std::uint8_t kOptMssLen = 4;
inline constexpr std::uint8_t kOptWscaleLen = 3;
inline constexpr std::uint8_t kOptSackPermLen = 2;
// Lengths as this stack lays its options out: whole 32-bit words.
inline constexpr std::size_t kMssWord = 4;
inline constexpr std::size_t kWscaleWord = 4;
inline constexpr std::size_t kSackPermWord = 4;
inline constexpr std::size_t kSackBlockLen = 8;
inline constexpr std::size_t sack_option_len(std::size_t blocks) {
    return blocks == 0 ? 0 : 4 + kSackBlockLen * blocks; // 1, 1, 5, 2 + 8n, pairs
}

// Header-length byte for a header of `bytes` (a multiple of 4, 20..60).
constexpr std::uint8_t hdrlen_byte(std::size_t bytes) {
    return static_cast<std::uint8_t>((bytes / 4) << 4);
}

// View of a TCP header whose fixed part and options lie in `bytes`. from()
// checks that the fixed part arrived and that the header length field is
// at least 20 and within what arrived; after that no accessor can read out
// of bounds.
class TcpView {
  public:
    static Parsed<TcpView> from(std::uint8_t *bytes, std::size_t len) {
        if (bytes == nullptr || len < kHeaderLen) return std::nullopt;
        const std::size_t hlen = header_len_of(bytes);
        if (hlen < kHeaderLen || hlen > len) return std::nullopt;
        return TcpView(bytes);
    }
    // The fixed 20 bytes only, for a header whose options lie elsewhere
    // (split across pbufs) or that is being written.
    static Parsed<TcpView> fixed(std::uint8_t *bytes, std::size_t len) {
        if (bytes == nullptr || len < kHeaderLen) return std::nullopt;
        return TcpView(bytes);
    }

    // Header length in bytes as the field says (4 x the upper nibble).
    static std::size_t header_len_of(const std::uint8_t *bytes) {
        return static_cast<std::size_t>(bytes[kHdrLenByte] >> 4) * 4;
    }

    std::uint16_t src_port() const { return load_be<std::uint16_t>(b_, kSrcPort); }
    std::uint16_t dest_port() const { return load_be<std::uint16_t>(b_, kDestPort); }
    std::uint32_t seqno() const { return load_be<std::uint32_t>(b_, kSeqno); }
    std::uint32_t ackno() const { return load_be<std::uint32_t>(b_, kAckno); }
    std::size_t header_len() const { return header_len_of(b_); }
    std::uint8_t flags() const { return b_[kFlags]; }
    std::uint16_t window() const { return load_be<std::uint16_t>(b_, kWindow); }
    std::uint16_t chksum_raw() const { return load_raw<std::uint16_t>(b_, kChksum); }
    std::uint16_t urgent() const { return load_be<std::uint16_t>(b_, kUrgent); }
    // Only for a view made by from(): the option bytes behind the fixed part.
    std::span<const std::uint8_t> options() const {
        return {b_ + kHeaderLen, header_len() - kHeaderLen};
    }

    void set_src_port(std::uint16_t v) { store_be<std::uint16_t>(b_, kSrcPort, v); }
    void set_dest_port(std::uint16_t v) { store_be<std::uint16_t>(b_, kDestPort, v); }
    void set_seqno(std::uint32_t v) { store_be<std::uint32_t>(b_, kSeqno, v); }
    void set_ackno(std::uint32_t v) { store_be<std::uint32_t>(b_, kAckno, v); }
    void set_hdrlen_flags(std::size_t hlen, std::uint8_t flags) {
        b_[kHdrLenByte] = hdrlen_byte(hlen);
        b_[kFlags] = flags;
    }
    void set_flags(std::uint8_t v) { b_[kFlags] = v; }
    void set_window(std::uint16_t v) { store_be<std::uint16_t>(b_, kWindow, v); }
    void set_chksum_raw(std::uint16_t v) { store_raw<std::uint16_t>(b_, kChksum, v); }
    void set_urgent(std::uint16_t v) { store_be<std::uint16_t>(b_, kUrgent, v); }

    std::uint8_t *bytes() const { return b_; }

  private:
    friend class Parsed<TcpView>;
    TcpView() = default;
    bool engaged() const { return b_ != nullptr; }
    explicit TcpView(std::uint8_t *b) : b_(b) {}
    std::uint8_t *b_ = nullptr;
};

// ---- reading options ------------------------------------------------------------
inline constexpr std::uint8_t kOptTimestamps = 8; // RFC 7323 3
inline constexpr std::uint8_t kOptTimestampsLen = 10;
inline constexpr std::size_t kTimestampsWord = 12; // 1, 1, 8, 10, TSval, TSecr

struct TimestampPair {
    std::uint32_t val; // TSval: the sender's clock when the segment left
    std::uint32_t ecr; // TSecr: the TSval it echoes
};

// One SACK block as received: the edges of a range the peer holds.
struct SackEdges {
    std::uint32_t left;
    std::uint32_t right;
};
// 40 option bytes hold at most 4 blocks (2 + 8 x 4 = 34).
inline constexpr std::size_t kMaxSackBlocks = 4;

// What a header's options said. Absent options stay empty; values are as
// received (the caller applies limits such as the largest shift of 14, and
// checks SACK blocks against its send sequence space).
struct TcpOptions {
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> wscale;
    bool sack_perm = false;
    std::optional<TimestampPair> ts;
    // The first SACK option (RFC 2018 3); one whose length is not 2 + 8n
    // with n >= 1 is ignored.
    std::array<SackEdges, kMaxSackBlocks> sack{};
    std::uint8_t sack_count = 0;
    // A wrong length byte or an option running past the area stopped the
    // walk; what was read before it stays valid.
    bool bad_length = false;
};

// Walks an option area (RFC 9293 3.2: kinds 0 and 1 are single bytes,
// every other kind carries a length byte covering kind and length).
inline TcpOptions read_options(std::span<const std::uint8_t> area) {
    TcpOptions out;
    ByteReader r(area.data(), area.size());
    while (!r.empty()) {
        const std::uint8_t kind = *r.take_u8();
        if (kind == kOptEnd) break;
        if (kind == kOptNop) continue;
        const auto len = r.take_u8();
        if (!len || *len < 2) {
            out.bad_length = true;
            break;
        }
        const auto body = r.take(*len - 2U);
        if (!body) {
            out.bad_length = true;
            break;
        }
        const bool fixed_len_ok = (kind == kOptMss && *len == kOptMssLen) ||
                                  (kind == kOptWscale && *len == kOptWscaleLen) ||
                                  (kind == kOptSackPerm && *len == kOptSackPermLen) ||
                                  (kind == kOptTimestamps && *len == kOptTimestampsLen);
        if ((kind == kOptMss || kind == kOptWscale || kind == kOptSackPerm ||
             kind == kOptTimestamps) &&
            !fixed_len_ok) {
            out.bad_length = true;
            break;
        }
        if (kind == kOptMss) out.mss = load_be<std::uint16_t>(body->data(), 0);
        if (kind == kOptWscale) out.wscale = (*body)[0];
        if (kind == kOptSackPerm) out.sack_perm = true;
        if (kind == kOptTimestamps)
            out.ts = TimestampPair{load_be<std::uint32_t>(body->data(), 0),
                                   load_be<std::uint32_t>(body->data(), 4)};
        if (kind == kOptSack && out.sack_count == 0 && !body->empty() &&
            body->size() % kSackBlockLen == 0) {
            const std::size_t n = std::min(body->size() / kSackBlockLen, kMaxSackBlocks);
            for (std::size_t i = 0; i < n; i++) {
                out.sack[i] = {load_be<std::uint32_t>(body->data(), i * kSackBlockLen),
                               load_be<std::uint32_t>(body->data(), i * kSackBlockLen + 4)};
            }
            out.sack_count = static_cast<std::uint8_t>(n);
        }
    }
    return out;
}

// The timestamps of an option area: the layout every sender uses when
// they are the only option (1, 1, 8, 10, RFC 7323 appendix A) is read in
// place, anything else by the option walk.
inline bool timestamps_only(std::span<const std::uint8_t> area) {
    return area.size() == kTimestampsWord && area[0] == kOptNop && area[1] == kOptNop &&
           area[2] == kOptTimestamps && area[3] == kOptTimestampsLen;
}
inline std::optional<TimestampPair> read_timestamps(std::span<const std::uint8_t> area) {
    if (timestamps_only(area)) {
        return TimestampPair{load_be<std::uint32_t>(area.data(), 4),
                             load_be<std::uint32_t>(area.data(), 8)};
    }
    return read_options(area).ts;
}

// ---- writing headers ------------------------------------------------------------
struct TcpHeaderFields {
    std::uint16_t src_port;
    std::uint16_t dest_port;
    std::uint32_t seqno;
    std::uint32_t ackno;
    std::size_t header_len; // 20 + option bytes
    std::uint8_t flags;
    std::uint16_t window;
};

// Writes the fixed 20 bytes (checksum and urgent pointer 0) at `at`, which
// has room for them.
inline TcpView emit_header(std::uint8_t *at, const TcpHeaderFields &f) {
    TcpView v = *TcpView::fixed(at, kHeaderLen);
    v.set_src_port(f.src_port);
    v.set_dest_port(f.dest_port);
    v.set_seqno(f.seqno);
    v.set_ackno(f.ackno);
    v.set_hdrlen_flags(f.header_len, f.flags);
    v.set_window(f.window);
    v.set_chksum_raw(0);
    v.set_urgent(0);
    return v;
}

// ---- the options we send ----------------------------------------------------------
// The options of one segment we send, as one value: which options it
// carries and their values. length() is what they take; write() lays them
// out in whole 32-bit words (MSS as 2, 4, value; window scale as 1, 3, 3,
// shift; SACK-permitted as 1, 1, 4, 2; timestamps as 1, 1, 8, 10, TSval,
// TSecr; SACK as 1, 1, 5, 2 + 8n, pairs), in that order. Everything fits the
// 40-byte option budget: add_sack takes only the blocks the others leave
// room for (RFC 2018 3).
struct SentOptions {
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> wscale;
    bool sack_perm = false;
    std::optional<TimestampPair> ts;
    std::array<SackEdges, kMaxSackBlocks> sack{};
    std::uint8_t sack_count = 0;

    constexpr std::size_t length_without_sack() const {
        return (mss ? kMssWord : 0) + (wscale ? kWscaleWord : 0) + (sack_perm ? kSackPermWord : 0) +
               (ts ? kTimestampsWord : 0);
    }
    constexpr std::size_t length() const {
        return length_without_sack() + sack_option_len(sack_count);
    }

    // Takes SACK blocks, newest first, as many as fit (`left` = `right`
    // ends the list); the count taken.
    template <typename Range> std::size_t add_sack(const Range *blocks, std::size_t n) {
        const std::size_t room = kMaxOptionLen - length_without_sack();
        sack_count = 0;
        for (std::size_t i = 0; i < n && i < kMaxSackBlocks; i++) {
            if (blocks[i].left == blocks[i].right || sack_option_len(i + 1) > room) break;
            sack[i] = {blocks[i].left, blocks[i].right};
            sack_count = static_cast<std::uint8_t>(i + 1);
        }
        return sack_count;
    }

    // Writes length() bytes at `at`; the position behind them.
    std::uint8_t *write(std::uint8_t *at) const {
        if (mss) {
            at[0] = kOptMss;
            at[1] = kOptMssLen;
            store_be<std::uint16_t>(at, 2, *mss);
            at += kMssWord;
        }
        if (wscale) {
            at[0] = kOptNop;
            at[1] = kOptWscale;
            at[2] = kOptWscaleLen;
            at[3] = *wscale;
            at += kWscaleWord;
        }
        if (sack_perm) {
            at[0] = kOptNop;
            at[1] = kOptNop;
            at[2] = kOptSackPerm;
            at[3] = kOptSackPermLen;
            at += kSackPermWord;
        }
        if (ts) {
            at[0] = kOptNop;
            at[1] = kOptNop;
            at[2] = kOptTimestamps;
            at[3] = kOptTimestampsLen;
            store_be<std::uint32_t>(at, 4, ts->val);
            store_be<std::uint32_t>(at, 8, ts->ecr);
            at += kTimestampsWord;
        }
        if (sack_count > 0) {
            at[0] = kOptNop;
            at[1] = kOptNop;
            at[2] = kOptSack;
            at[3] = static_cast<std::uint8_t>(2 + kSackBlockLen * sack_count);
            at += 4;
            for (std::size_t i = 0; i < sack_count; i++, at += kSackBlockLen) {
                store_be<std::uint32_t>(at, 0, sack[i].left);
                store_be<std::uint32_t>(at, 4, sack[i].right);
            }
        }
        return at;
    }
};
static_assert(SentOptions{{1}, {1}, true, {{0, 0}}, {}, 0}.length() == 24);
static_assert(sack_option_len(kMaxSackBlocks) <= kMaxOptionLen);

} // namespace oryn::tcpw
