// The configuration reader and the debug output of the port. Every case
// runs in a child process, because both work on process-wide state (the
// oryn_cfg record, the console, the first-message set-up) and some cases
// end the process. Start with the file table in cfg_file_cases.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "packet_kit.hpp"
#include "oryn/debug.h"
#include "oryn/etharp.h"
#include "oryn/init.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"
#include "oryn/oryn_cfg.h"
#include "oryn/platform_diag.h"
#include "oryn_cfg.hpp"
#include "test_registry.h"

namespace {

// ---- helpers -----------------------------------------------------------------

// A temporary folder used as HOME, removed with its oryn.cfg.
class TempHome {
  public:
    // mkdtemp replaces the six X's in place, so the template has to be a writable array. The
    // fresh, unique folder keeps runs at the same time from sharing an oryn.cfg.
    TempHome() {
        char tmpl[] = "/tmp/oryn_cfg_XXXXXX";
        char *d = mkdtemp(tmpl);
        if (d != nullptr) dir_ = d;
    }
    // The file goes first, because rmdir removes nothing but an empty folder. unlink takes away a
    // link or a FIFO itself and leaves a link's target alone, but it does not remove a directory:
    // cases that put one at file() must rmdir it before this runs.
    ~TempHome() {
        unlink(file().c_str());
        rmdir(dir_.c_str());
    }
    const std::string &dir() const { return dir_; }
    std::string file() const { return dir_ + "/oryn.cfg"; }
    void write(const std::string &text) const { write_to(file(), text); }
    // Static, so that a table row holding just a path can use it. The text is written by its
    // length and not as a C string, because some rows contain a NUL byte. A file that cannot be
    // opened is left out without a word, and the case then fails on what it expects.
    static void write_to(const std::string &path, const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

  private:
    std::string dir_;
};

// A null part counts as found, which lets a row leave `expect` out. For `reject` the same answer
// would mean failure, so the caller has to test that pointer for null first.
bool contains(const std::string &text, const char *part) {
    return part == nullptr || text.find(part) != std::string::npos;
}

// Gives the address word just as IP4_ADDR stores it, so it can be compared with the addr fields of
// the record without any conversion.
uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    ip4_addr_t addr;
    IP4_ADDR(&addr, a, b, c, d);
    return addr.addr;
}

// The array reference ties the first argument to six bytes; the list has no such check and must
// hold six values itself, as the comparison reads that many.
bool mac_is(const uint8_t (&mac)[6], std::initializer_list<uint8_t> want) {
    return std::memcmp(mac, std::data(want), 6) == 0;
}

// The four words of `a` are those of `text` (zones compared apart).
bool ip6_is(const ip6_addr_t &a, const char *text) {
    ip6_addr_t want;
    // The comparison runs only if the expected text was parsed, so a mistyped text in a table
    // makes the check fail and `want` is not read unset.
    return ip6addr_aton(text, &want) == 1 && ip6_addr_cmp_zoneless(&a, &want);
}

// Reads the configuration from `home` (or from nowhere when null).
void init_from(const char *home) {
    // Cleared in both cases, since the reader also looks in APPDATA: a file of the developer's own
    // could otherwise slip into a test.
    unsetenv("APPDATA");
    if (home != nullptr) {
        setenv("HOME", home, 1);
    } else {
        unsetenv("HOME");
    }
    // Has to follow the changes above, because the look-up takes the folder from the environment
    // at the time of the call.
    oryn_cfg_init();
}

// ---- the file table ------------------------------------------------------------

struct CfgCase {
    const char *name;
    std::string file;   // contents of oryn.cfg
    const char *expect; // must appear in the output (nullptr: nothing asked)
    const char *reject; // must not appear in the output (nullptr: nothing asked)
    int exit_status;    // 1 when quit_on_error ends the read
    // Runs in the child, whose record is the one that was filled; a lambda without captures
    // converts to this pointer type. The rows with exit status 1 leave it null, as the read does
    // not come back there to have its result checked.
    bool (*check)();    // the record after reading (nullptr: nothing asked)
};

// A reference and not a copy, so the checks see the record as it is after the read; const, so that
// they cannot change it.
const oryn_cfg_t &C = oryn_cfg;

// 18 characters of key and separator plus 600 give 618, well over the 498 that a line may have.
const std::string long_line = "app.ping.target = " + std::string(600, 'x') + "\n";
// A NUL byte early in a line longer than the buffer: the tail beyond byte
// 498 must not be read as a line of its own.
const std::string nul_long_line =
    std::string("app.ping.target = ab") + '\0' + std::string(498 - 21, 'z') + "debug.pbuf = 1\n";
// The NUL is added as a single character: inside a literal it would end the text for the string
// constructor and "cd" would be lost.
const std::string nul_short_line = std::string("app.ping.target = ab") + '\0' + "cd\n";
// The longest adapter name that is accepted, and below it the first length that is refused.
const std::string name_99 = std::string(99, 'n');
const std::string name_100 = std::string(100, 'n');

// Settings take effect line by line, which is why most rows open with debug.ports = 1: without it
// the reader's complaints are not printed. That line counts too, so a bad line right after it is
// reported as oryn.cfg(2). The rows use the strings defined above, which must stay above the table
// to be built before it.
const std::vector<CfgCase> cfg_file_cases = {
    {"comments and netmask",
     "debug.ports = 1\ndebug.pbuf = 1\n; only a comment\n"
     "ip4.netmask = 255.255.255.0 # the mask\n",
     nullptr, "oryn.cfg(", 0,
     [] { return C.pbuf == 1 && C.ip4_netmask.addr == ip4(255, 255, 255, 0); }},
    {"blank, indented comment and text lines are skipped",
     "debug.ports = 1\n\n   # indented comment\n\t; another\njust text\n=1\ndebug.pbuf = 1\n",
     nullptr, "oryn.cfg(", 0, [] { return C.pbuf == 1 && C.cfg_line == 7; }},
    {"bright yellow", "color.start = bright yellow\n", nullptr, nullptr, 0,
     [] { return C.color.start == 14; }},
    {"bold with blanks, any case", "color.time = BOLD   Cyan\ncolor.warn = blue\n", nullptr,
     nullptr, 0, [] { return C.color.time == 11 && C.color.warn == 1; }},
    {"unknown colour", "debug.ports = 1\ncolor.start = pink\n",
     "oryn.cfg(2): Unknown \"color.start = pink\".\n", nullptr, 0,
     [] { return C.color.start == 10; }},
    {"unknown colour key", "debug.ports = 1\ncolor.border = red\n",
     "oryn.cfg(2): Unknown \"color.border = red\".\n", nullptr, 0, nullptr},
    {"unknown debug key", "debug.ports = 1\ndebug.nosuchmodule = 1\n",
     "oryn.cfg(2): Unknown \"debug.nosuchmodule\" key.\n", nullptr, 0, nullptr},
    {"unknown app and main keys", "debug.ports = 1\napp.nosuch = 1\nnosuch.key = 2\n",
     "oryn.cfg(3): Unknown \"nosuch.key\" key.\n", nullptr, 0, nullptr},
    {"errors are silent without debug.ports", "debug.nosuchmodule = 1\n", nullptr, "Unknown", 0,
     nullptr},
    {"debug.none silences the port's messages", "debug.none = 1\ndebug.ports = 4\nnosuch = 1\n",
     nullptr, "nosuch", 0, nullptr},
    {"quit_on_error ends the read with status 1",
     "debug.ports = 1\nquit_on_error = 1\ndebug.nosuchmodule = 1\ndebug.pbuf = 1\n",
     "oryn.cfg(3): Unknown \"debug.nosuchmodule\" key.\n", "CHECK", 1, nullptr},
    {"quit_on_error without debug.ports", "quit_on_error = 1\nether.mac_address = 1\n", nullptr,
     "Illegal", 1, nullptr},
    {"quit_on_error stops at a bad value", "debug.ports = 1\nquit_on_error = 1\ndebug.pbuf = on\n",
     "oryn.cfg(3): failed to match 'on' as decimal in 'pbuf'.\n", "Unknown", 1, nullptr},
    {"MAC with '-'", "ether.mac_address = 00-11-22-33-44-5a\n", nullptr, nullptr, 0,
     [] {
         // The '-' form is stored as the same six bytes as the ':' form of the next row.
         return mac_is(C.mac_address, {0x00, 0x11, 0x22, 0x33, 0x44, 0x5a});
     }},
    {"MAC with ':'", "debug.ports = 1\nether.mac_address = 00:11:22:33:44:5A\n",
     "Setting MAC-addr: 00:11:22:33:44:5A.\n", "Illegal", 0,
     [] {
         return mac_is(C.mac_address, {0x00, 0x11, 0x22, 0x33, 0x44, 0x5a});
     }},
    {"MAC with a one-digit last group", "debug.ports = 1\nether.mac_address = 00:11:22:33:44:5\n",
     "oryn.cfg(2): Illegal MAC-address '00:11:22:33:44:5'.\n", nullptr, 0,
     [] {
         // A refused address leaves the field at its zeros: the five groups that were well formed
         // must not have been stored on the way to the bad sixth one.
         return mac_is(C.mac_address, {0, 0, 0, 0, 0, 0});
     }},
    {"MAC with a shifted group", "debug.ports = 1\nether.mac_address = 00:1:22:33:44:555\n",
     "Illegal MAC-address '00:1:22:33:44:555'.\n", nullptr, 0,
     [] {
         // This text has 17 characters, as a well-formed address has, because the short second
         // group makes up for the long last one. A check of the length alone would let it through;
         // each group has to be two digits.
         return mac_is(C.mac_address, {0, 0, 0, 0, 0, 0});
     }},
    {"MAC with mixed separators", "debug.ports = 1\nether.mac_address = 00:11-22:33:44:55\n",
     "Illegal MAC-address", nullptr, 0,
     [] {
         // Either separator is allowed, but one address has to keep to the one it began with.
         return mac_is(C.mac_address, {0, 0, 0, 0, 0, 0});
     }},
    {"MAC with a non-hex digit", "debug.ports = 1\nether.mac_address = 00:11:22:33:44:5g\n",
     "Illegal MAC-address", nullptr, 0, nullptr},
    {"ip4.address DHCP", "ip4.address = DHCP\n", nullptr, nullptr, 0,
     [] { return C.use_dhcp == 1 && C.ip4_address.addr == 0xFFFFFFFFu; }},
    {"static IPv4 settings",
     "ip4.address = dhcp\nip4.address = 198.18.0.2\nip4.gateway = 198.18.0.1\n"
     "ip4.nameserver = 198.18.0.53\n",
     nullptr, nullptr, 0,
     [] {
         // The last ip4.address line wins: the static address also switches off the DHCP asked for
         // one line earlier, so use_dhcp is back at 0.
         return C.use_dhcp == 0 && C.ip4_address.addr == ip4(198, 18, 0, 2) &&
                C.ip4_gateway.addr == ip4(198, 18, 0, 1) &&
                C.ip4_nameserver.addr == ip4(198, 18, 0, 53);
     }},
    {"ip4.acd on by default", "", nullptr, nullptr, 0, [] { return C.ip4_acd == ORYN_CFG_ACD_ON; }},
    {"ip4.acd words and numbers", "ip4.acd = OFF\n", nullptr, nullptr, 0,
     [] { return C.ip4_acd == ORYN_CFG_ACD_OFF; }},
    {"ip4.acd probe", "ip4.acd = 2\n", nullptr, nullptr, 0,
     [] { return C.ip4_acd == ORYN_CFG_ACD_PROBE; }},
    {"ip4.acd bad value keeps the default", "debug.ports = 1\nip4.acd = maybe\n",
     "oryn.cfg(2): Illegal ip4.acd 'maybe' (off, on or probe).\n", nullptr, 0,
     [] { return C.ip4_acd == ORYN_CFG_ACD_ON; }},
    {"bad IPv4 value keeps the default name server",
     "debug.ports = 1\nip4.nameserver = 198.18.0.256\n",
     "oryn.cfg(2): Illegal IPv4-address: '198.18.0.256'.\n", nullptr, 0,
     [] { return C.ip4_nameserver.addr == ip4(9, 9, 9, 9); }},
    {"bad ip4.address", "debug.ports = 1\nip4.address = 198.18.x.1\n",
     "oryn.cfg(2): Illegal IPv4 addr '198.18.x.1'.\n", nullptr, 0, nullptr},
    {"ip6.address dhcpv6", "ip6.address = DHCPv6\n", nullptr, nullptr, 0,
     [] { return C.use_dhcp6 == 1; }},
    {"ip6.address static", "ip6.address = dhcpv6\nip6.address = FD00::18:1\n", nullptr, nullptr, 0,
     [] { return C.use_dhcp6 == 0 && ip6_is(C.ip6_address, "fd00::18:1"); }},
    {"ip6.address with an IPv4 tail", "ip6.address = ::ffff:198.18.0.2\n", nullptr, nullptr, 0,
     [] { return ip6_is(C.ip6_address, "::ffff:c612:2"); }},
    // No interface exists while the file is read, so a zone name is no zone.
    {"ip6.address with a zone name", "ip6.address = fe80::2%en0\n", nullptr, nullptr, 0,
     [] { return ip6_is(C.ip6_address, "fe80::2") && C.ip6_address.zone == 0; }},
    {"bad ip6.address keeps the last good one",
     "debug.ports = 1\nip6.address = fd00::1\nip6.address = fd00::1xyz\n"
     "ip6.address = 12345::1\nip6.address = fd00::1 junk\n",
     "oryn.cfg(3): Illegal IPv6 addr 'fd00::1xyz'.\n", nullptr, 0,
     [] { return C.use_dhcp6 == 0 && ip6_is(C.ip6_address, "fd00::1"); }},
    {"a too-long group is refused", "debug.ports = 1\nip6.address = 12345::1\n",
     "oryn.cfg(2): Illegal IPv6 addr '12345::1'.\n", nullptr, 0,
     [] { return ip6_is(C.ip6_address, "::"); }},
    {"adapter name is a host interface name", "debug.ports = 1\npcap.adapter_guid = veth-oryn0\n",
     "Setting GUID: veth-oryn0.\n", "Illegal", 0,
     [] { return std::strcmp(C.adapter_guid, "veth-oryn0") == 0; }},
    {"adapter name of 99 characters", "pcap.adapter_guid = " + name_99 + "\n", nullptr, nullptr, 0,
     [] { return std::strlen(C.adapter_guid) == 99; }},
    {"adapter name longer than the field",
     "debug.ports = 1\npcap.adapter_guid = " + name_100 + "\n", "Illegal adapter name '", nullptr,
     0, [] { return C.adapter_guid[0] == '\0'; }},
    {"application values",
     "app.ping.enable = 1\napp.ping.target = 198.18.0.1   \napp.sntp.mode = LISTEN\n"
     "app.sntp.server = \"pool;ntp\"\napp.httpd_netconn.listen_port = 8080\n",
     nullptr, nullptr, 0,
     [] {
         // Blanks after the ping target are cut, and LISTEN is matched in any case and stored as
         // 1. The quotes keep the ';' in the server name from starting a comment, and they stay
         // part of the stored text.
         return C.app.ping.enable == 1 && std::strcmp(C.app.ping.target, "198.18.0.1") == 0 &&
                C.app.sntp.mode == 1 && std::strcmp(C.app.sntp.server, "\"pool;ntp\"") == 0 &&
                C.app.httpd_netconn.listen_port == 8080;
     }},
    {"a key given twice keeps the last text", "app.ping.target = first\napp.ping.target = second\n",
     nullptr, nullptr, 0, [] { return std::strcmp(C.app.ping.target, "second") == 0; }},
    {"invalid sntp.mode", "debug.ports = 1\napp.sntp.mode = push\n",
     "oryn.cfg(2): invalid \"sntp.mode\": 'push'.\n", nullptr, 0, nullptr},
    {"a value that is only a comment is ignored",
     "debug.ports = 1\napp.ping.target = ;nothing\napp.sntp.server =   # none\n", nullptr,
     "Unknown", 0, [] { return C.app.ping.target == nullptr && C.app.sntp.server == nullptr; }},
    {"keys ignore ASCII case", "DEBUG.PBUF = 1\nApp.Ping.Enable = 2\nIP4.NETMASK = 255.0.0.0\n",
     nullptr, nullptr, 0,
     [] {
         // Three spellings of the case, each in another section, and each reaches its field.
         return C.pbuf == 1 && C.app.ping.enable == 2 && C.ip4_netmask.addr == ip4(255, 0, 0, 0);
     }},
    {"serial-link keys are ignored", "debug.ports = 1\nslip1.port = 3\nSLIP2.baud = 9600\n",
     nullptr, "Unknown", 0, nullptr},
    {"ports 2 echoes every line", "debug.ports = 2\ndebug.pbuf = 1 ; on\n",
     "line 2: 'debug.pbuf' = '1'\n", nullptr, 0, nullptr},
    {"ports 3 reports the matched row, 4 the number", "debug.ports = 4\ndebug.pbuf = 12\n",
     "got value 12/0xc from 'pbuf = 12'\n", nullptr, 0, nullptr},
    {"ports 3 names the kind", "debug.ports = 3\nip4.gateway = 198.18.0.1\n",
     "ARG_ATOIP4, matched 'ip4.gateway' = '198.18.0.1'\n", nullptr, 0, nullptr},
    {"a line longer than the buffer is skipped whole",
     "debug.ports = 1\n" + long_line + "debug.pbuf = 1\n",
     "oryn.cfg(2): Line longer than 498 characters skipped.\n", "Unknown", 0,
     [] { return C.app.ping.target == nullptr && C.pbuf == 1 && C.cfg_line == 3; }},
    {"a line of 498 characters fits", "app.ping.target = " + std::string(480, 'y') + "\n", nullptr,
     nullptr, 0, [] { return C.app.ping.target && std::strlen(C.app.ping.target) == 480; }},
    {"a NUL byte does not hide a long line",
     "debug.ports = 1\n" + nul_long_line + "debug.etharp = 1\n",
     "oryn.cfg(2): Line longer than 498 characters skipped.\n", "Unknown", 0,
     [] {
         // The text before the NUL has 20 bytes; with the NUL and 477 z's that makes 498, so
         // "debug.pbuf = 1" begins exactly where one full buffer ends. pbuf at 0 shows that this
         // tail was dropped with its line. etharp at 1 and cfg_line at 3 show that reading went on
         // with the next line and that the long one was counted once.
         return C.pbuf == 0 && C.app.ping.target == nullptr && C.etharp == 1 && C.cfg_line == 3;
     }},
    {"a line with a NUL byte is skipped", "debug.ports = 1\n" + nul_short_line,
     "oryn.cfg(2): Line with a NUL byte skipped.\n", nullptr, 0,
     [] { return C.app.ping.target == nullptr; }},
    {"numbers are read whole",
     "debug.ports = 1\ndebug.pbuf = 12abc\ndebug.ip4 = 1e9\ndebug.udp = -2147483648\n",
     "oryn.cfg(3): failed to match '1e9' as decimal in 'ip4'.\n", nullptr, 0,
     [] { return C.pbuf == 0 && C.ip4 == 0 && C.udp == INT32_MIN; }},
    {"a number longer than its field is refused, not cut",
     "debug.ports = 1\ndebug.pbuf = -2147483649\n",
     "oryn.cfg(2): Value -2147483649 exceedes range [-2147483648 - 2147483647].\n", nullptr, 0,
     [] { return C.pbuf == 0; }},
    {"group addresses are no station address",
     "debug.ports = 1\nether.mac_address = ff:ff:ff:ff:ff:ff\n"
     "ether.mac_address = 01:00:5e:00:00:01\nether.mac_address = 33-33-00-00-00-01\n",
     "oryn.cfg(3): Illegal MAC-address '01:00:5e:00:00:01'.\n", nullptr, 0,
     [] {
         // The first bytes 0xff, 0x01 and 0x33 all have their lowest bit set, which marks a group
         // address in Ethernet. All three lines are refused, so the field keeps its zeros.
         return mac_is(C.mac_address, {0, 0, 0, 0, 0, 0});
     }},
    {"addresses an interface cannot own",
     "debug.ports = 1\nip4.address = 255.255.255.255\nip4.address = 224.0.0.1\n"
     "ip4.address = 127.0.0.1\nip4.address = 240.0.0.1\n",
     "oryn.cfg(4): Illegal IPv4 addr '127.0.0.1'.\n", nullptr, 0,
     [] { return C.ip4_address.addr == 0; }},
    {"a netmask is one run of ones",
     "debug.ports = 1\nip4.netmask = 255.0.255.0\nip4.netmask = 0.0.0.0\n",
     "oryn.cfg(2): Illegal IPv4 netmask '255.0.255.0'.\n", nullptr, 0,
     [] { return C.ip4_netmask.addr == 0; }},
    {"control bytes of a key are shown escaped", "debug.ports = 1\nab\x1b[2Jcd = 1\n",
     "oryn.cfg(2): Unknown \"ab\\x1B[2Jcd\" key.\n", "\x1b", 0, nullptr},
    {"number beyond 32 bits", "debug.ports = 1\ndebug.pbuf = 9999999999\n",
     "oryn.cfg(2): Value 9999999999 exceedes range [-2147483648 - 2147483647].\n", nullptr, 0,
     [] { return C.pbuf == 0; }},
    {"static entry without an address", "debug.ports = 1\nether.static = 00:11:22:33:44:55\n",
     "oryn.cfg(2): Illegal static ether entry '00:11:22:33:44:55'.\n", nullptr, 0, nullptr},
    {"static entry with a bad MAC", "debug.ports = 1\nether.static = 00:11:22:33:44 198.18.0.9\n",
     "oryn.cfg(2): Illegal ether addr '00:11:22:33:44'.\n", nullptr, 0, nullptr},
    {"static entry with a bad address",
     "debug.ports = 2\nether.static = 00:11:22:33:44:55 198.18.0.300\n",
     "ok: 2, mac_str '00:11:22:33:44:55', ip_str '198.18.0.300'\n", nullptr, 0, nullptr},
    {"static entries wait for their interface; quit_on_error keeps a valid file",
     "debug.ports = 1\nquit_on_error = 1\nether.static = 02:11:22:33:44:55 198.18.0.9\n", nullptr,
     "etharp_add_static_entry", 0, nullptr},
    {"a group address is no neighbour",
     "debug.ports = 1\nether.static = 01:00:5e:00:00:09 198.18.0.9\n",
     "oryn.cfg(2): Illegal ether addr '01:00:5e:00:00:09'.\n", nullptr, 0, nullptr},
    {"busy-poll off by default", "debug.ports = 1\n", nullptr, nullptr, 0,
     [] { return C.busy_poll_us == 0; }},
    {"busy-poll for a time", "pcap.busy_poll_us = 50\n", nullptr, nullptr, 0,
     [] { return C.busy_poll_us == 50; }},
    {"busy-poll for ever", "pcap.busy_poll_us = 50\npcap.busy_poll_us = Forever\n", nullptr,
     nullptr, 0, [] { return C.busy_poll_us == -1; }},
    {"busy-poll values that cannot be right",
     "debug.ports = 1\npcap.busy_poll_us = 12abc\npcap.busy_poll_us = 1000001\n"
     "pcap.busy_poll_us = -2\n",
     "oryn.cfg(4): Illegal busy-poll time '-2' (off, forever, -1 or 0 to 1000000).\n", nullptr, 0,
     [] { return C.busy_poll_us == 0; }},
};

// The read alone, without a CHECK line, for tests that look at nothing but the messages.
void run_cfg_case(void *arg) {
    const auto *home = static_cast<const TempHome *>(arg);
    init_from(home->dir().c_str());
}

// run_in_child passes one pointer on and the folder takes it, so the row travels through this
// variable. It has to be set before the child is started.
const CfgCase *current_case;

void run_cfg_case_and_check(void *arg) {
    run_cfg_case(arg);
    bool ok = current_case->check == nullptr || current_case->check();
    // Printed only if the read came back. The word CHECK therefore also tells whether the process
    // outlived the file, and the first quit_on_error row rejects it for that reason.
    std::printf("console\nCHECK %s\n", ok ? "ok" : "failed");
}

// Each row gets a folder and a child of its own, so no setting leaks into the next row. The exit
// status is compared first, then the texts, and last the verdict on the record that the child
// printed.
START_TEST(cfg_file_table) {
    for (const CfgCase &c : cfg_file_cases) {
        TempHome home;
        home.write(c.file);
        current_case = &c;
        // No row expects -1, so a status that is not filled in fails the comparison.
        int status = -1;
        std::string out = run_in_child(run_cfg_case_and_check, &home, nullptr, &status);
        ck_assert_msg(status == c.exit_status, "%s: exit status %d\n%s", c.name, status,
                      out.c_str());
        ck_assert_msg(contains(out, c.expect), "%s: missing '%s' in\n%s", c.name, c.expect,
                      out.c_str());
        ck_assert_msg(c.reject == nullptr || !contains(out, c.reject), "%s: unexpected '%s' in\n%s",
                      c.name, c.reject, out.c_str());
        // A child that ended inside the read had no chance to print its verdict; for those rows
        // the status and the texts are the whole test.
        if (c.exit_status == 0) {
            ck_assert_msg(contains(out, "CHECK ok"), "%s: record check failed\n%s", c.name,
                          out.c_str());
        }
    }
}
END_TEST

// A failed conversion prints its own line, then the unknown-key line.
START_TEST(cfg_failed_conversion_then_unknown_key) {
    TempHome home;
    home.write("debug.ports = 1\ndebug.pbuf = yes\n");
    std::string out = run_in_child(run_cfg_case, &home, nullptr);
    size_t first = out.find("failed to match 'yes' as decimal in 'pbuf'.");
    size_t second = out.find("Unknown \"debug.pbuf\" key.");
    // The order matters as well as the presence. With quit_on_error the first of the two would be
    // the last line printed, which the row "quit_on_error stops at a bad value" pins down.
    ck_assert_msg(first != std::string::npos && second != std::string::npos && first < second, "%s",
                  out.c_str());
}
END_TEST

// ---- defaults and lookup --------------------------------------------------------

void check_defaults(void *) {
    init_from(nullptr);
    // A sample of the switches, folded into one digit, so that the expected line stays short.
    bool zero_switches = C.none == 0 && C.pbuf == 0 && C.ports == 0 && C.halt == 0;
    std::printf("%d %d %d %d %d %d %d\n", C.color.start, C.color.time, C.color.args, C.color.warn,
                zero_switches, C.ip4_nameserver.addr == ip4(9, 9, 9, 9), C.cfg_file[0] == '\0');
}

START_TEST(cfg_defaults_without_file) {
    std::string out = run_in_child(check_defaults, nullptr, nullptr);
    ck_assert_str_eq(out.c_str(), "10 12 15 12 1 1 1\n");
}
END_TEST

// A program that never reads a configuration file still gets a closed debug
// gate from start-up: a switched-off message costs one load and a branch,
// not a call into the back end. Switches set before start-up open it.
void print_gate_after_init(void *arg) {
    // The argument is just a flag: null leaves the switches as the program starts with them,
    // anything else turns two on. They are written straight into the record before oryn_init,
    // because the gate is worked out during start-up.
    if (arg != nullptr) {
        oryn_cfg.pbuf = 1;
        oryn_cfg.trace = 1;
    }
    oryn_init();
    // Two views of the same gate: whether it is closed altogether, and whether a pbuf trace
    // message would pass. Closed gives "1 0", opened gives "0 1".
    std::printf("%d %d\n", oryn_debug_gate == 0, ORYN_DEBUG_GATE_OPEN(PBUF_DEBUG | ORYN_DBG_TRACE));
}

START_TEST(debug_gate_follows_switches_from_start_up) {
    // Only the address is used, to have something that is not null; the value is not read.
    static int on = 1;
    const std::string off_out = run_in_child(print_gate_after_init, nullptr, nullptr);
    ck_assert_str_eq(off_out.c_str(), "1 0\n");
    const std::string on_out = run_in_child(print_gate_after_init, &on, nullptr);
    ck_assert_str_eq(on_out.c_str(), "0 1\n");
}
END_TEST

void read_from_appdata(void *arg) {
    // HOME comes first in the look-up, so it has to be gone for the reader to turn to APPDATA.
    unsetenv("HOME");
    setenv("APPDATA", static_cast<const TempHome *>(arg)->dir().c_str(), 1);
    oryn_cfg_init();
    std::printf("pbuf=%d file=%s\n", C.pbuf, C.cfg_file);
}

void read_with_long_home(void *arg) {
    // A folder name that makes the path longer than 260 characters: the
    // file is not opened (a cut path would name another file).
    std::string dir = static_cast<const TempHome *>(arg)->dir();
    // "/tmp/oryn_cfg_" and six characters make 20; a slash, 250 d's and "/oryn.cfg" bring the path
    // to 280, over the limit of 260. The folder name itself stays below the 255 bytes that common
    // file systems allow, so it can be created.
    std::string deep = dir + "/" + std::string(250, 'd');
    mkdir(deep.c_str(), 0700);
    std::string file = deep + "/oryn.cfg";
    // The file really is there, so a null result below comes from the length of the path and not
    // from a missing file.
    FILE *f = std::fopen(file.c_str(), "w");
    if (f != nullptr) {
        std::fputs("debug.pbuf = 1\n", f);
        std::fclose(f);
    }
    setenv("HOME", deep.c_str(), 1);
    FILE *opened = oryn_open_config_file("oryn.cfg");
    std::printf("opened=%d\n", opened != nullptr);
    if (opened != nullptr) std::fclose(opened);
    // The parent's TempHome knows its own oryn.cfg and nothing of this subfolder. Left behind, it
    // would keep the parent's rmdir from removing the folder.
    unlink(file.c_str());
    rmdir(deep.c_str());
}

START_TEST(cfg_lookup_home_then_appdata) {
    TempHome home;
    home.write("debug.pbuf = 3\n");
    std::string out = run_in_child(read_from_appdata, &home, nullptr);
    // The recorded name is the full path, so this also proves that the file came from the APPDATA
    // folder.
    std::string want = "pbuf=3 file=" + home.file() + "\n";
    ck_assert_str_eq(out.c_str(), want.c_str());
    out = run_in_child(read_with_long_home, &home, nullptr);
    ck_assert_str_eq(out.c_str(), "opened=0\n");
}
END_TEST

// ether.static entries are kept while the file is read (no interface exists
// yet) and go into the ARP table once the interface is up; one that no
// interface routes to is reported with its line.
void static_entries_after_interface(void *arg) {
    // The read comes before oryn_init and before the interface exists, as in a real start, so the
    // entries must be kept until they can be used.
    init_from(static_cast<const TempHome *>(arg)->dir().c_str());
    oryn_init();
    kit::TestNetif test_if;
    netif &nif = test_if.nif;
    // Without an interface there is nothing to test; returning without output makes the parent
    // miss "found=1" and fail.
    if (test_if.add(kit::ip4(198, 18, 0, 1), kit::ip4(255, 255, 255, 0),
                    kit::ip4(198, 18, 0, 254)) == nullptr) {
        return;
    }
    // This is the moment at which the kept entries enter the ARP table. Called before the
    // interface was added, it would find no route for either of them.
    oryn_cfg_apply_static_entries();
    const ip4_addr_t peer = kit::ip4(198, 18, 0, 9);
    eth_addr *mac = nullptr;
    const ip4_addr_t *ip = nullptr;
    const int found = etharp_find_addr(&nif, &peer, &mac, &ip);
    std::printf("found=%d mac=%02x:%02x\n", found >= 0, found >= 0 ? mac->addr[0] : 0,
                found >= 0 ? mac->addr[5] : 0);
    // The stack works with the caller's own structure, so the interface has to be taken out before
    // test_if goes out of scope.
    netif_remove(&nif);
}

START_TEST(cfg_static_entries_applied_with_the_interface) {
    TempHome home;
    home.write("debug.ports = 1\nether.static = 02:11:22:33:44:55 198.18.0.9\n"
               "ether.static = 02:11:22:33:44:66 198.19.0.9\n");
    std::string out = run_in_child(static_entries_after_interface, &home, nullptr);
    ck_assert_msg(contains(out, "oryn.cfg(3): etharp_add_static_entry() failed: -4/") &&
                      contains(out, "found=1 mac=02:55\n") && !contains(out, "oryn.cfg(2)"),
                  "%s", out.c_str());
}
END_TEST

// ---- which files are read ----------------------------------------------------------

void print_file_status(void *arg) {
    init_from(static_cast<const TempHome *>(arg)->dir().c_str());
    const char *path = nullptr;
    unsigned errors = 0;
    // A null result means that the file was read, even if single lines were refused; those are
    // counted in `errors`. The path is reported for a missing file as well.
    const char *problem = oryn_cfg_file_status(&path, &errors);
    std::printf("problem=%s path=%s errors=%u pbuf=%d\n", problem ? problem : "none", path, errors,
                C.pbuf);
}

// Only a regular file is read, and only up to a size cap: a link to a
// device that never ends, or a FIFO without a writer, must not hang the
// start (the case's time-out catches a hang).
START_TEST(cfg_only_a_regular_file_is_read) {
    // `make` puts something at the path where the reader will look, and `problem` is the expected
    // text, with "none" standing for a null result.
    struct {
        const char *name;
        void (*make)(const std::string &path);
        const char *problem;
    } cases[] = {
        {"missing", [](const std::string &) {}, "missing"},
        {"link to /dev/zero", [](const std::string &p) { (void)!symlink("/dev/zero", p.c_str()); },
         "not a regular file"},
        {"FIFO without a writer", [](const std::string &p) { mkfifo(p.c_str(), 0600); },
         "not a regular file"},
        {"directory", [](const std::string &p) { mkdir(p.c_str(), 0700); }, "not a regular file"},
        {"larger than the cap",
         [](const std::string &p) {
             FILE *f = std::fopen(p.c_str(), "w");
             // A valid setting at the very start: pbuf staying 0 proves that a file over the cap
             // is refused as a whole and not read up to the cap.
             std::fputs("debug.pbuf = 1\n", f);
             // Each padding line has 12 bytes, so 100000 of them make 1200000, which is above the
             // 1048576 of 1 MiB.
             for (int i = 0; i < 100000; i++)
                 std::fputs("; padding ;\n", f);
             std::fclose(f);
         },
         "larger than 1 MiB"},
        {"regular file",
         [](const std::string &p) { TempHome::write_to(p, "debug.pbuf = 1\nx = 1\n"); }, "none"},
    };
    for (const auto &c : cases) {
        TempHome home;
        c.make(home.file());
        std::string out = run_in_child(print_file_status, &home, nullptr);
        // Needed for the directory case, as TempHome's unlink cannot remove a directory. For the
        // other cases rmdir just fails and changes nothing.
        rmdir(home.file().c_str());
        // Only the regular file is read. Its "x = 1" is an unknown key and gives errors=1, and its
        // first line gives pbuf=1; for the others both figures must be 0.
        const bool read = std::strcmp(c.problem, "none") == 0;
        const std::string want = std::string("problem=") + c.problem + " path=" + home.file() +
                                 " errors=" + (read ? "1" : "0") + " pbuf=" + (read ? "1" : "0") +
                                 "\n";
        ck_assert_msg(out == want, "%s: got '%s', want '%s'", c.name, out.c_str(), want.c_str());
    }
}
END_TEST

#ifdef ORYN_DEMO_PATH
// The demo cannot start without an adapter; it says which file it read and
// what was wrong with it.
START_TEST(demo_names_the_file_and_the_problem) {
    // The demo is started as a program of its own, so these rows test what a user sees. None of
    // the files names an adapter, so each run ends early.
    struct {
        const char *name;
        const char *file; // nullptr: no file; "/": a directory in its place
        std::vector<std::string> expect;
    } cases[] = {
        {"no file", nullptr, {"configuration file ", "/oryn.cfg: missing\n"}},
        {"a directory", "/", {"/oryn.cfg: not a regular file\n"}},
        {"no adapter line", "debug.pbuf = 1\n", {"no adapter set: ", "/oryn.cfg needs pcap."}},
        {"refused lines",
         "debug.pbuf = x\nip4.address = 127.0.0.1\n",
         {"/oryn.cfg: 2 line(s) refused (set debug.ports = 1 to see which)\n", "no adapter set"}},
    };
    for (const auto &c : cases) {
        TempHome home;
        if (c.file != nullptr && std::strcmp(c.file, "/") == 0) {
            mkdir(home.file().c_str(), 0700);
        } else if (c.file != nullptr) {
            home.write(c.file);
        }
        // HOME is set for the demo alone. Standard input is empty, so the demo cannot wait for a
        // key, and both output streams are joined into one. The shell's echo adds the demo's exit
        // status to the text, because pclose would give that of the echo.
        const std::string command =
            "HOME='" + home.dir() + "' '" ORYN_DEMO_PATH "' </dev/null 2>&1; echo status=$?";
        FILE *p = popen(command.c_str(), "r");
        ck_assert_ptr_nonnull(p);
        std::string out;
        char buf[512];
        size_t n;
        // Read to the end before the pipe is closed; closing it early would cut the demo off in
        // the middle of its output, and the status line comes last.
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        rmdir(home.file().c_str());
        // The same status for all rows: the demo gives up in an orderly way, whatever was wrong
        // with the file.
        ck_assert_msg(contains(out, "status=2\n"), "%s: %s", c.name, out.c_str());
        for (const std::string &e : c.expect)
            ck_assert_msg(contains(out, e.c_str()), "%s: no '%s' in %s", c.name, e.c_str(),
                          out.c_str());
    }
}
END_TEST
#endif

// ---- conversions of the row kinds -------------------------------------------------

using oryn::cfg::ConfigKey;
using oryn::cfg::ValueKind;

// One place to store for each width and type that the rows below need. The children write to their
// own copy, so each case starts from zeros.
struct Dest {
    uint8_t b;
    uint16_t w;
    uint32_t l;
    int32_t i;
    char text[ORYN_CFG_STRCPY_LEN];
    ip4_addr_t a4;
    ip6_addr_t a6;
};
Dest dest;

struct ConvCase {
    ConfigKey row;
    const char *value;
    int result;
    const char *expect; // in the output
    // 0 also means "not compared", which is what rows for addresses, texts and refused values use.
    long stored;        // the number stored (numeric kinds)
};

// The rows go to both ends of each range: 255 fits a byte, while 256 and -1 do not. The hex kinds
// take "0x1F" and "x20" as hex, but a bare "17" as decimal 17. Too large a value names its range
// differently by notation: hex_long reports one from -2147483648 for the decimal 9999999999 and
// one from 0 for 0x100000000.
const ConvCase conv_cases[] = {
    {oryn::cfg::byte_key("k", &dest.b), "255", 1, nullptr, 255},
    {oryn::cfg::byte_key("k", &dest.b), "256", 0, "Value 256 exceedes range [0 - 255].\n", 0},
    {oryn::cfg::byte_key("k", &dest.b), "-1", 0, "Value -1 exceedes range [0 - 255].\n", 0},
    {oryn::cfg::word_key("k", &dest.w), "65535", 1, nullptr, 65535},
    {oryn::cfg::word_key("k", &dest.w), "65536", 0, "exceedes range [0 - 65535]", 0},
    {oryn::cfg::hex_byte_key("k", &dest.b), "0x1F", 1, nullptr, 0x1f},
    {oryn::cfg::hex_byte_key("k", &dest.b), "x20", 1, nullptr, 0x20},
    {oryn::cfg::hex_byte_key("k", &dest.b), "17", 1, nullptr, 17},
    {oryn::cfg::hex_byte_key("k", &dest.b), "0x100", 0, "Value 256 exceedes range", 0},
    {oryn::cfg::hex_byte_key("k", &dest.b), "zz", 0,
     "failed to match 'zz' as hex or decimal in 'k'.", 0},
    {oryn::cfg::hex_word_key("k", &dest.w), "0xFFFF", 1, nullptr, 0xffff},
    {oryn::cfg::hex_long_key("k", &dest.l), "0xDEADBEEF", 1, nullptr, 0xdeadbeefL},
    {oryn::cfg::hex_long_key("k", &dest.l), "0x10", 1, nullptr, 16},
    {oryn::cfg::hex_long_key("k", &dest.l), "17", 1, nullptr, 17},
    {oryn::cfg::hex_long_key("k", &dest.l), "4294967295", 1, nullptr, 4294967295L},
    {oryn::cfg::hex_long_key("k", &dest.l), "9999999999", 0,
     "Value 9999999999 exceedes range [-2147483648 - 4294967295].\n", 0},
    {oryn::cfg::hex_long_key("k", &dest.l), "0x100000000", 0,
     "Value 4294967296 exceedes range [0 - 4294967295].\n", 0},
    {oryn::cfg::hex_byte_key("k", &dest.b), "0x", 0,
     "failed to match '0x' as hex or decimal in 'k'.", 0},
    {oryn::cfg::hex_word_key("k", &dest.w), "0x12g", 0,
     "failed to match '0x12g' as hex or decimal in 'k'.", 0},
    {oryn::cfg::int_key("k", &dest.i), "-42", 1, nullptr, -42},
    {oryn::cfg::make_key("k", ValueKind::ATOI_3, &dest.i, nullptr), "7", 1,
     "ARG_??, matched 'k' = '7'", 7},
    {oryn::cfg::ip4_key("k", &dest.a4), "198.18.1.2", 1, nullptr, 0},
    {oryn::cfg::ip6_key("k", &dest.a6), "::1", 1, "ARG_ATOIP6", 0},
    {oryn::cfg::ip6_key("k", &dest.a6), "1::2::3", 0, "Illegal IPv6-address: '1::2::3'.", 0},
    // The file is read before the stack runs: a name fails at once, an
    // address text needs no resolver.
    {oryn::cfg::resolve_key("k", &dest.a4), "example", 0,
     ORYN_NETDB ? "Cannot resolve 'example': the stack is not started yet.\n"
                : "Cannot resolve 'example'.\n",
     0},
    {oryn::cfg::resolve_key("k", &dest.a4), "198.18.1.2", 1, nullptr, 0},
    {oryn::cfg::strcpy_key("k", &dest.text), "short", 1, "ARG_STRCPY", 0},
    {oryn::cfg::make_key("k", ValueKind::ATOI, nullptr, nullptr), "1", 0,
     "No storage for \"k\", type ATOI (0).\n", 0},
    {oryn::cfg::make_key("k", ValueKind::FUNC, nullptr, nullptr), "1", 0,
     "No storage for \"k\", type FUNC (12).\n", 0},
    {oryn::cfg::make_key("k", static_cast<ValueKind>(13), &dest.i, nullptr), "v", 0,
     "Something wrong in oryn_parse_config_table(): 'k' = 'v'. type = ?? (13).\n", 0},
};

// Reads back the field that a row of this kind writes, so the child can print one number whatever
// the width. Address and text kinds give 0, which the test does not compare.
long stored_number(ValueKind kind) {
    switch (kind) {
    case ValueKind::ATOB:
    case ValueKind::ATOX_B:
        return dest.b;
    case ValueKind::ATOW:
    case ValueKind::ATOX_W:
        return dest.w;
    case ValueKind::ATOX_8:
        // With a 64-bit long each 32-bit value stays positive, so 0xDEADBEEF prints as 3735928559
        // and matches the table.
        return static_cast<long>(dest.l);
    case ValueKind::ATOI:
    case ValueKind::ATOI_3:
        return dest.i;
    default:
        return 0;
    }
}

void run_conversion(void *arg) {
    const auto *c = static_cast<const ConvCase *>(arg);
    init_from(nullptr);
    // Some rows look for the "matched" line with the name of the kind, which is printed from level
    // 3 on. Set after the read, so that the read cannot put it back to its default.
    oryn_cfg.ports = 3;
    // A table of one row. The key "k" is the one that the rows carry, so the look-up succeeds and
    // the result depends on the conversion alone.
    int result = oryn_parse_config_table(&c->row, 1, "k", c->value);
    // The leading line end puts the result on a line of its own, whatever the reader printed
    // before it.
    std::printf("\nresult=%d stored=%ld\n", result,
                stored_number(static_cast<ValueKind>(c->row.kind)));
}

// The exported line reader yields key and value with comments and trailing
// blanks cut, and skips comment, blank and unparsable lines.
START_TEST(cfg_public_line_reader) {
    static char text[] = "# comment\n; also\n\nkey = value ; note\n  indented = skipped\n"
                         "x = 1 # c\nquoted = \"a;b\"\n";
    // The size leaves out the terminating NUL of the array; with it the reader would meet one more
    // line, holding just a NUL byte.
    FILE *f = fmemopen(text, sizeof text - 1, "r");
    ck_assert_ptr_nonnull(f);
    const char *key = nullptr;
    const char *value = nullptr;
    // Seven lines go in and three pairs come out. "  indented = skipped" looks like a setting, but
    // its leading blanks rule it out; "a;b" keeps its semicolon because it is quoted.
    const char *expect[][2] = {{"key", "value"}, {"x", "1"}, {"quoted", "\"a;b\""}};
    for (const auto &e : expect) {
        ck_assert_int_eq(oryn_parse_config_line(f, &key, &value), 1);
        ck_assert_str_eq(key, e[0]);
        ck_assert_str_eq(value, e[1]);
    }
    // 0 means the end of the file. Skipped lines do not show up as a result of their own.
    ck_assert_int_eq(oryn_parse_config_line(f, &key, &value), 0);
    std::fclose(f);
}
END_TEST

START_TEST(cfg_conversion_table) {
    for (const ConvCase &c : conv_cases) {
        // run_in_child takes a plain pointer to void, hence the cast; run_conversion turns it back
        // into a const one and does not write through it.
        std::string out = run_in_child(run_conversion, const_cast<ConvCase *>(&c), nullptr);
        char want[64];
        std::snprintf(want, sizeof want, "result=%d", c.result);
        ck_assert_msg(contains(out, want), "'%s': %s", c.value, out.c_str());
        ck_assert_msg(contains(out, c.expect), "'%s': missing '%s' in %s", c.value, c.expect,
                      out.c_str());
        // The line end in the wanted text matters: without it a stored 170 would pass for 17.
        if (c.result == 1 && c.stored != 0) {
            std::snprintf(want, sizeof want, "stored=%ld\n", c.stored);
            ck_assert_msg(contains(out, want), "'%s': %s", c.value, out.c_str());
        }
    }
    ck_assert_str_eq(oryn::cfg::kind_name(3), "??");
    ck_assert_str_eq(oryn::cfg::kind_name(8), "??");
    ck_assert_str_eq(oryn::cfg::kind_name(10), "STRCPY");
    ck_assert_str_eq(oryn::cfg::kind_name(13), "??");
}
END_TEST

void strcpy_cut(void *) {
    init_from(nullptr);
    // 150 characters for a field of ORYN_CFG_STRCPY_LEN. 99 of them and the terminator are kept,
    // and the result is still 1: for this kind a cut is no error, unlike an adapter name, which is
    // refused when it is too long.
    std::string value(150, 'c');
    ConfigKey row = oryn::cfg::strcpy_key("k", &dest.text);
    int result = oryn::cfg::parse_config_table(&row, 1, "k", value.c_str());
    std::printf("%d %zu\n", result, std::strlen(dest.text));
}

START_TEST(cfg_strcpy_cuts_to_field) {
    std::string out = run_in_child(strcpy_cut, nullptr, nullptr);
    ck_assert_str_eq(out.c_str(), "1 99\n");
}
END_TEST

// ---- debug output -----------------------------------------------------------------

// Settings of one debug-output case, applied after a read without a file.
struct DebugSetup {
    // The order counts, because the rows of debug_cases fill these fields by position: {1, 1, 0,
    // 1, 1, 0, 0} turns on pbuf and trace, and shows the time and the kind.
    int32_t pbuf, trace, state, show_time, show_bits, show_fqfn, ports;
};

// Starts from the defaults, so that switches the setup does not mention are known as well.
void apply(const DebugSetup &s) {
    init_from(nullptr);
    oryn_cfg.pbuf = s.pbuf;
    oryn_cfg.trace = s.trace;
    oryn_cfg.state = s.state;
    oryn_cfg.show_time = s.show_time;
    oryn_cfg.show_bits = s.show_bits;
    oryn_cfg.show_fqfn = s.show_fqfn;
    oryn_cfg.ports = s.ports;
    // Writing to the record directly tells nobody. This has to follow the last assignment, so that
    // the debug output works with the new switches.
    oryn_debug_switches_changed();
}

// One message through the three back-end calls (ORYN_DEBUGF makes them as
// one, _oryn_debug_message), with a chosen path and line. The text is the
// format: the back end looks at its end for the line end.
#define message(flags, path, line, text)                                                           \
    do {                                                                                           \
        if (_oryn_debug_start((flags), (path), (line)) == 1) {                                     \
            _oryn_printf(text);                                                                    \
            _oryn_debug_end();                                                                     \
        }                                                                                          \
    } while (0)

// The ON bit lets a message through at all. The kind bit makes it depend on that kind's switch too
// and gives it its label; a message with neither kind is printed even when trace and state are
// off.
constexpr unsigned kTrace = ORYN_DBG_ON | ORYN_DBG_TRACE;
constexpr unsigned kState = ORYN_DBG_ON | ORYN_DBG_STATE;

void debug_none(void *) {
    TempHome home;
    home.write("debug.none = 1\ndebug.pbuf = 1\ndebug.trace = 1\ndebug.ports = 2\n"
               "debug.show_time = 1\n");
    init_from(home.dir().c_str());
    // The switches still hold the values of the file here, 1, 1 and 2: debug.none does its work at
    // the first message and not during the read.
    std::printf("before=%d%d%d|", C.pbuf, C.trace, C.ports);
    message(kTrace, "src/core/pbuf", 1, "must not show\n");
    // A source under this path is printed without any module switch, so it shows that debug.none
    // stops more than the switched modules.
    message(kTrace, "apps/test", 2, "nor this\n");
    // The first message has cleared the switches, while `none` itself stays 1.
    std::printf("after=%d%d%d%d none=%d\n", C.pbuf, C.trace, C.ports, C.show_time, C.none);
}

START_TEST(debug_none_silences_and_clears) {
    std::string out = run_in_child(debug_none, nullptr, nullptr);
    ck_assert_str_eq(out.c_str(), "before=112|after=0000 none=1\n");
}
END_TEST

struct DebugCase {
    const char *name;
    DebugSetup setup;
    unsigned flags;
    const char *path;
    const char *pattern; // the whole output, as a regular expression
};

// The rows change one thing at a time around the same message, so the patterns show where each
// part of the header comes from: time, name, line, kind. The "full path" row keeps the folders,
// and the Windows row drops a path with backslashes down to the file name. "nosuchmod" belongs to
// no switch, so it gets a warning and is still printed.
const DebugCase debug_cases[] = {
    {"module switch off", {0, 1, 1, 1, 1, 0, 0}, kTrace, "src/core/pbuf", ""},
    {"kind switch off", {1, 0, 1, 0, 0, 0, 0}, kTrace, "src/core/pbuf", ""},
    {"flags 0", {1, 1, 1, 0, 0, 0, 0}, 0, "src/core/pbuf", ""},
    {"trace with time and kind",
     {1, 1, 0, 1, 1, 0, 0},
     kTrace,
     "src/core/pbuf",
     R"(^[0-9]+\.[0-9]{3} pbuf\(42\): \(TRACE\) hello\n$)"},
    {"state kind",
     {1, 0, 1, 0, 1, 0, 0},
     kState,
     "src/core/pbuf",
     R"(^pbuf\(42\): \(STATE\) hello\n$)"},
    {"no kind bits, no label",
     {1, 0, 0, 0, 1, 0, 0},
     ORYN_DBG_ON,
     "src/core/pbuf",
     R"(^pbuf\(42\): hello\n$)"},
    {"full path",
     {1, 1, 0, 0, 0, 1, 0},
     kTrace,
     "src/core/pbuf",
     R"(^src/core/pbuf\(42\): hello\n$)"},
    {"windows path and extension",
     {1, 1, 0, 0, 0, 0, 0},
     kTrace,
     "C:\\oryn\\src\\core\\pbuf.c",
     R"(^pbuf\.c\(42\): hello\n$)"},
    {"tcpip maps to the tcp switch", {0, 1, 0, 0, 0, 0, 0}, kTrace, "src/api/tcpip", ""},
    {"a test source is always on",
     {0, 1, 0, 0, 0, 0, 0},
     kTrace,
     "apps/test",
     R"(^test\(42\): hello\n$)"},
    {"unmapped module warns and prints",
     {0, 1, 0, 0, 0, 0, 0},
     kTrace,
     "src/core/nosuchmod",
     R"(^oryn_debug\.cpp\([0-9]+\): No match for 'nosuchmod' called from ORYN_DEBUGF\(\) at src/core/nosuchmod\(42\)\.\nnosuchmod\(42\): hello\n$)"},
    {"CPU speed with ports 2",
     {1, 1, 0, 1, 0, 0, 2},
     kTrace,
     "src/core/pbuf",
     R"(^oryn_debug\.cpp\([0-9]+\): CPU speed: [0-9]+\.[0-9]{3} MHz\n[0-9.]+ pbuf\(42\): hello\n$)"},
};

void run_debug_case(void *arg) {
    const auto *c = static_cast<const DebugCase *>(arg);
    apply(c->setup);
    // The patterns look for this line number as "(42)".
    message(c->flags, c->path, 42, "hello\n");
}

START_TEST(debug_output_table) {
    for (const DebugCase &c : debug_cases) {
        std::string out = run_in_child(run_debug_case, const_cast<DebugCase *>(&c), nullptr);
        ck_assert_msg(std::regex_search(out, std::regex(c.pattern)), "%s: got '%s'", c.name,
                      out.c_str());
    }
}
END_TEST

void debug_existing_unmapped_and_continuation(void *) {
    apply({1, 1, 0, 0, 0, 0, 0});
    // An unmapped source that exists is printed without the warning.
    message(kTrace, __FILE__, 7, "exists\n");
    // A message without a line end: the next one continues without header.
    message(kTrace, "src/core/pbuf", 1, "part one, ");
    // The message before ended without a line end, so this one is joined to it and "pbuf(2)"
    // appears nowhere. The next message starts a line again and gets its header back.
    message(kTrace, "src/core/pbuf", 2, "part two\n");
    message(kTrace, "src/core/pbuf", 3, "next\n");
    // The inner brackets hold the whole printf argument list. The macro takes file and line from
    // where it stands, so the pattern accepts any number there.
    ORYN_DEBUGF(ORYN_DBG_ON | ORYN_DBG_TRACE, ("macro %d\n", 5));
    // Flags without the ON bit: the expected output ends with the line before.
    ORYN_DEBUGF(0, ("compiled off\n"));
}

START_TEST(debug_headers_and_macro) {
    std::string out = run_in_child(debug_existing_unmapped_and_continuation, nullptr, nullptr);
    std::regex want(R"(^test_oryn_cfg\.cpp\(7\): exists\npbuf\(1\): part one, part two\n)"
                    R"(pbuf\(3\): next\ntest_oryn_cfg\.cpp\([0-9]+\): macro 5\n$)");
    ck_assert_msg(std::regex_search(out, want), "got '%s'", out.c_str());
}
END_TEST

void colours_on_pipe(void *) {
    // Time, kind and the extra messages of ports 2 are all on, so each part that could be coloured
    // is printed once into the pipe.
    apply({1, 1, 0, 1, 1, 0, 2});
    message(kTrace, "src/core/pbuf", 1, "plain\n");
    // A direct request for a colour must stay without effect too, not just the ones made for a
    // message header.
    oryn_set_color(12);
    oryn_set_color(0);
    std::printf("terminal=%d\n", oryn::console::stdout_is_terminal());
}

START_TEST(debug_no_colours_when_not_a_terminal) {
    std::string out = run_in_child(colours_on_pipe, nullptr, nullptr);
    ck_assert_msg(out.find('\033') == std::string::npos, "%s", out.c_str());
    ck_assert_msg(contains(out, "pbuf(1): (TRACE) plain\n") && contains(out, "terminal=0"), "%s",
                  out.c_str());
}
END_TEST

// With standard output on a pseudo-terminal the header and text carry SGR
// sequences and every message ends with a reset.
void colours_on_terminal(void *) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after both calls. A return without output makes the
    // parent's check fail.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // Text still buffered belongs to the pipe; without this it would be written to the terminal
    // after the switch.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    // Called with the terminal already in place, so that the back end sees a terminal when it
    // decides about colours.
    apply({1, 1, 0, 0, 0, 0, 0});
    // Differs from the default of 15, so the text colour in the output can be told to come from
    // this field.
    oryn_cfg.color.args = ORYN_COLOR_YELLOW;
    message(kTrace, "src/core/pbuf", 1, "coloured\n");
    // Sends the message into the terminal while descriptor 1 still leads there; the line after it
    // gives the pipe back for the report.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    // The terminal hands the output over in pieces: read until it has been
    // quiet for a while.
    std::string raw;
    char buf[512];
    pollfd pfd{master, POLLIN, 0};
    // The slave stays open in this process, so the master never reports an end. 200 ms without
    // data is taken as the end instead.
    while (poll(&pfd, 1, 200) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    // The terminal turns "\n" into "\r\n"; show the escapes readably.
    std::string text;
    for (char ch : raw)
        text += ch == '\033' ? std::string("<ESC>") : std::string(1, ch);
    std::printf("%s", text.c_str());
}

START_TEST(debug_colours_on_a_terminal) {
    std::string out = run_in_child(colours_on_terminal, nullptr, nullptr);
    // The header comes in the start colour, whose default 10 is sent as 0;92, and the text in
    // yellow as 0;33. The reset follows the line end, so the next line of the terminal starts
    // without colour.
    ck_assert_msg(contains(out, "<ESC>[0;92mpbuf(1): <ESC>[0;33mcoloured\r\n<ESC>[0m"), "got '%s'",
                  out.c_str());
}
END_TEST

// ---- string helpers and console ------------------------------------------------------

START_TEST(basename_cases) {
    // Both kinds of slash end a folder, also when mixed. A colon counts only after a drive letter,
    // which is why "1:x" stays whole. A path that ends in a slash has an empty name.
    struct {
        const char *path;
        const char *want;
    } cases[] = {
        {"", ""},
        {"pbuf", "pbuf"},
        {"src/core/pbuf.cpp", "pbuf.cpp"},
        {"C:\\oryn\\src\\pbuf.c", "pbuf.c"},
        {"C:pbuf.c", "pbuf.c"},
        {"a\\b/c", "c"},
        {"dir/", ""},
        {"1:x", "1:x"},
    };
    for (const auto &c : cases)
        ck_assert_str_eq(oryn_basename(c.path), c.want);
    ck_assert_ptr_null(oryn_basename(nullptr));
    const char *empty = "";
    // The result points into the argument and is no copy, so it lives just as long as the path
    // does.
    ck_assert_ptr_eq(oryn_basename(empty), empty);
}
END_TEST

START_TEST(strlcpy_cases) {
    char buf[8];
    // A filler that occurs in none of the copied texts, so a byte written too far can be seen.
    std::memset(buf, 'z', sizeof buf);
    ck_assert_uint_eq(oryn_strlcpy(buf, "abc", 4), 3);
    ck_assert_str_eq(buf, "abc");
    // The result is the length of the source, not of the copy: size 4 keeps "abc" and the
    // terminator, and 6 comes back. A result that is not below the size therefore means that the
    // text was cut.
    ck_assert_uint_eq(oryn_strlcpy(buf, "abcdef", 4), 6);
    ck_assert_str_eq(buf, "abc");
    ck_assert_int_eq(buf[4], 'z'); // nothing written past the size
    // Size 1 has room for the terminator alone, and the full length 3 is still returned.
    ck_assert_uint_eq(oryn_strlcpy(buf, "abc", 1), 3);
    ck_assert_str_eq(buf, "");
    ck_assert_uint_eq(oryn_strlcpy(buf, "", sizeof buf), 0);
    ck_assert_str_eq(buf, "");
}
END_TEST

void strlcpy_null_src(void *) {
    char buf[4];
    oryn_strlcpy(buf, nullptr, sizeof buf);
}
void strlcpy_null_dst(void *) {
    oryn_strlcpy(nullptr, "a", 4);
}
void strlcpy_zero(void *) {
    char buf[4];
    oryn_strlcpy(buf, "a", 0);
}

// A failed check ends the process, so each bad call is made in a child. The line number stands
// between the two texts looked for and is left out, so that an edit of the source does not break
// the test.
START_TEST(strlcpy_argument_checks) {
    struct {
        void (*fn)(void *);
        const char *msg;
    } cases[] = {
        {strlcpy_null_src, "Assertion \"src != NULL\" failed at line "},
        {strlcpy_null_dst, "Assertion \"dst != NULL\" failed at line "},
        {strlcpy_zero, "Assertion \"len > 0\" failed at line "},
    };
    for (const auto &c : cases) {
        bool aborted = false;
        std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert_msg(aborted && contains(out, c.msg) &&
                          contains(out, " in contrib/ports/win32/oryn_cfg\n"),
                      "%s", out.c_str());
    }
}
END_TEST

void keypress_on_pipe(void *) {
    int fds[2];
    if (pipe(fds) != 0) return;
    dup2(fds[0], STDIN_FILENO);
    // Nothing is waiting yet, but the write end is open. The call must return 0 at once; a plain
    // read would block here.
    int first = oryn_win32_keypressed();
    ssize_t w = write(fds[1], "kq", 2);
    // Two keys wait, and each call takes exactly one. This and the next give 1, and the fourth
    // finds the pipe empty again.
    int second = oryn_win32_keypressed();
    int third = oryn_win32_keypressed();
    int fourth = oryn_win32_keypressed();
    // This was the last write end, so standard input is now at its end. poll reports such a
    // descriptor as ready, yet it must not count as a key.
    close(fds[1]);
    int at_end = oryn_win32_keypressed();
    std::printf("%d%d%d%d%d %zd\n", first, second, third, fourth, at_end, w);
}

START_TEST(keypressed_consumes_one_key) {
    std::string out = run_in_child(keypress_on_pipe, nullptr, nullptr);
    ck_assert_str_eq(out.c_str(), "01100 2\n");
}
END_TEST

// A background job of the terminal gets no key and is not stopped for
// asking; the foreground job still gets the key that waits.
void keypress_in_background(void *) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    // A new session has no terminal, and only its leader can be given one; that is why setsid
    // comes before the slave is opened and made the controlling terminal.
    if (setsid() < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    int slave = open(ptsname(master), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) return;
    // Typed before the fork, so the same key waits for both jobs.
    if (write(master, "k", 1) != 1) return;
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own is not the terminal's foreground group, which makes this
        // child a background job. A read from the terminal would bring it SIGTTIN and stop it.
        setpgid(0, 0);
        dup2(slave, STDIN_FILENO);
        // The answer travels as the exit status. _exit leaves out the flush of stdio buffers
        // inherited from the parent, which would otherwise come out twice.
        _exit(oryn_win32_keypressed());
    }
    int status = 0;
    // WUNTRACED also returns for a child that was stopped; without it the wait would not end in
    // just the case this test is about.
    waitpid(pid, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        std::printf("stopped\n");
        // A stopped process does not react to an ordinary signal until it is continued, but
        // SIGKILL ends it. The second wait then collects it.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return;
    }
    std::printf("background=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // This process leads the session and its group is in the foreground. It gets 1, which proves
    // that the background call left the key where it was.
    dup2(slave, STDIN_FILENO);
    std::printf("foreground=%d\n", oryn_win32_keypressed());
}

START_TEST(keypressed_in_a_background_job) {
    std::string out = run_in_child(keypress_in_background, nullptr, nullptr);
    ck_assert_str_eq(out.c_str(), "background=0\nforeground=1\n");
}
END_TEST

void platform_diag(void *) {
    oryn_win32_platform_diag("%s %d\n", "diag", 7);
}

START_TEST(platform_diag_prints) {
    std::string out = run_in_child(platform_diag, nullptr, nullptr);
    ck_assert_str_eq(out.c_str(), "diag 7\n");
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("oryn_cfg");
    TCase *file = tcase_create("config_file");
    // Some of these tests start one child after another for a whole table, which can take longer
    // than Check's short default. The limit also ends a read that hangs on a device or a FIFO.
    tcase_set_timeout(file, 30);
    tcase_add_test(file, cfg_file_table);
    tcase_add_test(file, cfg_public_line_reader);
    tcase_add_test(file, cfg_failed_conversion_then_unknown_key);
    tcase_add_test(file, cfg_defaults_without_file);
    tcase_add_test(file, debug_gate_follows_switches_from_start_up);
    tcase_add_test(file, cfg_lookup_home_then_appdata);
    tcase_add_test(file, cfg_only_a_regular_file_is_read);
    tcase_add_test(file, cfg_static_entries_applied_with_the_interface);
#ifdef ORYN_DEMO_PATH
    // Under the same condition as the test itself, which exists only when the path of the demo is
    // defined.
    tcase_add_test(file, demo_names_the_file_and_the_problem);
#endif
    tcase_add_test(file, cfg_conversion_table);
    tcase_add_test(file, cfg_strcpy_cuts_to_field);
    suite_add_tcase(s, file);

    TCase *debug = tcase_create("debug_output");
    tcase_add_test(debug, debug_none_silences_and_clears);
    tcase_add_test(debug, debug_output_table);
    tcase_add_test(debug, debug_headers_and_macro);
    tcase_add_test(debug, debug_no_colours_when_not_a_terminal);
    tcase_add_test(debug, debug_colours_on_a_terminal);
    suite_add_tcase(s, debug);

    TCase *helpers = tcase_create("helpers");
    tcase_add_test(helpers, basename_cases);
    tcase_add_test(helpers, strlcpy_cases);
    tcase_add_test(helpers, strlcpy_argument_checks);
    tcase_add_test(helpers, keypressed_consumes_one_key);
    tcase_add_test(helpers, keypressed_in_a_background_job);
    tcase_add_test(helpers, platform_diag_prints);
    suite_add_tcase(s, helpers);
    return s;
}

// Hands make_suite over when the program starts, so no list of suites has to be edited. Both names
// are local to this source, and other test sources can use the same ones.
SuiteRegistrar reg(make_suite);

} // namespace
