/* Run-time settings of the port, read from the key = value file oryn.cfg
 * (debug switches, colours, addresses, adapter), and the console helpers
 * of the diagnostics. oryn_cfg_init runs once, before tcpip_init. */
#ifndef ORYN_ORYN_CFG_H
#define ORYN_ORYN_CFG_H

#include <stdio.h>

#include "oryn/arch.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"

ORYN_EXTERN_C_BEGIN

/* Name of the configuration file and the longest path it may have. */
#define ORYN_CFG_FILE_NAME "oryn.cfg"
#define ORYN_CFG_PATH_MAX 260
/* Size of the adapter-name field (a longer name is refused). */
#define ORYN_CFG_ADAPTER_LEN 100
/* Size of the TAP device name field (the host's interface name limit). */
#define ORYN_CFG_TAP_NAME_LEN 16
/* The link an interface is attached with (link.driver). */
#define ORYN_LINK_PCAP 0 /* packet capture on a host adapter (pcap.adapter_guid) */
#define ORYN_LINK_TAP 1  /* a TAP device of the host, Linux only (tap.name) */
/* Size of a field filled by a copied-text key. */
#define ORYN_CFG_STRCPY_LEN 100

/* Console attributes 0-15: colour bits blue 1, green 2, red 4, intensity 8. */
#define ORYN_COLOR_BLACK 0
#define ORYN_COLOR_BLUE 1
#define ORYN_COLOR_GREEN 2
#define ORYN_COLOR_CYAN 3
#define ORYN_COLOR_RED 4
#define ORYN_COLOR_MAGENTA 5
#define ORYN_COLOR_YELLOW 6
#define ORYN_COLOR_WHITE 7
#define ORYN_COLOR_BRIGHT 8

#define ORYN_CFG_ACD_OFF 0
#define ORYN_CFG_ACD_ON 1
#define ORYN_CFG_ACD_PROBE 2

typedef struct oryn_cfg_t {
    /* debug.* keys: output control */
    int32_t none;      /* silences every debug and port message */
    int32_t show_fqfn; /* header shows the source path, not its file name */
    int32_t show_bits; /* header shows the message kind */

    /* debug.* module switches (on when above 0) */
    int32_t acd;
    int32_t etharp;
    int32_t ip4;
    int32_t ip6;
    int32_t ip_reass;
    int32_t icmp;
    int32_t igmp;
    int32_t udp;
    int32_t udpecho;
    int32_t tcp;
    int32_t tcp_input;
    int32_t tcp_output;
    int32_t tcp_rto;
    int32_t tcp_cwnd;
    int32_t tcp_wnd;
    int32_t tcp_fr;
    int32_t tcp_qlen;
    int32_t tcp_rst;
    int32_t tcpip;
    int32_t tftp;
    int32_t autoip;
    int32_t raw;
    int32_t inet;
    int32_t netif;
    int32_t bridge;
    int32_t sockets;
    int32_t dhcp;
    int32_t dhcpv6;
    int32_t dns;
    int32_t mdns;
    int32_t timers;
    int32_t rtp;
    int32_t sio;
    int32_t slipif;
    int32_t sntp;
    int32_t snmp;
    int32_t snmp_mib;
    int32_t httpd;
    int32_t ping;
    int32_t ppp;
    int32_t pbuf;
    int32_t mem;
    int32_t memp;
    int32_t api_lib;
    int32_t api_msg;

    /* verbosity of the port's own messages: 1 errors, 2 echo lines,
     * 3 matched keys, 4 converted numbers */
    int32_t ports;
    int32_t show_time; /* time stamp before each message */
    /* message kinds let through */
    int32_t trace;
    int32_t state;
    int32_t fresh;
    int32_t halt;

    /* app.* keys: stored for the application, unused by the library */
    struct {
        struct {
            int32_t enable;
            char *target; /* heap copy or NULL */
        } ping;
        struct {
            int32_t enable;
            int32_t mode; /* 0 poll, 1 listen */
            char *server; /* heap copy or NULL */
        } sntp;
        struct {
            int32_t enable;
            int32_t echo;
        } shell;
        struct {
            int32_t enable;
        } tftp;
        struct {
            int32_t enable;
            int32_t listen_port;
        } httpd;
        struct {
            int32_t enable;
            int32_t listen_port;
        } httpd_netconn;
    } app;

    /* IPv4 settings */
    int32_t use_dhcp; /* ip4.address = dhcp */
    ip4_addr_t ip4_address;
    ip4_addr_t ip4_netmask;
    ip4_addr_t ip4_gateway;
    ip4_addr_t ip4_nameserver;
    /* ip4.acd: address conflict detection. ORYN_CFG_ACD_ON (the default):
     * a DHCP lease is probed before use, a static address is announced and
     * defended; ORYN_CFG_ACD_PROBE: a static address is probed first too;
     * ORYN_CFG_ACD_OFF: none. */
    int32_t ip4_acd;

    /* IPv6 settings */
    int32_t use_dhcp6; /* ip6.address = dhcpv6 */
    ip6_addr_t ip6_address;

    /* colours (console attributes 0-15) */
    struct {
        int32_t start; /* message header */
        int32_t time;  /* time stamp */
        int32_t args;  /* message text */
        int32_t warn;  /* warnings of the port */
    } color;

    /* capture adapter: a host interface name, matched as a substring of the
     * device names; empty for none */
    char adapter_guid[ORYN_CFG_ADAPTER_LEN];
    /* the interface's hardware address; all zero when not configured */
    uint8_t mac_address[6];
    /* receive busy-poll (pcap.busy_poll_us): 0 off, the receive thread
     * sleeps until a frame comes; N > 0 keeps polling the capture for N
     * microseconds after each frame before it sleeps again; -1 polls for
     * ever (a core of its own) */
    int32_t busy_poll_us;
    /* link.driver: ORYN_LINK_PCAP (pcap, the default) or ORYN_LINK_TAP (tap) */
    int32_t link_driver;
    /* tap.name: the TAP device to create or attach to; empty: "oryn0" */
    char tap_name[ORYN_CFG_TAP_NAME_LEN];
    /* pcap.dump_file: a pcap file that receives every frame the interfaces
     * send and receive; empty for none */
    char dump_file[ORYN_CFG_PATH_MAX + 1];

    /* the file being read, for messages */
    char cfg_file[ORYN_CFG_PATH_MAX + 1];
    uint32_t cfg_line;
    int32_t quit_on_error; /* every configuration error ends the process, status 1 */
} oryn_cfg_t;

ORYN_API extern oryn_cfg_t oryn_cfg;

/* Prepares the console output, clears oryn_cfg, sets the default colours
 * and name server, then reads oryn.cfg when it is found. */
ORYN_API void oryn_cfg_init(void);

/* Opens `name` in the folder named by HOME, else APPDATA; NULL when neither
 * is set, the path is longer than ORYN_CFG_PATH_MAX, or the file is missing,
 * unreadable, not a regular file (a FIFO, a device) or larger than 1 MiB.
 * Remembers the path in oryn_cfg.cfg_file. */
ORYN_API FILE *oryn_open_config_file(const char *name);
/* How the last oryn_cfg_init went: NULL when the file was read, else what
 * kept it from being read ("missing", "not a regular file", ...). `path`
 * (when not NULL) receives the path looked at ("" when there was none),
 * `errors` the number of lines refused. */
ORYN_API const char *oryn_cfg_file_status(const char **path, unsigned *errors);
/* Applies every key = value line of `file` to oryn_cfg. */
ORYN_API void oryn_parse_config_file(FILE *file);

/* Adds the ether.static entries of the file to the ARP table, each on the
 * interface its address routes to; call under the core lock once the
 * interface is up (the file is read before any interface exists). A failed
 * entry prints its message with the file's line. */
ORYN_API void oryn_cfg_apply_static_entries(void);

/* Value kinds of a key-table row (codes 3 and 8 are unnamed forms of ATOI
 * and of the 32-bit hex kind). */
typedef enum config_kind {
    ATOI = 0,    /* decimal, 32 bits */
    ATOB = 1,    /* decimal, 8 bits */
    ATOW = 2,    /* decimal, 16 bits */
    ATOIP4 = 4,  /* dotted IPv4 address */
    ATOIP6 = 5,  /* IPv6 address */
    ATOX_B = 6,  /* "0x..", "x.." or decimal, 8 bits */
    ATOX_W = 7,  /* the same, 16 bits */
    STRDUP = 9,  /* heap copy of the text */
    STRCPY = 10, /* copy into an ORYN_CFG_STRCPY_LEN field */
    RESOLVE = 11,
    FUNC = 12
} config_kind;

/* Handler of a FUNC row: 1 when the value was taken, 0 after an error. */
typedef int (*config_handler_fn)(const char *key, const char *value);

/* One row of a key table: the key (compared ignoring ASCII case), its value
 * kind (a config_kind code), the destination field or the handler. */
typedef struct config_key {
    const char *key;
    uint8_t kind;
    void *dest;
    config_handler_fn handler;
} config_key;

/* Reads the next key = value line of `file` (comments cut, trailing blanks
 * removed) and points `key` and `value` at it (valid until the next call);
 * 0 at end of file. */
ORYN_API int oryn_parse_config_line(FILE *file, const char **key, const char **value);
/* Applies `value` to the first of `count` rows whose key matches `key`:
 * 1 when found and accepted, else 0 (after its message). */
ORYN_API int oryn_parse_config_table(const config_key *table, size_t count, const char *key,
                                     const char *value);

/* Console colour (attribute 0-15; 0 restores the default). Colours are
 * terminal colour sequences, written only when standard output is a
 * terminal. */
ORYN_API void oryn_set_color(int attribute);
/* 1 when a key press with a character waits on the console (consumed). */
ORYN_API int oryn_win32_keypressed(void);

/* Copies `src` into `dst` of `size` bytes, cut to size - 1 characters and
 * terminated; returns the length of `src` (a result >= size means cut). */
ORYN_API size_t oryn_strlcpy(char *dst, const char *src, size_t size);
/* The part of `path` after the last '/' or '\\' (a leading drive letter
 * and colon skipped); NULL and "" come back unchanged. */
ORYN_API const char *oryn_basename(const char *path);

ORYN_EXTERN_C_END

#endif
