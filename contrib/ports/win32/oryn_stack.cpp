// Start and stop of the whole stack for applications: the core thread and
// one interface on the link driver the settings choose, and the way back
// to nothing running and nothing held. Read oryn/stack.h first.
#include "oryn/stack.h"

#include <cstdio>
#include <cstring>

#include "api/tcpip_priv.hpp"
#include "capture_file.hpp"
#include "core/guards.hpp"
#include "core/memp_pool.hpp"
#include "oryn/dhcp.h"
#include "oryn/netif.h"
#include "oryn/pcapif.h"
#include "oryn/sys.h"
#include "oryn/tapif.h"
#include "oryn/tcp.h"
#include "oryn/tcpip.h"
#include "oryn_cfg.hpp"
#include "pcapif.hpp"
#include "sys_arch.hpp"

namespace {

struct netif g_netif;

void on_core_ready(void *arg) {
    sys_sem_signal(static_cast<sys_sem_t *>(arg));
}

bool copy_name(char *field, size_t size, const char *value) {
    if (value == nullptr) value = "";
    if (std::strlen(value) >= size) return false;
    oryn_strlcpy(field, value, size);
    return true;
}

// The settings into oryn_cfg, where the drivers read them; false for
// settings no driver can take.
bool apply_settings(const oryn_stack_settings *s) {
    if (s->link == ORYN_LINK_PCAP) {
        if (s->adapter == nullptr || s->adapter[0] == '\0') {
            std::printf("oryn_stack_start: no adapter given for packet capture\n");
            return false;
        }
        if (!copy_name(oryn_cfg.adapter_guid, sizeof oryn_cfg.adapter_guid, s->adapter)) {
            std::printf("oryn_stack_start: adapter name \"%s\" is too long\n", s->adapter);
            return false;
        }
    } else if (s->link == ORYN_LINK_TAP) {
        if (!copy_name(oryn_cfg.tap_name, sizeof oryn_cfg.tap_name, s->tap_name)) {
            std::printf("oryn_stack_start: TAP device name \"%s\" is too long\n", s->tap_name);
            return false;
        }
    } else {
        std::printf("oryn_stack_start: unknown link %d\n", s->link);
        return false;
    }
    oryn_cfg.link_driver = s->link;
    std::memcpy(oryn_cfg.mac_address, s->mac, sizeof oryn_cfg.mac_address);
    return true;
}

// The driver's own shutdown, for the drivers this library has.
void shut_down_driver(struct netif *netif) {
    if (netif->linkoutput == pcapif_send_frame) pcapif_shutdown(netif);
    if (netif->linkoutput == tapif_send_frame) tapif_shutdown(netif);
}

void abort_all(struct tcp_pcb *const *list) {
    while (*list != nullptr)
        tcp_abort(*list);
}

} // namespace

extern "C" void oryn_stack_settings_init(struct oryn_stack_settings *settings) {
    if (settings == nullptr) return;
    std::memset(settings, 0, sizeof *settings);
    settings->link = ORYN_LINK_PCAP;
}

extern "C" void oryn_stack_settings_from_cfg(struct oryn_stack_settings *settings) {
    if (settings == nullptr) return;
    oryn_stack_settings_init(settings);
    settings->link = oryn_cfg.link_driver;
    settings->adapter = oryn_cfg.adapter_guid;
    settings->tap_name = oryn_cfg.tap_name;
    std::memcpy(settings->mac, oryn_cfg.mac_address, sizeof settings->mac);
    if (!oryn_cfg.use_dhcp) {
        settings->address = oryn_cfg.ip4_address;
        settings->netmask = oryn_cfg.ip4_netmask;
        settings->gateway = oryn_cfg.ip4_gateway;
    }
}

extern "C" err_t oryn_stack_start(const struct oryn_stack_settings *settings,
                                  struct netif **netif) {
    if (netif != nullptr) *netif = nullptr;
    if (settings == nullptr) return ERR_ARG;
    if (oryn::tcpip_core_running()) {
        std::printf("oryn_stack_start: the stack is already started\n");
        return ERR_USE;
    }
    oryn::port::console_prepare();
    // Copied first: the settings may point into oryn_cfg itself.
    const oryn_stack_settings s = *settings;
    if (!apply_settings(&s)) return ERR_ARG;

    sys_sem_t ready;
    if (sys_sem_new(&ready, 0) != ERR_OK) return ERR_NOMEM;
    tcpip_init(on_core_ready, &ready);
    sys_sem_wait(&ready);
    sys_sem_free(&ready);

    const netif_init_fn init = s.link == ORYN_LINK_TAP ? tapif_init : pcapif_init;
    bool added;
    {
        oryn::CoreLockGuard lock;
        added = netif_add(&g_netif, &s.address, &s.netmask, &s.gateway, nullptr, init,
                          tcpip_input) != nullptr;
        if (added) {
            netif_set_default(&g_netif);
            netif_set_up(&g_netif);
            oryn_cfg_apply_static_entries();
        }
    }
    if (!added) {
        oryn_stack_stop();
        return ERR_NETIF;
    }
    if (netif != nullptr) *netif = &g_netif;
    return ERR_OK;
}

extern "C" void oryn_stack_stop(void) {
    if (!oryn::tcpip_core_running()) return;
    {
        oryn::CoreLockGuard lock;
        while (struct netif *n = netif_list) {
            // The DHCP client's record is the stack's (dhcp_start took it).
            dhcp_stop(n);
            dhcp_cleanup(n);
            shut_down_driver(n);
            netif_set_down(n);
            netif_remove(n);
        }
        // Connections the stack still carries on its own (closed by their
        // owners but not yet finished, or in TIME_WAIT) end here.
        abort_all(&tcp_active_pcbs);
        abort_all(&tcp_tw_pcbs);
    }
    oryn::tcpip_stop();
    oryn::port::forget_tcpip_thread();
    oryn::memp_release_cached();
    oryn::port::capture_file_close();
    // A stack started again numbers its interfaces as a first start does.
    oryn::pcapif::reset_numbering();
    oryn::tapif::reset_numbering();
}
