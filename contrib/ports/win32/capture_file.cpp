// The capture file of the stack's own traffic: a pcap file header, then per
// frame a record header (seconds, microseconds, stored and original length)
// and the frame's bytes, all in the host's byte order, which the magic
// number tells the reader. Each record is flushed at once, so the file can
// be followed while the stack runs and is whole up to the last frame if the
// program ends without a stop.
#include "capture_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "oryn/oryn_cfg.h"

namespace oryn::port {
namespace {

constexpr uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;
constexpr uint32_t kSnapLen = 65535;
constexpr uint32_t kLinkTypeEthernet = 1;

struct FileHeader {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
static_assert(sizeof(FileHeader) == 24);

struct RecordHeader {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len;
    uint32_t orig_len;
};
static_assert(sizeof(RecordHeader) == 16);

std::mutex file_lock;
std::FILE *file = nullptr;

} // namespace

bool capture_file_open_configured() {
    if (oryn_cfg.dump_file[0] == '\0') return true;
    std::lock_guard<std::mutex> guard(file_lock);
    if (file != nullptr) return true;
    std::FILE *f = std::fopen(oryn_cfg.dump_file, "wb");
    if (f == nullptr) {
        std::printf("ERROR creating the capture file \"%s\": %s\n", oryn_cfg.dump_file,
                    std::strerror(errno));
        std::fflush(stdout);
        return false;
    }
    const FileHeader header = {kMagicMicroseconds, kVersionMajor,    kVersionMinor, 0, 0,
                               kSnapLen,           kLinkTypeEthernet};
    if (std::fwrite(&header, sizeof header, 1, f) != 1 || std::fflush(f) != 0) {
        std::printf("ERROR writing the capture file \"%s\": %s\n", oryn_cfg.dump_file,
                    std::strerror(errno));
        std::fflush(stdout);
        std::fclose(f);
        return false;
    }
    file = f;
    return true;
}

void capture_file_write(const uint8_t *frame, size_t len) {
    std::lock_guard<std::mutex> guard(file_lock);
    if (file == nullptr) return;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    const uint32_t stored = len > kSnapLen ? kSnapLen : static_cast<uint32_t>(len);
    const RecordHeader record = {static_cast<uint32_t>(us / 1000000),
                                 static_cast<uint32_t>(us % 1000000), stored,
                                 static_cast<uint32_t>(len)};
    std::fwrite(&record, sizeof record, 1, file);
    std::fwrite(frame, 1, stored, file);
    std::fflush(file);
}

void capture_file_close() {
    std::lock_guard<std::mutex> guard(file_lock);
    if (file == nullptr) return;
    std::fclose(file);
    file = nullptr;
}

} // namespace oryn::port
