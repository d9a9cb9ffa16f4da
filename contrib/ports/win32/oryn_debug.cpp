// Back end of ORYN_DEBUGF and the port's console output: which messages
// pass (module map, kind switches), the header with time stamp, file and
// line, the colours, and the one-time console set-up with its exit handler.
// The switches themselves are read by oryn_cfg.cpp.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/guards.hpp"
#include "oryn/debug.h"
#include "oryn/platform_diag.h"
#include "oryn_cfg.hpp"

namespace {

// A process-wide object that is never destroyed, so that messages printed
// by other threads while the process exits still find it.
template <typename T> class Immortal {
  public:
    Immortal() { new (storage_) T(); }
    T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

std::recursive_mutex &debug_crit() {
    static Immortal<std::recursive_mutex> crit;
    return crit.get();
}

struct DebugState {
    std::once_flag console_once;
    std::once_flag first_message_once;
    // Set once both one-time steps have run: std::call_once costs a library
    // call per message even after it has run, too much for the packet path.
    std::atomic<bool> prepared{false};
    bool at_line_start = true; // the previous message ended its line
    bool stamp_started = false;
    std::chrono::steady_clock::time_point stamp_origin;
};
DebugState debug_state;

// Switch of messages from an application's "test" source: not a key, on.
int32_t test_switch = 1;

struct ModuleSwitch {
    const char *file; // source file name without extension
    int32_t *on;
};

constexpr auto module_map = std::to_array<ModuleSwitch>({
    {"autoip", &oryn_cfg.autoip},
    {"api_lib", &oryn_cfg.api_lib},
    {"api_msg", &oryn_cfg.api_msg},
    {"acd", &oryn_cfg.acd},
    {"dhcp", &oryn_cfg.dhcp},
    {"dhcp6", &oryn_cfg.dhcpv6},
    {"dns", &oryn_cfg.dns},
    {"netdb", &oryn_cfg.dns},
    {"etharp", &oryn_cfg.etharp},
    {"ethernet", &oryn_cfg.etharp},
    {"httpd", &oryn_cfg.httpd},
    {"httpserver-netconn", &oryn_cfg.httpd},
    {"ip4", &oryn_cfg.ip4},
    {"ip6", &oryn_cfg.ip6},
    {"nd6", &oryn_cfg.ip6},
    {"ip4_frag", &oryn_cfg.ip_reass},
    {"icmp", &oryn_cfg.icmp},
    {"icmp6", &oryn_cfg.icmp},
    {"igmp", &oryn_cfg.igmp},
    {"inet", &oryn_cfg.inet},
    {"inet_chksum", &oryn_cfg.inet},
    {"mem", &oryn_cfg.mem},
    {"memp", &oryn_cfg.memp},
    {"mdns", &oryn_cfg.mdns},
    {"mdns_out", &oryn_cfg.mdns},
    {"mdns_domain", &oryn_cfg.mdns},
    {"netif", &oryn_cfg.netif},
    {"ethernetif", &oryn_cfg.netif},
    {"pcapif", &oryn_cfg.netif},
    {"bridgeif", &oryn_cfg.bridge},
    {"bridgeif_fdb", &oryn_cfg.bridge},
    {"pbuf", &oryn_cfg.pbuf},
    {"ping", &oryn_cfg.ping},
    {"ppp", &oryn_cfg.ppp},
    {"pppos", &oryn_cfg.ppp},
    {"utils", &oryn_cfg.ppp},
    {"sio", &oryn_cfg.sio},
    {"slipif", &oryn_cfg.slipif},
    {"sockets", &oryn_cfg.sockets},
    {"snmp_core", &oryn_cfg.snmp},
    {"snmp_msg", &oryn_cfg.snmp},
    {"snmp_table", &oryn_cfg.snmp},
    {"snmp_threadsync", &oryn_cfg.snmp},
    {"snmp_mib2_icmp", &oryn_cfg.snmp_mib},
    {"snmp_mib2_ip", &oryn_cfg.snmp_mib},
    {"snmp_mib2_snmp", &oryn_cfg.snmp_mib},
    {"snmp_mib2_system", &oryn_cfg.snmp_mib},
    {"snmp_mib2_tcp", &oryn_cfg.snmp_mib},
    {"snmp_mib2_udp", &oryn_cfg.snmp_mib},
    {"sntp", &oryn_cfg.sntp},
    {"raw", &oryn_cfg.raw},
    {"tcp", &oryn_cfg.tcp},
    {"tcpip", &oryn_cfg.tcp},
    {"tcp_out", &oryn_cfg.tcp},
    {"tcp_in", &oryn_cfg.tcp},
    {"tftp_server", &oryn_cfg.tftp},
    {"timeouts", &oryn_cfg.timers},
    {"udp", &oryn_cfg.udp},
    {"test", &test_switch},
    // Sources of this stack beyond the classic file names, mapped to the
    // switch of the layer they belong to.
    {"ip", &oryn_cfg.ip4},
    {"ip4_addr", &oryn_cfg.ip4},
    {"module_hooks", &oryn_cfg.ip4},
    {"ethip6", &oryn_cfg.etharp},
    {"tcp_timers", &oryn_cfg.tcp},
});
static_assert(module_map.size() == 64, "module map entries");

struct KindSwitch {
    unsigned bit;
    int32_t *on;
    const char *label;
};

// In the order the header names the kind: the first set bit wins.
constexpr std::array<KindSwitch, 4> kind_switches = {{
    {ORYN_DBG_TRACE, &oryn_cfg.trace, " (TRACE)"},
    {ORYN_DBG_STATE, &oryn_cfg.state, " (STATE)"},
    {ORYN_DBG_FRESH, &oryn_cfg.fresh, " (FRESH)"},
    {ORYN_DBG_HALT, &oryn_cfg.halt, " (HALT)"},
}};

constexpr size_t kFileNameMax = 260;

// Items `none` .. `halt` of the record: every debug switch.
void clear_debug_switches() {
    std::memset(&oryn_cfg.show_fqfn, 0,
                offsetof(oryn_cfg_t, halt) + sizeof oryn_cfg.halt -
                    offsetof(oryn_cfg_t, show_fqfn));
    oryn_debug_switches_changed();
}

void exit_handler() {
    oryn::cfg::free_copied_texts();
    oryn_set_color(0);
    std::fflush(stdout);
}

bool kinds_enabled(unsigned flags) {
    for (const KindSwitch &k : kind_switches) {
        if ((flags & k.bit) != 0 && *k.on <= 0) return false;
    }
    return true;
}

const char *kind_label(unsigned flags) {
    for (const KindSwitch &k : kind_switches) {
        if ((flags & k.bit) != 0) return k.label;
    }
    return "";
}

bool file_exists(const char *path) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

constexpr uint8_t kNotInMap = 0xFF;
static_assert(module_map.size() < kNotInMap, "map index fits the cache's byte");

// Index in the module map of a source path's file name, or kNotInMap.
uint8_t module_index_of(const char *path) {
    char module[kFileNameMax + 1];
    oryn_strlcpy(module, oryn_basename(path), sizeof module);
    if (char *dot = std::strrchr(module, '.')) *dot = '\0';
    for (size_t i = 0; i < module_map.size(); i++) {
        if (oryn_stricmp(module, module_map[i].file) == 0) return static_cast<uint8_t>(i);
    }
    return kNotInMap;
}

// Every message of a call site passes the same path (a string literal), so
// the module-map answer is remembered by the path's address: a message whose
// switch is off is then refused without a lock or a string comparison,
// which keeps the packet path fast with diagnostics off. A slot packs the
// address and the map index into one word, so threads can share the cache
// without a lock. Open addressing with linear probing: two paths whose
// addresses fall on one slot both stay cached (a direct-mapped table let
// them evict each other on every message, at a cost that depended on where
// the linker put the strings). A racing store may overwrite another path's
// new entry; that path is then looked up again, never answered wrongly.
constexpr size_t kSwitchCacheSize = 128; // well above the number of sources
static_assert((kSwitchCacheSize & (kSwitchCacheSize - 1)) == 0);
std::array<std::atomic<uint64_t>, kSwitchCacheSize> switch_cache{};

const int32_t *switch_of_index(uint8_t index) {
    return index == kNotInMap ? nullptr : module_map[index].on;
}

// A path not in its home slot: the slots after it, then the first free one.
[[gnu::noinline]] const int32_t *probe_module_switch(const char *path, uint64_t key, size_t home) {
    for (size_t probe = 1; probe < kSwitchCacheSize; probe++) {
        std::atomic<uint64_t> &slot = switch_cache[(home + probe) & (kSwitchCacheSize - 1)];
        uint64_t v = slot.load(std::memory_order_relaxed);
        if (v != 0 && (v & ~uint64_t{0xFF}) == key) return switch_of_index(v & 0xFF);
        if (v == 0) {
            v = key | module_index_of(path);
            slot.store(v, std::memory_order_relaxed);
            return switch_of_index(v & 0xFF);
        }
    }
    return switch_of_index(module_index_of(path)); // full: not cached
}

const int32_t *cached_module_switch(const char *path) {
    const auto address = reinterpret_cast<uintptr_t>(path);
    const uint64_t key = static_cast<uint64_t>(address) << 8;
    const size_t home = (address >> 3) & (kSwitchCacheSize - 1);
    std::atomic<uint64_t> &slot = switch_cache[home];
    uint64_t v = slot.load(std::memory_order_relaxed);
    if (v != 0 && (v & ~uint64_t{0xFF}) == key) return switch_of_index(v & 0xFF);
    if (v == 0) {
        v = key | module_index_of(path);
        slot.store(v, std::memory_order_relaxed);
        return switch_of_index(v & 0xFF);
    }
    return probe_module_switch(path, key, home);
}

bool debug_module_enabled(const char *file_name, const char *path, unsigned line) {
    if (const int32_t *on = cached_module_switch(path)) return *on > 0;
    if (file_exists(path)) return true;
    oryn::ProtectGuard protect;
    oryn_set_color(oryn_cfg.color.warn);
    std::printf("%s(%u): No match for '%s' called from ORYN_DEBUGF() at %s(%u).\n",
                oryn_basename(__FILE__), static_cast<unsigned>(__LINE__), file_name, path, line);
    oryn_set_color(0);
    return true;
}

// Seconds since the first stamp, "%.03f".
void format_time_stamp(char *buf, size_t size) {
    using clock = std::chrono::steady_clock;
    if (!debug_state.stamp_started) {
        debug_state.stamp_started = true;
        constexpr double frequency =
            static_cast<double>(clock::period::den) / static_cast<double>(clock::period::num);
        ORYN_PORT_MSG(2, "CPU speed: %.3f MHz\n", frequency / 1e6);
        debug_state.stamp_origin = clock::now();
    }
    std::chrono::duration<double> elapsed = clock::now() - debug_state.stamp_origin;
    std::snprintf(buf, size, "%.03f", elapsed.count());
}

// What _oryn_debug_start refuses before the lock: a kind switch or the
// module's switch that is off.
bool refused_by_switches(unsigned flags, const char *path) {
    if (!kinds_enabled(flags)) return true;
    const int32_t *on = cached_module_switch(path);
    return on != nullptr && *on <= 0;
}

} // namespace

extern "C" {
// Open for every kind until the stack starts (sys_init) or the configuration
// is read, whichever is first: before that, the back end decides as it
// always has.
unsigned oryn_debug_gate = ORYN_DBG_ON | ORYN_DBG_KINDS;
}

extern "C" void oryn_debug_switches_changed(void) {
    // Every message needs its module's switch on (or a source outside the
    // map, which follows the others): with all of them off, none passes.
    const int32_t *first = &oryn_cfg.acd, *last = &oryn_cfg.api_msg;
    bool any_module = false;
    for (const int32_t *sw = first; sw <= last; sw++)
        any_module = any_module || *sw > 0;
    unsigned gate = 0;
    if (oryn_cfg.none == 0 && any_module) {
        gate = ORYN_DBG_ON;
        for (const KindSwitch &k : kind_switches) {
            if (*k.on > 0) gate |= k.bit;
        }
    }
    __atomic_store_n(&oryn_debug_gate, gate, __ATOMIC_RELAXED);
}

extern "C" int oryn_debug_enabled(unsigned flags, const char *path) {
    if (!ORYN_DEBUG_GATE_OPEN(flags)) return 0;
    if (path == nullptr) path = "";
    return refused_by_switches(flags, path) ? 0 : 1;
}

namespace oryn::port {

void debug_lock() {
    debug_crit().lock();
}
void debug_unlock() {
    debug_crit().unlock();
}

void console_prepare() {
    std::call_once(debug_state.console_once, [] {
        // Both locks exist before the exit handler is registered, so they
        // outlive it: the handler frees heap texts under the protection.
        debug_crit();
        { oryn::ProtectGuard protect; }
        oryn::console::open();
        std::atexit(exit_handler);
    });
}

bool shows(int level) {
    return oryn_cfg.none == 0 && oryn_cfg.ports >= level;
}

void vprint_escaped(const char *format, va_list ap) {
    // Longer than any message about one line of the file (key and value of
    // at most 498 bytes each, escaped to four bytes apiece).
    char text[4096];
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    if (n < 0) return;
    const size_t len = std::strlen(text);
    for (size_t i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool line_end = c == '\n' && i + 1 == len;
        if ((c < 0x20 && c != '\t' && !line_end) || c == 0x7F) {
            std::printf("\\x%02X", c);
        } else {
            std::putchar(c);
        }
    }
}

void message(const char *file, unsigned line, const char *format, ...) {
    debug_lock();
    oryn_set_color(ORYN_COLOR_BRIGHT | ORYN_COLOR_WHITE);
    std::printf("%s(%u): ", oryn_basename(file), line);
    oryn_set_color(0);
    va_list ap;
    va_start(ap, format);
    vprint_escaped(format, ap);
    va_end(ap);
    std::fflush(stdout);
    debug_unlock();
}

} // namespace oryn::port

extern "C" int _oryn_debug_start(unsigned flags, const char *path, unsigned line) {
    if (!debug_state.prepared.load(std::memory_order_acquire)) {
        oryn::port::console_prepare();
        // debug.none turns every switch off with the first message; `none`
        // itself stays set, so later messages stay silent as well.
        std::call_once(debug_state.first_message_once, [] {
            if (oryn_cfg.none != 0) clear_debug_switches();
        });
        debug_state.prepared.store(true, std::memory_order_release);
    }
    if (flags == 0 || oryn_cfg.none != 0) return 0;
    if (path == nullptr) path = "";
    // Refuse without the lock what the switches refuse; the switches are
    // set before the stack starts, so reading them unlocked is safe.
    if (refused_by_switches(flags, path)) return 0;

    oryn::port::debug_lock();
    char file_name[kFileNameMax + 1];
    oryn_strlcpy(file_name, oryn_basename(path), sizeof file_name);
    if (!kinds_enabled(flags) || !debug_module_enabled(file_name, path, line)) {
        oryn::port::debug_unlock();
        return 0;
    }
    if (debug_state.at_line_start) {
        if (oryn_cfg.show_time != 0) {
            char stamp[32];
            format_time_stamp(stamp, sizeof stamp);
            oryn_set_color(oryn_cfg.color.time);
            std::printf("%s ", stamp);
        }
        oryn_set_color(oryn_cfg.color.start);
        std::printf("%s(%u):%s ", oryn_cfg.show_fqfn != 0 ? path : file_name, line,
                    oryn_cfg.show_bits != 0 ? kind_label(flags) : "");
    }
    oryn_set_color(oryn_cfg.color.args);
    return 1; // still holding the lock until _oryn_debug_end
}

namespace {
void debug_vprintf(const char *format, va_list ap) {
    size_t len = std::strlen(format);
    debug_state.at_line_start = len > 0 && format[len - 1] == '\n';
    std::vprintf(format, ap);
}
} // namespace

extern "C" void _oryn_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    debug_vprintf(format, ap);
    va_end(ap);
}

extern "C" void _oryn_debug_end(void) {
    std::fflush(stdout);
    oryn_set_color(0);
    oryn::port::debug_unlock();
}

extern "C" void _oryn_debug_message(unsigned flags, const char *path, unsigned line,
                                    const char *format, ...) {
    if (_oryn_debug_start(flags, path, line) == 0) return;
    va_list ap;
    va_start(ap, format);
    debug_vprintf(format, ap);
    va_end(ap);
    _oryn_debug_end();
}

extern "C" void oryn_win32_platform_diag(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
}

extern "C" void oryn_set_color(int attribute) {
    std::fflush(stdout);
    if (attribute == 0) {
        oryn::console::apply_attributes(0);
        return;
    }
    // Keep the default background and intensity, replace the foreground.
    constexpr int kForeground = ORYN_COLOR_RED | ORYN_COLOR_GREEN | ORYN_COLOR_BLUE;
    oryn::console::apply_attributes(attribute |
                                    (oryn::console::default_attributes() & ~kForeground));
}

extern "C" int oryn_win32_keypressed(void) {
    return oryn::console::key_pressed() ? 1 : 0;
}
