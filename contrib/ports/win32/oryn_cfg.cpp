// The configuration file oryn.cfg: where it is found, how a line is read,
// the key tables (debug., color., app. and the main table) and the handlers
// of the keys that need more than a number. Start with the tables below;
// the debug back end and the console colours live in oryn_debug.cpp.
#include "oryn_cfg.hpp"

#include <array>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "oryn/debug.h"
#include "oryn/def.h"
#include "oryn/err.h"
#include "oryn/dhcp.h"
#include "oryn/etharp.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"
#include "oryn/mem.h"
#include "oryn/sys.h"
#if ORYN_NETDB
#include "oryn/netdb.h"
#endif

// Turns a text file of "key = value" lines into the global settings held here. oryn_cfg_init
// clears the settings, puts in the defaults, then opens the file and reads it. Each line passes
// from raw bytes to a key and value, to the table picked by the key's prefix, and to a conversion
// or handler that stores the result in oryn_cfg. Problems go through config_error, which takes the
// line number from oryn_cfg.cfg_line and counts refused lines in file_status. Static ARP entries
// are only collected while reading, so oryn_cfg_apply_static_entries has to run later, after the
// read.
oryn_cfg_t oryn_cfg;

namespace oryn::cfg {
namespace {

// ---- handlers of FUNC rows -------------------------------------------------

int color_handler(const char *key, const char *value);
int sntp_mode_handler(const char *key, const char *value);
int adapter_handler(const char *key, const char *value);
int mac_address_handler(const char *key, const char *value);
int ether_static_handler(const char *key, const char *value);
int ip4_address_handler(const char *key, const char *value);
int ip4_acd_handler(const char *key, const char *value);
int ip6_address_handler(const char *key, const char *value);
int netmask_check(const char *key, const char *value);
int busy_poll_handler(const char *key, const char *value);
int link_driver_handler(const char *key, const char *value);
int tap_name_handler(const char *key, const char *value);
int dump_file_handler(const char *key, const char *value);

// ---- key tables ------------------------------------------------------------

constexpr auto debug_keys = std::to_array<ConfigKey>({
    int_key("none", &oryn_cfg.none),
    int_key("show_fqfn", &oryn_cfg.show_fqfn),
    int_key("show_bits", &oryn_cfg.show_bits),
    int_key("acd", &oryn_cfg.acd),
    int_key("etharp", &oryn_cfg.etharp),
    int_key("ip4", &oryn_cfg.ip4),
    int_key("ip6", &oryn_cfg.ip6),
    int_key("ip_reass", &oryn_cfg.ip_reass),
    int_key("icmp", &oryn_cfg.icmp),
    int_key("igmp", &oryn_cfg.igmp),
    int_key("udp", &oryn_cfg.udp),
    int_key("udpecho", &oryn_cfg.udpecho),
    int_key("tcp", &oryn_cfg.tcp),
    int_key("tcp_input", &oryn_cfg.tcp_input),
    int_key("tcp_output", &oryn_cfg.tcp_output),
    int_key("tcp_rto", &oryn_cfg.tcp_rto),
    int_key("tcp_cwnd", &oryn_cfg.tcp_cwnd),
    int_key("tcp_wnd", &oryn_cfg.tcp_wnd),
    int_key("tcp_fr", &oryn_cfg.tcp_fr),
    int_key("tcp_qlen", &oryn_cfg.tcp_qlen),
    int_key("tcp_rst", &oryn_cfg.tcp_rst),
    int_key("tcpip", &oryn_cfg.tcpip),
    int_key("tftp", &oryn_cfg.tftp),
    int_key("autoip", &oryn_cfg.autoip),
    int_key("raw", &oryn_cfg.raw),
    int_key("inet", &oryn_cfg.inet),
    int_key("netif", &oryn_cfg.netif),
    int_key("bridge", &oryn_cfg.bridge),
    int_key("sockets", &oryn_cfg.sockets),
    int_key("dhcp", &oryn_cfg.dhcp),
    int_key("dhcpv6", &oryn_cfg.dhcpv6),
    int_key("dns", &oryn_cfg.dns),
    int_key("mdns", &oryn_cfg.mdns),
    int_key("timers", &oryn_cfg.timers),
    int_key("rtp", &oryn_cfg.rtp),
    int_key("sio", &oryn_cfg.sio),
    int_key("slipif", &oryn_cfg.slipif),
    int_key("sntp", &oryn_cfg.sntp),
    int_key("snmp", &oryn_cfg.snmp),
    int_key("snmp_mib", &oryn_cfg.snmp_mib),
    int_key("httpd", &oryn_cfg.httpd),
    int_key("ping", &oryn_cfg.ping),
    int_key("ppp", &oryn_cfg.ppp),
    int_key("pbuf", &oryn_cfg.pbuf),
    int_key("mem", &oryn_cfg.mem),
    int_key("memp", &oryn_cfg.memp),
    int_key("api_lib", &oryn_cfg.api_lib),
    int_key("api_msg", &oryn_cfg.api_msg),
    int_key("ports", &oryn_cfg.ports),
    int_key("show_time", &oryn_cfg.show_time),
    int_key("trace", &oryn_cfg.trace),
    int_key("state", &oryn_cfg.state),
    int_key("fresh", &oryn_cfg.fresh),
    int_key("halt", &oryn_cfg.halt),
});
// A new switch needs a field between none and halt, a row above and a new count here. With 54 rows
// the check below expects halt to lie 53 * 4 = 212 bytes after none.
static_assert(debug_keys.size() == 54, "one debug. key per switch field");
// The switches are one run of int32_t fields from `none` to `halt`; the
// table covers each exactly once.
static_assert(offsetof(oryn_cfg_t, halt) - offsetof(oryn_cfg_t, none) ==
              (debug_keys.size() - 1) * sizeof(int32_t));

// All rows share one handler, which finds the field again by name in colour_fields. A row added
// here without its twin there would be refused for every value.
constexpr auto color_keys = std::to_array<ConfigKey>({
    func_key("start", color_handler),
    func_key("time", color_handler),
    func_key("args", color_handler),
    func_key("warn", color_handler),
});
static_assert(color_keys.size() == 4);

// The two strdup rows own heap memory. Their fields must also be listed in copied_texts, or a
// second oryn_cfg_init would clear the pointers without freeing the texts.
constexpr auto app_keys = std::to_array<ConfigKey>({
    int_key("ping.enable", &oryn_cfg.app.ping.enable),
    strdup_key("ping.target", &oryn_cfg.app.ping.target),
    int_key("sntp.enable", &oryn_cfg.app.sntp.enable),
    func_key("sntp.mode", sntp_mode_handler),
    strdup_key("sntp.server", &oryn_cfg.app.sntp.server),
    int_key("shell.enable", &oryn_cfg.app.shell.enable),
    int_key("shell.echo", &oryn_cfg.app.shell.echo),
    int_key("tftp.enable", &oryn_cfg.app.tftp.enable),
    int_key("httpd.enable", &oryn_cfg.app.httpd.enable),
    int_key("httpd.listen_port", &oryn_cfg.app.httpd.listen_port),
    int_key("httpd_netconn.enable", &oryn_cfg.app.httpd_netconn.enable),
    int_key("httpd_netconn.listen_port", &oryn_cfg.app.httpd_netconn.listen_port),
});
static_assert(app_keys.size() == 12);

constexpr auto main_keys = std::to_array<ConfigKey>({
    int_key("quit_on_error", &oryn_cfg.quit_on_error),
    func_key("pcap.adapter_guid", adapter_handler),
    func_key("ether.mac_address", mac_address_handler),
    func_key("ether.static", ether_static_handler),
    func_key("ip4.address", ip4_address_handler),
    checked_ip4_key("ip4.netmask", &oryn_cfg.ip4_netmask, netmask_check),
    ip4_key("ip4.gateway", &oryn_cfg.ip4_gateway),
    ip4_key("ip4.nameserver", &oryn_cfg.ip4_nameserver),
    func_key("ip4.acd", ip4_acd_handler),
    func_key("ip6.address", ip6_address_handler),
    func_key("pcap.busy_poll_us", busy_poll_handler),
    func_key("link.driver", link_driver_handler),
    func_key("tap.name", tap_name_handler),
    func_key("pcap.dump_file", dump_file_handler),
});
static_assert(main_keys.size() == 14);

// The texts that STRDUP rows copy to the heap, freed by the exit handler.
constexpr std::array<char **, 2> copied_texts = {&oryn_cfg.app.ping.target,
                                                 &oryn_cfg.app.sntp.server};

// Indexed by the numeric kind code, so the order of the texts must follow the codes. These names
// serve messages only; no conversion depends on them.
constexpr std::array<const char *, kMaxKindCode + 1> kind_names = {
    "ATOI",   "ATOB", "ATOW",   "??",     "ATOIP4",  "ATOIP6", "ATOX_B",
    "ATOX_W", "??",   "STRDUP", "STRCPY", "RESOLVE", "FUNC",
};

#if defined(_WIN32)
constexpr char kDirSeparator = '\\';
#else
constexpr char kDirSeparator = '/';
#endif

// Public recursive resolver used until the file names another.
constexpr uint8_t kDefaultNameserver[4] = {9, 9, 9, 9};

// ---- helpers -----------------------------------------------------------------

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// `text` starts with `prefix`, ASCII case ignored.
bool has_prefix(const char *text, const char *prefix) {
    size_t n = std::strlen(prefix);
    return std::strlen(text) >= n && oryn_strnicmp(text, prefix, n) == 0;
}

// Both limits are included. A refusal prints its own message, so callers just return 0 after it.
bool range_ok(int64_t value, int64_t low, int64_t high) {
    if (value >= low && value <= high) return true;
    oryn::port::config_error("Value %lld exceedes range [%lld - %lld].\n",
                             static_cast<long long>(value), static_cast<long long>(low),
                             static_cast<long long>(high));
    return false;
}

void report_number(int64_t value, const char *key, const char *value_text) {
    ORYN_PORT_MSG(4, "got value %lld/%#llx from '%s = %s'\n", static_cast<long long>(value),
                  static_cast<unsigned long long>(value), key, value_text);
}

// Digits beyond this only make a number more out of range: stop counting,
// so a long run of digits cannot overflow.
constexpr uint64_t kNumberCeiling = 1'000'000'000'000'000'000ULL;

// The whole text must be the number: digits of `base` (at least one) to the
// end, nothing after them ("12abc", "1e9" and "0x" are refused, not read as
// 12, 1 and 0).
bool parse_digits(const char *p, unsigned base, uint64_t *out) {
    // Clamping at 10^18 after each digit keeps the next step within 64 bits: the largest is 10^18
    // * 16 + 15, about 1.6 * 10^19, below the limit of about 1.8 * 10^19. The clamped value also
    // still fits int64_t, so the range checks see a huge number rather than a wrapped one.
    uint64_t v = 0;
    const char *first = p;
    for (;; p++) {
        const auto c = static_cast<unsigned char>(*p);
        unsigned digit;
        if (c >= '0' && c <= '9') {
            // A hex letter gets here only with base 16. With base 10 it ends the loop, and the
            // test for the end of the text then refuses the value.
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        } else {
            break;
        }
        if (digit >= base) break;
        v = v * base + digit;
        if (v > kNumberCeiling) v = kNumberCeiling;
    }
    // Two refusals in one: no digit at all ("" or a lone sign), or something left over after the
    // digits. *out is untouched in both cases.
    if (p == first || *p != '\0') return false;
    *out = v;
    return true;
}

// Optional sign, then decimal digits.
bool parse_decimal(const char *text, int64_t *out) {
    const bool negative = *text == '-';
    // Only one sign is skipped. In "+-5" the '-' reaches parse_digits as its first character and
    // the text is refused.
    if (*text == '-' || *text == '+') text++;
    uint64_t magnitude = 0;
    if (!parse_digits(text, 10, &magnitude)) return false;
    *out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// hex_kind changes only the wording of the message, for rows where hex would have been accepted
// too; the text is read as decimal either way.
bool read_decimal(const char *value, const char *key, bool hex_kind, int64_t *out) {
    if (parse_decimal(value, out)) return true;
    oryn::port::config_error("failed to match '%s' as %sdecimal in '%s'.\n", value,
                             hex_kind ? "hex or " : "", key);
    return false;
}

// "0x1F", "x1F" or decimal; `*hex` tells which was read.
bool read_hex_or_decimal(const char *value, const char *key, int64_t *out, bool *hex) {
    const char *digits = nullptr;
    if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        digits = value + 2;
    } else if (value[0] == 'x' || value[0] == 'X') {
        digits = value + 1;
    }
    *hex = digits != nullptr;
    // Without a hex prefix the decimal reader takes over, sign included. After a prefix no sign is
    // possible, so a hex result is never negative: "0x1F" gives 31, "-31" gives -31 with *hex
    // false, and "0x-1" is refused.
    if (digits == nullptr) return read_decimal(value, key, true, out);
    uint64_t v = 0;
    if (!parse_digits(digits, 16, &v)) {
        oryn::port::config_error("failed to match '%s' as hex or decimal in '%s'.\n", value, key);
        return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

// Six groups of two hex digits, all separated by ':' or all by '-'.
bool parse_mac(const char *text, uint8_t mac[6]) {
    constexpr size_t kMacTextLen = 17;
    if (std::strlen(text) != kMacTextLen) return false;
    // The third character decides the separator for the whole text. Anything other than ':' there
    // means '-', and the loop below then refuses it if it is not a '-' either.
    const char sep = text[2] == ':' ? ':' : '-';
    for (size_t i = 0; i < kMacTextLen; i++) {
        // Positions 2, 5, 8, 11 and 14 must hold the separator and the other twelve a hex digit.
        // This strict pass is needed because sscanf alone would also accept single digits, signs
        // and blanks inside a group.
        bool ok =
            (i % 3 == 2) ? text[i] == sep : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok) return false;
    }
    unsigned b[6];
    const char *format =
        sep == ':' ? "%02x:%02x:%02x:%02x:%02x:%02x" : "%02x-%02x-%02x-%02x-%02x-%02x";
    if (std::sscanf(text, format, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// A station's own address (or a neighbour's) is never a group address: the
// broadcast address and every multicast address have bit 0 of the first
// byte set.
bool parse_station_mac(const char *text, uint8_t mac[6]) {
    // Parsed into a local first, so the caller's bytes keep their old value when the text is
    // refused. For example 01:00:5e:00:00:01 parses, but its first byte has bit 0 set and it is
    // turned down.
    uint8_t parsed[6];
    if (!parse_mac(text, parsed) || (parsed[0] & 0x01) != 0) return false;
    std::memcpy(mac, parsed, sizeof parsed);
    return true;
}

// An address an interface can own: not the limited broadcast, a multicast
// group, the reserved 240/4 or the loopback network (0.0.0.0, "none", is
// allowed).
bool own_ip4_address_ok(const ip4_addr_t &a) {
    return !ip4_addr_ismulticast(&a) && !ip4_addr_isabovemulticast(&a) && !ip4_addr_isloopback(&a);
}

bool copy_text(char **dest, const char *value) {
    size_t len = std::strlen(value);
    // The new copy is made before the old text is freed, so when memory runs out the earlier value
    // stays in place and the key is reported as refused.
    auto *copy = static_cast<char *>(mem_malloc(static_cast<mem_size_t>(len + 1)));
    if (copy == nullptr) return false;
    std::memcpy(copy, value, len + 1);
    if (*dest != nullptr) mem_free(*dest); // a key given twice
    *dest = copy;
    return true;
}

enum class Resolved { yes, no, stack_not_up };

// An IPv4 address text, or a name asked of the running stack's resolver.
// Before tcpip_init there is no core lock and no resolver to ask: the file
// is read before the stack starts, so a name there fails at once.
Resolved resolve_ip4(const char *name, ip4_addr_t *out) {
    if (ip4addr_aton(name, out) != 0) return Resolved::yes;
#if ORYN_NETDB
    if (sys_mutex_valid(&lock_tcpip_core) == 0) return Resolved::stack_not_up;
    const oryn_hostent *host = oryn_gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET) return Resolved::no;
    std::memcpy(&out->addr, host->h_addr_list[0], sizeof out->addr);
    return Resolved::yes;
#else
    return Resolved::no;
#endif
}

// ---- handlers ------------------------------------------------------------------

// ether.static entries as read, for the interface they belong to.
struct StaticEntry {
    ip4_addr_t ip;
    struct eth_addr mac;
    uint32_t line; // of the file, for messages
};
// Only the first count elements are valid. The capacity is ARP_TABLE_SIZE, and further entries are
// refused, not overwritten.
struct StaticEntries {
    std::array<StaticEntry, ARP_TABLE_SIZE> entries{};
    size_t count = 0;
};
StaticEntries static_entries;

struct NamedValue {
    const char *name;
    int32_t value;
};

constexpr std::array<NamedValue, 8> colour_names = {{
    {"black", ORYN_COLOR_BLACK},
    {"blue", ORYN_COLOR_BLUE},
    {"green", ORYN_COLOR_GREEN},
    {"cyan", ORYN_COLOR_CYAN},
    {"red", ORYN_COLOR_RED},
    {"magenta", ORYN_COLOR_MAGENTA},
    {"yellow", ORYN_COLOR_YELLOW},
    {"white", ORYN_COLOR_WHITE},
}};

struct ColourField {
    const char *name;
    int32_t *field;
};

// Ties each key name to its field, because a FUNC row carries a handler but its handler receives
// only the key and value texts. The names must match those in color_keys.
constexpr std::array<ColourField, 4> colour_fields = {{
    {"start", &oryn_cfg.color.start},
    {"time", &oryn_cfg.color.time},
    {"args", &oryn_cfg.color.args},
    {"warn", &oryn_cfg.color.warn},
}};

int32_t *colour_field(const char *key) {
    for (const ColourField &f : colour_fields) {
        if (oryn_stricmp(key, f.name) == 0) return f.field;
    }
    return nullptr;
}

// "[bright |bold ]name"; a refused value gets the caller's unknown-colour
// line, which is this key's message.
int color_handler(const char *key, const char *value) {
    int32_t *field = colour_field(key);
    if (field == nullptr) return 0;
    // The attribute is OR-ed into the colour code at the end: "bright red" and "bold red" both
    // store ORYN_COLOR_BRIGHT | ORYN_COLOR_RED, while "red" stores ORYN_COLOR_RED alone.
    int32_t attribute = 0;
    const char *p = value;
    if (has_prefix(p, "bright ")) {
        attribute = ORYN_COLOR_BRIGHT;
        // Skips the seven characters of "bright ", its blank included; "bold " below is five.
        // Further blanks are skipped next, so "bright   red" works as well.
        p += 7;
    } else if (has_prefix(p, "bold ")) {
        attribute = ORYN_COLOR_BRIGHT;
        p += 5;
    }
    while (is_blank(*p))
        p++;
    for (const NamedValue &c : colour_names) {
        if (oryn_stricmp(p, c.name) == 0) {
            *field = attribute | c.value;
            return 1;
        }
    }
    return 0;
}

int sntp_mode_handler(const char *, const char *value) {
    if (oryn_stricmp(value, "poll") == 0) {
        oryn_cfg.app.sntp.mode = 0;
    } else if (oryn_stricmp(value, "listen") == 0) {
        oryn_cfg.app.sntp.mode = 1;
    } else {
        oryn::port::config_error("invalid \"sntp.mode\": '%s'.\n", value);
        return 0;
    }
    return 1;
}

// On this host the adapter is an interface name, so there is no GUID form
// to check; only the field's size limits it.
int adapter_handler(const char *, const char *value) {
    // The length must leave room for the ending NUL. A longer name is refused here because
    // oryn_strlcpy would cut it, and a cut name could be that of another adapter.
    if (std::strlen(value) >= sizeof oryn_cfg.adapter_guid) {
        oryn::port::config_error("Illegal adapter name '%s' (longer than %u characters).\n", value,
                                 static_cast<unsigned>(sizeof oryn_cfg.adapter_guid - 1));
        return 0;
    }
    ORYN_PORT_MSG(1, "Setting GUID: %s.\n", value);
    oryn_strlcpy(oryn_cfg.adapter_guid, value, sizeof oryn_cfg.adapter_guid);
    return 1;
}

int mac_address_handler(const char *, const char *value) {
    ORYN_PORT_MSG(1, "Setting MAC-addr: %s.\n", value);
    uint8_t mac[6];
    if (!parse_station_mac(value, mac)) {
        oryn::port::config_error("Illegal MAC-address '%s'.\n", value);
        return 0;
    }
    std::memcpy(oryn_cfg.mac_address, mac, sizeof mac);
    return 1;
}

// "<mac> <ipv4>": a static ARP entry.
int ether_static_handler(const char *, const char *value) {
    // Holds a full line's value: the scan width of 498 plus the NUL is kLineBufSize. The width in
    // the format and this size have to change together.
    char mac_str[kLineBufSize] = "";
    char ip_str[21] = "";
    // The MAC text ends at the first space, and the address is the next word of up to 20
    // characters. A value with one word only gives ok == 1 and is refused below.
    int ok = std::sscanf(value, "%498[^ ] %20s", mac_str, ip_str);
    ORYN_PORT_MSG(2, "ok: %d, mac_str '%s', ip_str '%s'\n", ok, mac_str, ip_str);
    if (ok != 2) {
        oryn::port::config_error("Illegal static ether entry '%s'.\n", value);
        return 0;
    }
    struct eth_addr mac;
    if (!parse_station_mac(mac_str, mac.addr)) {
        oryn::port::config_error("Illegal ether addr '%s'.\n", mac_str);
        return 0;
    }
    ip4_addr_t ip;
    if (!ip4addr_aton(ip_str, &ip)) {
        oryn::port::config_error("Illegal IPv4 addr '%s'.\n", ip_str);
        return 0;
    }
    // The file is read before any interface exists: the entry waits for
    // oryn_cfg_apply_static_entries.
    if (static_entries.count == static_entries.entries.size()) {
        // Reached only by entries that parsed, so a malformed line gets the message about its own
        // fault even when the list is full.
        oryn::port::config_error("Too many static ether entries (at most %u): '%s' skipped.\n",
                                 static_cast<unsigned>(static_entries.entries.size()), value);
        return 0;
    }
    // Stores the current line number with the pair; oryn_cfg_apply_static_entries puts it back
    // into cfg_line if the stack rejects the entry.
    static_entries.entries[static_entries.count++] = {ip, mac, oryn_cfg.cfg_line};
    return 1;
}

int ip4_address_handler(const char *, const char *value) {
    // "dhcp" sets the flag and replaces any address given earlier with IPADDR_NONE. With a literal
    // address the flag is cleared, so of two ip4.address lines the later one decides.
    if (oryn_stricmp(value, "dhcp") == 0) {
        oryn_cfg.use_dhcp = 1;
        ip4_addr_set_u32(&oryn_cfg.ip4_address, IPADDR_NONE);
        return 1;
    }
    oryn_cfg.use_dhcp = 0;
    ip4_addr_t address;
    if (!ip4addr_aton(value, &address) || !own_ip4_address_ok(address)) {
        oryn::port::config_error("Illegal IPv4 addr '%s'.\n", value);
        return 0;
    }
    oryn_cfg.ip4_address = address;
    return 1;
}

// off | on | probe (or 0 | 1 | 2).
int ip4_acd_handler(const char *, const char *value) {
    static constexpr struct {
        const char *name;
        int32_t mode;
    } modes[] = {{"off", ORYN_CFG_ACD_OFF},     {"0", ORYN_CFG_ACD_OFF},
                 {"on", ORYN_CFG_ACD_ON},       {"1", ORYN_CFG_ACD_ON},
                 {"probe", ORYN_CFG_ACD_PROBE}, {"2", ORYN_CFG_ACD_PROBE}};
    for (const auto &m : modes) {
        if (oryn_stricmp(value, m.name) == 0) {
            oryn_cfg.ip4_acd = m.mode;
            dhcp_set_addr_check(m.mode != ORYN_CFG_ACD_OFF ? 1 : 0);
            return 1;
        }
    }
    oryn::port::config_error("Illegal ip4.acd '%s' (off, on or probe).\n", value);
    return 0;
}

// The ones of a netmask are one run from the top (255.0.255.0 is no mask).
int netmask_check(const char *, const char *value) {
    // The table code has already parsed this text, but a handler is given only the strings, so the
    // mask is parsed again to test its bits.
    ip4_addr_t mask;
    if (ip4addr_aton(value, &mask) && ip4_addr_netmask_valid(mask.addr)) return 1;
    oryn::port::config_error("Illegal IPv4 netmask '%s'.\n", value);
    return 0;
}

bool parse_ip6(const char *text, ip6_addr_t *out) {
    return ip6addr_aton(text, out) == 1;
}

int ip6_address_handler(const char *, const char *value) {
    if (oryn_stricmp(value, "dhcpv6") == 0) {
        oryn_cfg.use_dhcp6 = 1;
        // An all-zero address marks that none is configured by hand while the flag asks for
        // DHCPv6. As with IPv4, a later literal address clears the flag again.
        std::memset(&oryn_cfg.ip6_address, 0, sizeof oryn_cfg.ip6_address);
        return 1;
    }
    oryn_cfg.use_dhcp6 = 0;
    ip6_addr_t address;
    if (!parse_ip6(value, &address)) {
        oryn::port::config_error("Illegal IPv6 addr '%s'.\n", value);
        return 0;
    }
    oryn_cfg.ip6_address = address;
    return 1;
}

// pcap.busy_poll_us: "off" or 0, "forever" or -1, or the microseconds
// (1 to 1000000) the receive thread keeps polling after each frame.
int busy_poll_handler(const char *, const char *value) {
    constexpr long kLongest = 1000000;
    // -2 means "nothing valid read": the lowest value a user can give is -1, so any text that
    // fails the tests below leaves us at -2 and is refused.
    long us = -2;
    if (oryn_stricmp(value, "off") == 0) {
        us = 0;
    } else if (oryn_stricmp(value, "forever") == 0) {
        us = -1;
    } else {
        char *end = nullptr;
        // strtol reports overflow only through errno, which it never clears, so an old error would
        // otherwise refuse a good number. The end tests refuse an empty number and trailing text:
        // "50us" stops at 'u', and "1000001" fails the upper limit.
        errno = 0;
        const long n = std::strtol(value, &end, 10);
        if (errno == 0 && end != value && *end == '\0' && n >= -1 && n <= kLongest) us = n;
    }
    if (us < -1) {
        oryn::port::config_error("Illegal busy-poll time '%s' (off, forever, -1 or 0 to %ld).\n",
                                 value, kLongest);
        return 0;
    }
    oryn_cfg.busy_poll_us = static_cast<int32_t>(us);
    return 1;
}

// link.driver: "pcap" (packet capture, the default) or "tap".
int link_driver_handler(const char *, const char *value) {
    if (oryn_stricmp(value, "pcap") == 0) {
        oryn_cfg.link_driver = ORYN_LINK_PCAP;
    } else if (oryn_stricmp(value, "tap") == 0) {
        oryn_cfg.link_driver = ORYN_LINK_TAP;
    } else {
        oryn::port::config_error("Illegal link driver '%s' (pcap or tap).\n", value);
        return 0;
    }
    return 1;
}

// tap.name: a host interface name, so no '/', no blank, shorter than the
// host's limit.
int tap_name_handler(const char *, const char *value) {
    const size_t len = std::strlen(value);
    const bool plain = len < sizeof oryn_cfg.tap_name && std::strcmp(value, ".") != 0 &&
                       std::strcmp(value, "..") != 0 && std::strpbrk(value, "/ \t:") == nullptr;
    if (!plain) {
        oryn::port::config_error("Illegal TAP device name '%s' (an interface name of at most %u "
                                 "characters).\n",
                                 value, static_cast<unsigned>(sizeof oryn_cfg.tap_name - 1));
        return 0;
    }
    oryn_strlcpy(oryn_cfg.tap_name, value, sizeof oryn_cfg.tap_name);
    return 1;
}

int dump_file_handler(const char *, const char *value) {
    if (std::strlen(value) >= sizeof oryn_cfg.dump_file) {
        oryn::port::config_error("Illegal dump file '%s' (longer than %u characters).\n", value,
                                 static_cast<unsigned>(sizeof oryn_cfg.dump_file - 1));
        return 0;
    }
    oryn_strlcpy(oryn_cfg.dump_file, value, sizeof oryn_cfg.dump_file);
    return 1;
}

// Passes the table's own length along, so a table can grow without its callers changing.
template <size_t N>
int apply(const std::array<ConfigKey, N> &table, const char *key, const char *value) {
    return parse_config_table(table.data(), table.size(), key, value);
}

// What a read of the file found; oryn_cfg_file_status reports it.
struct FileStatus {
    const char *problem = "not read yet";
    char path[ORYN_CFG_PATH_MAX + 1] = "";
    unsigned errors = 0; // lines refused
    uint32_t last_error_line = 0;
    const FILE *file = nullptr; // the file the size cap counts for
    size_t bytes_left = 0;
    bool cap_reported = false;
};
FileStatus file_status;

// Far more than any real configuration; a file that never ends (a device
// behind a link, a file still growing) stops here.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Asked before each byte is read. The budget belongs to one FILE pointer, and a different pointer
// starts a new budget of 1,048,576 bytes.
bool within_size_cap(FILE *file) {
    if (file_status.file != file) {
        file_status.file = file;
        file_status.bytes_left = kMaxConfigBytes;
        file_status.cap_reported = false;
    }
    if (file_status.bytes_left > 0) return true;
    // Reading one more byte tells a file of exactly the cap's size, which gets no message, from a
    // longer one. cap_reported is set before config_error so that the message appears once.
    if (!file_status.cap_reported && std::fgetc(file) != EOF) {
        file_status.cap_reported = true;
        oryn::port::config_error("File longer than %u bytes: the rest is ignored.\n",
                                 static_cast<unsigned>(kMaxConfigBytes));
    }
    return false;
}

// One line of the file as raw bytes: up to the buffer's worth kept, the rest
// counted, so that neither a NUL byte nor a line without end can make the
// tail of a line look like a line of its own.
struct RawLine {
    size_t length = 0; // without the line end ("\n" or "\r\n")
    bool has_nul = false;
};

// buf is a reference to an array, so sizeof gives 499 and not the size of a pointer. Returns false
// only when not a single byte could be read: an empty line counts as a line, and so does a last
// line without a line end.
bool read_raw_line(FILE *file, char (&buf)[kLineBufSize], RawLine *line) {
    *line = RawLine{};
    int c = EOF;
    bool any = false;
    while (within_size_cap(file) && (c = std::fgetc(file)) != EOF) {
        file_status.bytes_left--;
        any = true;
        if (c == '\n') break;
        if (c == '\0') line->has_nul = true;
        // Bytes past the 498th are dropped but still counted, so the caller can see from length
        // that the line was too long and skip all of it.
        if (line->length < sizeof buf - 1) buf[line->length] = static_cast<char>(c);
        line->length++;
    }
    if (!any) return false;
    // Removes the '\r' of a "\r\n" ending. The length test comes first because buf[length - 1]
    // exists only when the whole line was kept.
    if (line->length > 0 && line->length <= sizeof buf - 1 && buf[line->length - 1] == '\r') {
        line->length--;
    }
    buf[line->length < sizeof buf - 1 ? line->length : sizeof buf - 1] = '\0';
    return true;
}

} // namespace

const char *kind_name(int code) {
    // Codes come from table rows as plain numbers, so one outside the array must be caught before
    // it is used as an index.
    if (code < 0 || code > kMaxKindCode) return "??";
    return kind_names[static_cast<size_t>(code)];
}

bool parse_config_line(FILE *file, ConfigLine *out) {
    char buf[kLineBufSize];
    RawLine raw;
    while (read_raw_line(file, buf, &raw)) {
        // Counted before any test, so skipped, blank and comment lines count too and messages show
        // the number a text editor shows.
        oryn_cfg.cfg_line++;
        if (raw.length > sizeof buf - 1) {
            oryn::port::config_error("Line longer than %u characters skipped.\n",
                                     static_cast<unsigned>(sizeof buf - 1));
            continue;
        }
        // The string functions below would stop at the NUL and treat the first part of the line as
        // the whole, so such a line is refused instead.
        if (raw.has_nul) {
            oryn::port::config_error("Line with a NUL byte skipped.\n");
            continue;
        }
        const char *first = buf;
        while (is_blank(*first))
            first++;
        if (*first == '#' || *first == ';' || *first == '\0' || *first == '\r' || *first == '\n') {
            continue;
        }
        static_assert(kLineBufSize == 499, "the scan widths below");
        // The key ends at the first '=' or space, and the value runs to the end of the line, inner
        // blanks included. A line that does not give both parts, such as "key" or "key =", is
        // passed over without a message.
        if (std::sscanf(buf, "%498[^= ] = %498[^\r\n]", out->key, out->value) != 2) continue;
        // A ';' and then a '#' start a comment unless a double quote follows.
        for (char mark : {';', '#'}) {
            char *comment = std::strchr(out->value, mark);
            if (comment != nullptr && std::strchr(comment, '"') == nullptr) *comment = '\0';
        }
        size_t vlen = std::strlen(out->value);
        // Number parsing wants the whole text to be the number, so blanks left in front of a
        // removed comment would spoil it: "10  ; note" is cut to "10  " and trimmed here to "10".
        // A value that was all comment ends up empty, and oryn_parse_config_file skips it.
        while (vlen > 0 && is_blank(out->value[vlen - 1]))
            out->value[--vlen] = '\0';
        return true;
    }
    return false;
}

int parse_config_table(const ConfigKey *table, size_t count, const char *key, const char *value) {
    const ConfigKey *row = nullptr;
    for (size_t i = 0; i < count && row == nullptr; i++) {
        if (oryn_stricmp(key, table[i].key) == 0) row = &table[i];
    }
    if (row == nullptr) return 0;

    const ValueKind kind = static_cast<ValueKind>(row->kind);
    const int code = row->kind;
    ORYN_PORT_MSG(3, "ARG_%s, matched '%s' = '%s'\n", kind_name(code), row->key, value);
    const bool has_storage =
        kind == ValueKind::FUNC ? row->handler != nullptr : row->dest != nullptr;
    if (!has_storage && code <= kMaxKindCode) {
        oryn::port::config_error("No storage for \"%s\", type %s (%d).\n", key, kind_name(code),
                                 code);
        return 0;
    }

    int64_t number = 0;
    bool hex = false;
    switch (kind) {
    case ValueKind::ATOI:
    case ValueKind::ATOI_3:
        if (!read_decimal(value, key, false, &number) || !range_ok(number, INT32_MIN, INT32_MAX)) {
            return 0;
        }
        *static_cast<int32_t *>(row->dest) = static_cast<int32_t>(number);
        report_number(number, key, value);
        return 1;
    case ValueKind::ATOB:
    case ValueKind::ATOX_B: {
        bool ok = kind == ValueKind::ATOB ? read_decimal(value, key, false, &number)
                                          : read_hex_or_decimal(value, key, &number, &hex);
        if (!ok || !range_ok(number, 0, UINT8_MAX)) return 0;
        *static_cast<uint8_t *>(row->dest) = static_cast<uint8_t>(number);
        report_number(number, key, value);
        return 1;
    }
    case ValueKind::ATOW:
    case ValueKind::ATOX_W: {
        bool ok = kind == ValueKind::ATOW ? read_decimal(value, key, false, &number)
                                          : read_hex_or_decimal(value, key, &number, &hex);
        if (!ok || !range_ok(number, 0, UINT16_MAX)) return 0;
        *static_cast<uint16_t *>(row->dest) = static_cast<uint16_t>(number);
        report_number(number, key, value);
        return 1;
    }
    case ValueKind::ATOX_8:
        // A negative decimal is stored as its 32-bit two's complement.
        if (!read_hex_or_decimal(value, key, &number, &hex) ||
            !range_ok(number, hex ? 0 : INT32_MIN, UINT32_MAX)) {
            return 0;
        }
        *static_cast<uint32_t *>(row->dest) = static_cast<uint32_t>(number);
        report_number(number, key, value);
        return 1;
    case ValueKind::ATOIP4: {
        ip4_addr_t address;
        if (!ip4addr_aton(value, &address)) {
            oryn::port::config_error("Illegal IPv4-address: '%s'.\n", value);
            return 0;
        }
        if (row->handler != nullptr && row->handler(key, value) == 0) return 0;
        *static_cast<ip4_addr_t *>(row->dest) = address;
        return 1;
    }
    case ValueKind::ATOIP6: {
        ip6_addr_t address;
        if (!parse_ip6(value, &address)) {
            oryn::port::config_error("Illegal IPv6-address: '%s'.\n", value);
            return 0;
        }
        *static_cast<ip6_addr_t *>(row->dest) = address;
        return 1;
    }
    case ValueKind::STRDUP:
        return copy_text(static_cast<char **>(row->dest), value) ? 1 : 0;
    case ValueKind::STRCPY:
        oryn_strlcpy(static_cast<char *>(row->dest), value, ORYN_CFG_STRCPY_LEN);
        return 1;
    case ValueKind::RESOLVE: {
        ip4_addr_t address;
        switch (resolve_ip4(value, &address)) {
        case Resolved::yes:
            break;
        case Resolved::no:
            oryn::port::config_error("Cannot resolve '%s'.\n", value);
            return 0;
        case Resolved::stack_not_up:
            oryn::port::config_error("Cannot resolve '%s': the stack is not started yet.\n", value);
            return 0;
        }
        *static_cast<ip4_addr_t *>(row->dest) = address;
        return 1;
    }
    case ValueKind::FUNC:
        return row->handler(key, value) != 0 ? 1 : 0;
    }
    oryn::port::config_error("Something wrong in %s(): '%s' = '%s'. type = %s (%d).\n",
                             "oryn_parse_config_table", key, value, kind_name(code), code);
    return 0;
}

// A refused line may print two messages (the conversion's, then the
// unknown key's): lines are counted, not messages.
void count_config_error() {
    if (file_status.errors > 0 && file_status.last_error_line == oryn_cfg.cfg_line) return;
    file_status.errors++;
    file_status.last_error_line = oryn_cfg.cfg_line;
}

void free_copied_texts() {
    for (char **text : copied_texts) {
        if (*text != nullptr) mem_free(*text);
        *text = nullptr;
    }
}

} // namespace oryn::cfg

extern "C" int oryn_parse_config_line(FILE *file, const char **key, const char **value) {
    // The returned key and value point into this one static line. The next call overwrites them,
    // so a caller that needs them longer must copy them.
    static oryn::cfg::ConfigLine line;
    if (!oryn::cfg::parse_config_line(file, &line)) return 0;
    *key = line.key;
    *value = line.value;
    return 1;
}

extern "C" int oryn_parse_config_table(const config_key *table, size_t count, const char *key,
                                       const char *value) {
    return oryn::cfg::parse_config_table(table, count, key, value);
}

namespace oryn::port {

void config_error(const char *format, ...) {
    // Counted before the level is checked, so oryn_cfg_file_status reports refused lines even when
    // messages are not shown.
    oryn::cfg::count_config_error();
    if (shows(1)) {
        // The lock is held from the colour change to the reset, so that the position, the message
        // and the colour stay together as one piece of output.
        debug_lock();
        oryn_set_color(ORYN_COLOR_BRIGHT | ORYN_COLOR_RED);
        std::printf("%s(%u): ", oryn_cfg.cfg_file, oryn_cfg.cfg_line);
        va_list ap;
        va_start(ap, format);
        vprint_escaped(format, ap);
        va_end(ap);
        oryn_set_color(0);
        debug_unlock();
    }
    // Applies even when the message was not shown. oryn_cfg_init clears the flag, so a
    // quit_on_error line in the file affects only errors that come after it is read. The lock has
    // been released by now, so exit handlers do not run with it held.
    if (oryn_cfg.quit_on_error != 0) {
        std::fflush(nullptr);
        std::exit(1);
    }
}

} // namespace oryn::port

using namespace oryn::cfg;

extern "C" FILE *oryn_open_config_file(const char *name) {
    const char *folder = std::getenv("HOME");
    // An empty HOME counts as unset, since joining it with the name would give a path at the root
    // of the file system.
    if (folder == nullptr || *folder == '\0') folder = std::getenv("APPDATA");
    file_status.path[0] = '\0';
    if (folder == nullptr || *folder == '\0' || name == nullptr) {
        file_status.problem = "neither HOME nor APPDATA is set";
        return nullptr;
    }
    char path[ORYN_CFG_PATH_MAX + 1];
    int len = std::snprintf(path, sizeof path, "%s%c%s", folder, kDirSeparator, name);
    // Recorded before the length check and the open, so that the status can name the path that was
    // tried even when no file was opened.
    oryn_strlcpy(file_status.path, path, sizeof file_status.path);
    // A cut path would name another file.
    if (len < 0 || len > ORYN_CFG_PATH_MAX) {
        file_status.problem = "path longer than 260 characters";
        return nullptr;
    }
    const char *problem = nullptr;
    FILE *file = oryn::console::open_regular_file(path, kMaxConfigBytes, &problem);
    file_status.problem = problem;
    if (file == nullptr) return nullptr;
    // Set only once the file is open: this is the name config_error prints in front of the line
    // number.
    oryn_strlcpy(oryn_cfg.cfg_file, path, sizeof oryn_cfg.cfg_file);
    return file;
}

// Either pointer may be null when the caller does not want that part. The path points into
// file_status, so its text changes with the next open or init.
extern "C" const char *oryn_cfg_file_status(const char **path, unsigned *errors) {
    if (path != nullptr) *path = file_status.path;
    if (errors != nullptr) *errors = file_status.errors;
    return file_status.problem;
}

extern "C" void oryn_parse_config_file(FILE *file) {
    ConfigLine line;
    // Numbering restarts with each read, while the error count in file_status goes on until the
    // next oryn_cfg_init.
    oryn_cfg.cfg_line = 0;
    file_status.file = nullptr; // a new read, a new size cap (even at a reused address)
    while (parse_config_line(file, &line)) {
        const char *key = line.key;
        const char *value = line.value;
        ORYN_PORT_MSG(2, "line %u: '%s' = '%s'\n", oryn_cfg.cfg_line, key, value);
        if (*value == '\0') continue;

        // The prefix alone chooses the table, and the rest of the key is looked up there without
        // it: "debug.tcp" becomes "tcp". A key with a known prefix is never tried in the main
        // table.
        if (has_prefix(key, "debug.")) {
            const char *rest = key + 6;
            if (!apply(debug_keys, rest, value)) {
                oryn::port::config_error("Unknown \"debug.%s\" key.\n", rest);
            }
        } else if (has_prefix(key, "color.")) {
            const char *rest = key + 6;
            if (!apply(color_keys, rest, value)) {
                oryn::port::config_error("Unknown \"color.%s = %s\".\n", rest, value);
            }
        } else if (has_prefix(key, "app.")) {
            const char *rest = key + 4;
            if (!apply(app_keys, rest, value)) {
                oryn::port::config_error("Unknown \"app.%s\" key.\n", rest);
            }
        } else if (has_prefix(key, "slip1.") || has_prefix(key, "slip2.")) {
            continue; // serial links are not part of this port
        } else if (!apply(main_keys, key, value)) {
            // Printed for refused values as well as unknown keys, since both give 0. A bad number
            // therefore shows two messages, and count_config_error counts the line once.
            oryn::port::config_error("Unknown \"%s\" key.\n", key);
        }
    }
    // Called once after the whole file, so the debug back end picks up all changed switches
    // together.
    oryn_debug_switches_changed();
}

extern "C" void oryn_cfg_init(void) {
    oryn::port::console_prepare();
    free_copied_texts();
    std::memset(&oryn_cfg, 0, sizeof oryn_cfg);
    oryn_cfg.color.start = ORYN_COLOR_BRIGHT | ORYN_COLOR_GREEN;
    oryn_cfg.color.time = ORYN_COLOR_BRIGHT | ORYN_COLOR_RED;
    oryn_cfg.color.args = ORYN_COLOR_BRIGHT | ORYN_COLOR_WHITE;
    oryn_cfg.color.warn = ORYN_COLOR_BRIGHT | ORYN_COLOR_RED;
    IP4_ADDR(&oryn_cfg.ip4_nameserver, kDefaultNameserver[0], kDefaultNameserver[1],
             kDefaultNameserver[2], kDefaultNameserver[3]);
    oryn_cfg.ip4_acd = ORYN_CFG_ACD_ON;
    dhcp_set_addr_check(1);
    file_status = FileStatus{};
    static_entries = StaticEntries{};
    oryn_debug_switches_changed();

    FILE *file = oryn_open_config_file(ORYN_CFG_FILE_NAME);
    if (file == nullptr) return;
    oryn_parse_config_file(file);
    std::fclose(file);
}

extern "C" void oryn_cfg_apply_static_entries(void) {
    // cfg_line is borrowed below to make a message point at the entry's own line, and is put back
    // at the end. One rejected entry does not stop the rest unless quit_on_error is set.
    const uint32_t line = oryn_cfg.cfg_line;
    for (size_t i = 0; i < static_entries.count; i++) {
        StaticEntry &e = static_entries.entries[i];
        err_t err = etharp_add_static_entry(&e.ip, &e.mac);
        if (err != ERR_OK) {
            oryn_cfg.cfg_line = e.line;
            oryn::port::config_error("etharp_add_static_entry() failed: %d/%s.\n", err,
                                     oryn_strerr(err));
        }
    }
    oryn_cfg.cfg_line = line;
}

// Returns the full length of src, so a result of size or more means the text was cut. Copying
// "abcdef" with size 4 writes "abc" plus the NUL and returns 6.
extern "C" size_t oryn_strlcpy(char *dst, const char *src, size_t size) {
    ORYN_ASSERT("src != NULL", src != nullptr);
    ORYN_ASSERT("dst != NULL", dst != nullptr);
    // With size 0 the subtraction below would wrap to a huge count, so room for at least the NUL
    // is a precondition.
    ORYN_ASSERT("len > 0", size > 0);
    size_t len = std::strlen(src);
    size_t n = len < size ? len : size - 1;
    // memmove rather than memcpy, so source and destination may overlap.
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return len;
}

// Returns a pointer into path itself, not a copy. "C:\dir\a.c" and "C:a.c" both give "a.c", "dir/"
// gives an empty text, and a null or empty path comes back as it is.
extern "C" const char *oryn_basename(const char *path) {
    if (path == nullptr || *path == '\0') return path;
    const char *p = path;
    if (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') p += 2;
    const char *name = p;
    for (; *p != '\0'; p++) {
        // Both separators count on every platform, and the last one found wins because name moves
        // on with each.
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}
