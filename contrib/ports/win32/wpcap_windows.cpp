// wpcap.dll loaded when the capture driver first needs it, not when the
// program starts: the DLL imports nothing of the capture library, so a
// program runs without Npcap and only a capture start fails, with a message
// that says why. The capture functions the driver calls are defined here
// under their own names and forward to the library once it is loaded. It
// is looked for in Npcap's own folder (System32\Npcap) first, as Npcap's
// guide asks, then in the system folder only (WinPcap, Wine), never in the
// program's or the current folder.
#include <winsock2.h> // before windows.h, which pcap.h includes as well

#include <windows.h>

#include <pcap.h>

#include <cstdio>
#include <mutex>

#include "pcapif.hpp"

namespace {

struct Wpcap {
    HMODULE module = nullptr;
    char why[160] = ""; // what kept it from loading
    int (*findalldevs)(pcap_if_t **, char *) = nullptr;
    void (*freealldevs)(pcap_if_t *) = nullptr;
    pcap_t *(*create)(const char *, char *) = nullptr;
    int (*activate)(pcap_t *) = nullptr;
    void (*close)(pcap_t *) = nullptr;
    void (*breakloop)(pcap_t *) = nullptr;
    int (*datalink)(pcap_t *) = nullptr;
    const char *(*datalink_val_to_name)(int) = nullptr;
    int (*dispatch)(pcap_t *, int, pcap_handler, u_char *) = nullptr;
    char *(*geterr)(pcap_t *) = nullptr;
    int (*sendpacket)(pcap_t *, const u_char *, int) = nullptr;
    int (*set_promisc)(pcap_t *, int) = nullptr;
    int (*set_snaplen)(pcap_t *, int) = nullptr;
    int (*set_timeout)(pcap_t *, int) = nullptr;
    int (*setnonblock)(pcap_t *, int, char *) = nullptr;
    int (*stats)(pcap_t *, struct pcap_stat *) = nullptr;
};
Wpcap wpcap;
std::once_flag wpcap_once;

HMODULE load_module() {
    wchar_t path[MAX_PATH];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    static constexpr wchar_t kNpcap[] = L"\\Npcap\\wpcap.dll";
    if (n > 0 && n + sizeof kNpcap / sizeof kNpcap[0] < MAX_PATH) {
        wcscpy(path + n, kNpcap);
        // Npcap's Packet.dll lies beside its wpcap.dll.
        if (HMODULE m = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return m;
    }
    return LoadLibraryExW(L"wpcap.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Fn> bool bind(Fn *&slot, const char *name) {
    // Through void *: GetProcAddress's type says nothing of the function's.
    slot = reinterpret_cast<Fn *>(reinterpret_cast<void *>(GetProcAddress(wpcap.module, name)));
    if (slot == nullptr)
        std::snprintf(wpcap.why, sizeof wpcap.why,
                      "wpcap.dll has no %s (too old a capture library)", name);
    return slot != nullptr;
}

void load() {
    wpcap.module = load_module();
    if (wpcap.module == nullptr) {
        std::snprintf(wpcap.why, sizeof wpcap.why,
                      "wpcap.dll cannot be loaded (Windows error %lu): install Npcap "
                      "(https://npcap.com) in WinPcap-compatible mode",
                      static_cast<unsigned long>(GetLastError()));
        return;
    }
    const bool all =
        bind(wpcap.findalldevs, "pcap_findalldevs") &&
        bind(wpcap.freealldevs, "pcap_freealldevs") && bind(wpcap.create, "pcap_create") &&
        bind(wpcap.activate, "pcap_activate") && bind(wpcap.close, "pcap_close") &&
        bind(wpcap.breakloop, "pcap_breakloop") && bind(wpcap.datalink, "pcap_datalink") &&
        bind(wpcap.datalink_val_to_name, "pcap_datalink_val_to_name") &&
        bind(wpcap.dispatch, "pcap_dispatch") && bind(wpcap.geterr, "pcap_geterr") &&
        bind(wpcap.sendpacket, "pcap_sendpacket") && bind(wpcap.set_promisc, "pcap_set_promisc") &&
        bind(wpcap.set_snaplen, "pcap_set_snaplen") &&
        bind(wpcap.set_timeout, "pcap_set_timeout") &&
        bind(wpcap.setnonblock, "pcap_setnonblock") && bind(wpcap.stats, "pcap_stats");
    if (!all) {
        FreeLibrary(wpcap.module);
        wpcap.module = nullptr;
    }
}

// True once every function is bound; else `errbuf` (when given) says why.
bool loaded(char *errbuf = nullptr) {
    std::call_once(wpcap_once, load);
    if (wpcap.module != nullptr) return true;
    if (errbuf != nullptr) std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", wpcap.why);
    return false;
}

} // namespace

namespace oryn::pcapif {

void *find_pcap_function(const char *name) {
    if (!loaded()) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(wpcap.module, name));
}

} // namespace oryn::pcapif

// Every capture handle comes from pcap_create, which fails while the
// library is not loaded: the calls on a handle need no check of their own.
extern "C" {

int pcap_findalldevs(pcap_if_t **devs, char *errbuf) {
    if (!loaded(errbuf)) return -1;
    return wpcap.findalldevs(devs, errbuf);
}
void pcap_freealldevs(pcap_if_t *devs) {
    if (loaded()) wpcap.freealldevs(devs);
}
pcap_t *pcap_create(const char *source, char *errbuf) {
    if (!loaded(errbuf)) return nullptr;
    return wpcap.create(source, errbuf);
}
int pcap_activate(pcap_t *p) {
    return wpcap.activate(p);
}
void pcap_close(pcap_t *p) {
    wpcap.close(p);
}
void pcap_breakloop(pcap_t *p) {
    wpcap.breakloop(p);
}
int pcap_datalink(pcap_t *p) {
    return wpcap.datalink(p);
}
const char *pcap_datalink_val_to_name(int dlt) {
    return loaded() ? wpcap.datalink_val_to_name(dlt) : nullptr;
}
int pcap_dispatch(pcap_t *p, int cnt, pcap_handler callback, u_char *user) {
    return wpcap.dispatch(p, cnt, callback, user);
}
char *pcap_geterr(pcap_t *p) {
    return wpcap.geterr(p);
}
int pcap_sendpacket(pcap_t *p, const u_char *buf, int size) {
    return wpcap.sendpacket(p, buf, size);
}
int pcap_set_promisc(pcap_t *p, int promisc) {
    return wpcap.set_promisc(p, promisc);
}
int pcap_set_snaplen(pcap_t *p, int snaplen) {
    return wpcap.set_snaplen(p, snaplen);
}
int pcap_set_timeout(pcap_t *p, int ms) {
    return wpcap.set_timeout(p, ms);
}
int pcap_setnonblock(pcap_t *p, int nonblock, char *errbuf) {
    return wpcap.setnonblock(p, nonblock, errbuf);
}
int pcap_stats(pcap_t *p, struct pcap_stat *ps) {
    return wpcap.stats(p, ps);
}

} // extern "C"
