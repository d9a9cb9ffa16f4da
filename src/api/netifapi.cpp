// Interface and static ARP operations for application threads: each call
// packs its arguments into a record that starts with tcpip_api_call_data
// and runs the operation under the core lock through tcpip_api_call. The
// socket API's interface name and index conversions sit on top.
#include "oryn/netifapi.h"

#include <cerrno>

#include "oryn/etharp.h"
#include "oryn/ip_addr.h"
#include "oryn/tcpip.h"

namespace {

// The arguments and results of one operation, built on the caller's stack. The operations are
// lambdas without captures, because tcpip_api_call takes a plain function and hands it a
// tcpip_api_call_data pointer, so what they need has to travel in here. A caller fills the fields
// its own lambda reads and the rest stay zero.
struct NetifCall {
    tcpip_api_call_data call; // first: tcpip_api_call hands this back
    netif *nif;
    const ip4_addr_t *ipaddr;
    const ip4_addr_t *netmask;
    const ip4_addr_t *gw;
    void *state;
    netif_init_fn init;
    netif_input_fn input;
    netifapi_void_fn voidfunc;
    netifapi_errt_fn errtfunc;
    const char *name;
    char *name_out;
    uint8_t index;
    eth_addr *ethaddr;
};

// Valid because call is the first member, so both pointers hold the same address. A field placed
// before it would make the lambdas read the wrong memory.
NetifCall &of(tcpip_api_call_data *call) {
    return *reinterpret_cast<NetifCall *>(call);
}

// Lets a caller pass NULL for an address it does not have; netif_add and netif_set_addr then
// receive the any-address in its place.
const ip4_addr_t *or_any(const ip4_addr_t *a) {
    return a != nullptr ? a : IP4_ADDR_ANY4;
}

err_t run(tcpip_api_call_fn fn, NetifCall &c) {
    return tcpip_api_call(fn, &c.call);
}

} // namespace

extern "C" {

err_t netifapi_arp_add(const ip4_addr_t *ipaddr, eth_addr *ethaddr, netifapi_arp_entry) {
    NetifCall c{};
    c.ipaddr = ipaddr;
    c.ethaddr = ethaddr;
    return run(
        [](tcpip_api_call_data *call) {
            return etharp_add_static_entry(of(call).ipaddr, of(call).ethaddr);
        },
        c);
}

err_t netifapi_arp_remove(const ip4_addr_t *ipaddr, netifapi_arp_entry) {
    NetifCall c{};
    c.ipaddr = ipaddr;
    return run(
        [](tcpip_api_call_data *call) { return etharp_remove_static_entry(of(call).ipaddr); }, c);
}

err_t netifapi_netif_add(netif *nif, const ip4_addr_t *ipaddr, const ip4_addr_t *netmask,
                         const ip4_addr_t *gw, void *state, netif_init_fn init,
                         netif_input_fn input) {
    NetifCall c{};
    c.nif = nif;
    c.ipaddr = or_any(ipaddr);
    c.netmask = or_any(netmask);
    c.gw = or_any(gw);
    c.state = state;
    c.init = init;
    c.input = input;
    return run(
        [](tcpip_api_call_data *call) -> err_t {
            NetifCall &a = of(call);
            // netif_add reports through a pointer, which becomes an err_t here since that is what
            // tcpip_api_call passes back.
            return netif_add(a.nif, a.ipaddr, a.netmask, a.gw, a.state, a.init, a.input) != nullptr
                       ? ERR_OK
                       : ERR_NETIF;
        },
        c);
}

err_t netifapi_netif_set_addr(netif *nif, const ip4_addr_t *ipaddr, const ip4_addr_t *netmask,
                              const ip4_addr_t *gw) {
    NetifCall c{};
    c.nif = nif;
    c.ipaddr = or_any(ipaddr);
    c.netmask = or_any(netmask);
    c.gw = or_any(gw);
    return run(
        [](tcpip_api_call_data *call) -> err_t {
            NetifCall &a = of(call);
            netif_set_addr(a.nif, a.ipaddr, a.netmask, a.gw);
            return ERR_OK;
        },
        c);
}

err_t netifapi_netif_common(netif *nif, netifapi_void_fn voidfunc, netifapi_errt_fn errtfunc) {
    NetifCall c{};
    c.nif = nif;
    c.voidfunc = voidfunc;
    c.errtfunc = errtfunc;
    return run(
        [](tcpip_api_call_data *call) -> err_t {
            NetifCall &a = of(call);
            // errtfunc wins when both are given, and its result is passed on. With errtfunc NULL,
            // voidfunc is called without a test, so the caller has to supply one of the two.
            if (a.errtfunc != nullptr) return a.errtfunc(a.nif);
            a.voidfunc(a.nif);
            return ERR_OK;
        },
        c);
}

err_t netifapi_netif_name_to_index(const char *name, uint8_t *index) {
    NetifCall c{};
    c.name = name;
    *index = 0;
    const err_t err = run(
        [](tcpip_api_call_data *call) -> err_t {
            // An unknown name is not an error of the call. The outcome is the index alone, which
            // starts at 0 and stays 0 if the operation does not run.
            of(call).index = netif_name_to_index(of(call).name);
            return ERR_OK;
        },
        c);
    *index = c.index;
    return err;
}

err_t netifapi_netif_index_to_name(uint8_t index, char *name) {
    NetifCall c{};
    c.index = index;
    c.name_out = name;
    return run(
        [](tcpip_api_call_data *call) -> err_t {
            NetifCall &a = of(call);
            // The empty string stands for an index without an interface. oryn_if_indextoname looks
            // for it, because the call itself still returns ERR_OK.
            if (netif_index_to_name(a.index, a.name_out) == nullptr) a.name_out[0] = '\0';
            return ERR_OK;
        },
        c);
}

char *oryn_if_indextoname(unsigned int ifindex, char *ifname) {
    // Tested before the cast to 8 bits, where 257 would turn into interface 1.
    if (ifindex <= 0xff &&
        netifapi_netif_index_to_name(static_cast<uint8_t>(ifindex), ifname) == ERR_OK &&
        ifname[0] != '\0')
        return ifname;
    errno = ENXIO;
    return nullptr;
}

unsigned int oryn_if_nametoindex(const char *ifname) {
    uint8_t index = 0;
    if (netifapi_netif_name_to_index(ifname, &index) != ERR_OK) return 0;
    return index;
}

} // extern "C"
