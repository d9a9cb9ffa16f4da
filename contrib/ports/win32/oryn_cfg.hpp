// Internals of the port's configuration reader and console output, shared
// by oryn_cfg.cpp, oryn_debug.cpp, the per-OS console file and the capture
// driver. The public side is include/oryn/oryn_cfg.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "oryn/oryn_cfg.h"

namespace oryn::cfg {

// Value kinds of a key-table row; the codes are part of the messages.
enum class ValueKind : uint8_t {
    ATOI = 0,    // decimal, 32 bits
    ATOB = 1,    // decimal, 8 bits
    ATOW = 2,    // decimal, 16 bits
    ATOI_3 = 3,  // as ATOI (unnamed)
    ATOIP4 = 4,  // dotted IPv4 address
    ATOIP6 = 5,  // IPv6 address
    ATOX_B = 6,  // hex or decimal, 8 bits
    ATOX_W = 7,  // hex or decimal, 16 bits
    ATOX_8 = 8,  // hex or decimal, 32 bits (unnamed)
    STRDUP = 9,  // heap copy of the text
    STRCPY = 10, // copy into an ORYN_CFG_STRCPY_LEN field
    RESOLVE = 11,
    FUNC = 12,
};
constexpr int kMaxKindCode = 12;

// Handler of a FUNC row: 1 when the value was taken, 0 after an error.
using KeyHandler = int (*)(const char *key, const char *value);

// A row of a key table is the public config_key record.
using ConfigKey = ::config_key;
static_assert(static_cast<int>(ValueKind::FUNC) == FUNC &&
                  static_cast<int>(ValueKind::STRCPY) == STRCPY,
              "internal and public kind codes agree");

constexpr ConfigKey make_key(const char *k, ValueKind kind, void *d, KeyHandler h) {
    return {k, static_cast<uint8_t>(kind), d, h};
}

// Row builders: the destination's type follows from the kind.
constexpr ConfigKey int_key(const char *k, int32_t *d) {
    return make_key(k, ValueKind::ATOI, d, nullptr);
}
constexpr ConfigKey byte_key(const char *k, uint8_t *d) {
    return make_key(k, ValueKind::ATOB, d, nullptr);
}
constexpr ConfigKey word_key(const char *k, uint16_t *d) {
    return make_key(k, ValueKind::ATOW, d, nullptr);
}
constexpr ConfigKey ip4_key(const char *k, ip4_addr_t *d) {
    return make_key(k, ValueKind::ATOIP4, d, nullptr);
}
// An address row whose value must also pass `check` (which prints why not).
constexpr ConfigKey checked_ip4_key(const char *k, ip4_addr_t *d, KeyHandler check) {
    return make_key(k, ValueKind::ATOIP4, d, check);
}
constexpr ConfigKey ip6_key(const char *k, ip6_addr_t *d) {
    return make_key(k, ValueKind::ATOIP6, d, nullptr);
}
constexpr ConfigKey hex_byte_key(const char *k, uint8_t *d) {
    return make_key(k, ValueKind::ATOX_B, d, nullptr);
}
constexpr ConfigKey hex_word_key(const char *k, uint16_t *d) {
    return make_key(k, ValueKind::ATOX_W, d, nullptr);
}
constexpr ConfigKey hex_long_key(const char *k, uint32_t *d) {
    return make_key(k, ValueKind::ATOX_8, d, nullptr);
}
constexpr ConfigKey strdup_key(const char *k, char **d) {
    return make_key(k, ValueKind::STRDUP, d, nullptr);
}
constexpr ConfigKey strcpy_key(const char *k, char (*d)[ORYN_CFG_STRCPY_LEN]) {
    return make_key(k, ValueKind::STRCPY, d, nullptr);
}
constexpr ConfigKey resolve_key(const char *k, ip4_addr_t *d) {
    return make_key(k, ValueKind::RESOLVE, d, nullptr);
}
constexpr ConfigKey func_key(const char *k, KeyHandler h) {
    return make_key(k, ValueKind::FUNC, nullptr, h);
}

// Name of a kind as the messages show it ("??" for the unnamed codes).
const char *kind_name(int code);

// Reads the next key = value line into `out` (comments cut, trailing
// blanks removed), counting lines in oryn_cfg.cfg_line; false at end of
// file.
constexpr size_t kLineBufSize = 499;
struct ConfigLine {
    char key[kLineBufSize];
    char value[kLineBufSize];
};
bool parse_config_line(FILE *file, ConfigLine *out);

// Applies `value` to the first row whose key matches `key` (ASCII case
// ignored): 1 when found and accepted, else 0 (after its message).
int parse_config_table(const ConfigKey *table, size_t count, const char *key, const char *value);

// Frees the heap copies of the STRDUP keys.
void free_copied_texts();
// Counts a configuration error for oryn_cfg_file_status.
void count_config_error();

} // namespace oryn::cfg

namespace oryn::port {

// True when port messages of verbosity `level` show (debug.ports >= level
// and debug.none clear).
bool shows(int level);
// "%s(%u): " (the caller's file name and line) in bright white, then the
// message in the default colour.
void message(const char *file, unsigned line, const char *format, ...) ORYN_PRINTF_LIKE(3, 4);
// Prints the formatted text with control bytes other than a tab and the
// closing line end as \xHH: a file's bytes never reach the terminal raw.
void vprint_escaped(const char *format, va_list ap);
// A configuration error in bright red (with debug.ports >= 1); then, with
// quit_on_error, process exit with status 1.
void config_error(const char *format, ...) ORYN_PRINTF_LIKE(1, 2);

// Serialises whole messages across threads (recursive).
void debug_lock();
void debug_unlock();
// One-time console set-up: default attributes, exit handler.
void console_prepare();

} // namespace oryn::port

// Port message of verbosity `level` with the caller's file name and line.
#define ORYN_PORT_MSG(level, ...)                                                                  \
    do {                                                                                           \
        if (oryn::port::shows(level)) oryn::port::message(__FILE__, __LINE__, __VA_ARGS__);        \
    } while (0)

// Per-OS console and file access: oryn_console_posix.cpp and
// oryn_console_windows.cpp, one interface.
namespace oryn::console {

// Looks at standard output once: terminal or not, default attributes.
void open();
bool stdout_is_terminal();
int default_attributes();
// Writes the attribute (0 = default) as the console understands it.
void apply_attributes(int attribute);
// Non-blocking check for a key press on standard input.
bool key_pressed();

// Opens `path` for reading only when it is a regular file of at most
// `max_bytes`, without blocking on a FIFO or a device; otherwise NULL and
// `*problem` says why ("missing", "not a regular file", ...). `*problem` is
// NULL on success.
FILE *open_regular_file(const char *path, size_t max_bytes, const char **problem);

} // namespace oryn::console
