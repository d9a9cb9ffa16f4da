// The suites of the self-check program; each suite file defines one.
#pragma once

#include "oryn_check.h"

suite_entry ip4_suite();
suite_entry udp_suite();
suite_entry tcp_suite();
suite_entry tcp_oos_suite();
suite_entry tcp_state_suite();
suite_entry def_suite();
suite_entry dns_suite();
suite_entry mem_suite();
suite_entry netif_suite();
suite_entry pbuf_suite();
suite_entry timers_suite();
suite_entry etharp_suite();
suite_entry dhcp_suite();
suite_entry mqtt_suite();
suite_entry sockets_suite();
