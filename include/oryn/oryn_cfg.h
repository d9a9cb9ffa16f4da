/** @file
 * Run-time settings of the port, read from the key = value file oryn.cfg
 * (debug switches, colours, addresses, adapter), and the console helpers
 * of the diagnostics. oryn_cfg_init runs once, before tcpip_init. */
#ifndef ORYN_ORYN_CFG_H
#define ORYN_ORYN_CFG_H

#include <stdio.h>

#include "oryn/arch.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"

ORYN_EXTERN_C_BEGIN

/** Name of the configuration file. */
#define ORYN_CFG_FILE_NAME "oryn.cfg"
/** The longest path of the configuration and dump files. */
#define ORYN_CFG_PATH_MAX 260
/** Size of the adapter-name field (a longer name is refused). */
#define ORYN_CFG_ADAPTER_LEN 100
/** Size of the TAP device name field (the host's interface name limit). */
#define ORYN_CFG_TAP_NAME_LEN 16
/** link.driver = pcap: packet capture on a host adapter (pcap.adapter_guid). */
#define ORYN_LINK_PCAP 0 /* packet capture on a host adapter (pcap.adapter_guid) */
/** link.driver = tap: a TAP device of the host, Linux only (tap.name). */
#define ORYN_LINK_TAP 1 /* a TAP device of the host, Linux only (tap.name) */
/** Size of a field filled by a copied-text key. */
#define ORYN_CFG_STRCPY_LEN 100

/** Console attribute black; attributes 0-15 are colour bits blue 1, green 2,
 * red 4, intensity 8. */
#define ORYN_COLOR_BLACK 0
/** Blue. */
#define ORYN_COLOR_BLUE 1
/** Green. */
#define ORYN_COLOR_GREEN 2
/** Cyan. */
#define ORYN_COLOR_CYAN 3
/** Red. */
#define ORYN_COLOR_RED 4
/** Magenta. */
#define ORYN_COLOR_MAGENTA 5
/** Yellow. */
#define ORYN_COLOR_YELLOW 6
/** White. */
#define ORYN_COLOR_WHITE 7
/** The intensity bit. */
#define ORYN_COLOR_BRIGHT 8

/** ip4.acd = off: no conflict detection. */
#define ORYN_CFG_ACD_OFF 0
/** ip4.acd = on (the default): a DHCP lease is probed before use, a static
 * address is announced and defended. */
#define ORYN_CFG_ACD_ON 1
/** ip4.acd = probe: a static address is probed first too. */
#define ORYN_CFG_ACD_PROBE 2

/** The run-time settings, one field per key of oryn.cfg. Filled by
 * oryn_cfg_init before the stack starts; read by the stack, the drivers and
 * the programs afterwards. */
typedef struct oryn_cfg_t {
    /* debug.* keys: output control */
    int32_t none;      /**< silences every debug and port message */
    int32_t show_fqfn; /**< header shows the source path, not its file name */
    int32_t show_bits; /**< header shows the message kind */

    /* debug.* module switches (on when above 0) */
    int32_t acd;        /**< debug.acd: that module's messages */
    int32_t etharp;     /**< debug.etharp: that module's messages */
    int32_t ip4;        /**< debug.ip4: that module's messages */
    int32_t ip6;        /**< debug.ip6: that module's messages */
    int32_t ip_reass;   /**< debug.ip_reass: that module's messages */
    int32_t icmp;       /**< debug.icmp: that module's messages */
    int32_t igmp;       /**< debug.igmp: that module's messages */
    int32_t udp;        /**< debug.udp: that module's messages */
    int32_t udpecho;    /**< debug.udpecho: that module's messages */
    int32_t tcp;        /**< debug.tcp: that module's messages */
    int32_t tcp_input;  /**< debug.tcp_input: that module's messages */
    int32_t tcp_output; /**< debug.tcp_output: that module's messages */
    int32_t tcp_rto;    /**< debug.tcp_rto: that module's messages */
    int32_t tcp_cwnd;   /**< debug.tcp_cwnd: that module's messages */
    int32_t tcp_wnd;    /**< debug.tcp_wnd: that module's messages */
    int32_t tcp_fr;     /**< debug.tcp_fr: that module's messages */
    int32_t tcp_qlen;   /**< debug.tcp_qlen: that module's messages */
    int32_t tcp_rst;    /**< debug.tcp_rst: that module's messages */
    int32_t tcpip;      /**< debug.tcpip: that module's messages */
    int32_t tftp;       /**< debug.tftp: that module's messages */
    int32_t autoip;     /**< debug.autoip: that module's messages */
    int32_t raw;        /**< debug.raw: that module's messages */
    int32_t inet;       /**< debug.inet: that module's messages */
    int32_t netif;      /**< debug.netif: that module's messages */
    int32_t bridge;     /**< debug.bridge: that module's messages */
    int32_t sockets;    /**< debug.sockets: that module's messages */
    int32_t dhcp;       /**< debug.dhcp: that module's messages */
    int32_t dhcpv6;     /**< debug.dhcpv6: that module's messages */
    int32_t dns;        /**< debug.dns: that module's messages */
    int32_t mdns;       /**< debug.mdns: that module's messages */
    int32_t timers;     /**< debug.timers: that module's messages */
    int32_t rtp;        /**< debug.rtp: that module's messages */
    int32_t sio;        /**< debug.sio: that module's messages */
    int32_t slipif;     /**< debug.slipif: that module's messages */
    int32_t sntp;       /**< debug.sntp: that module's messages */
    int32_t snmp;       /**< debug.snmp: that module's messages */
    int32_t snmp_mib;   /**< debug.snmp_mib: that module's messages */
    int32_t httpd;      /**< debug.httpd: that module's messages */
    int32_t ping;       /**< debug.ping: that module's messages */
    int32_t ppp;        /**< debug.ppp: that module's messages */
    int32_t pbuf;       /**< debug.pbuf: that module's messages */
    int32_t mem;        /**< debug.mem: that module's messages */
    int32_t memp;       /**< debug.memp: that module's messages */
    int32_t api_lib;    /**< debug.api_lib: that module's messages */
    int32_t api_msg;    /**< debug.api_msg: that module's messages */

    /** debug.ports: verbosity of the port's own messages: 1 errors, 2 echo lines,
     * 3 matched keys, 4 converted numbers. */
    int32_t ports;
    int32_t show_time; /**< time stamp before each message */
    /* message kinds let through */
    int32_t trace; /**< debug.trace: ORYN_DBG_TRACE messages */
    int32_t state; /**< debug.state: ORYN_DBG_STATE messages */
    int32_t fresh; /**< debug.fresh: ORYN_DBG_FRESH messages */
    int32_t halt;  /**< debug.halt: ORYN_DBG_HALT messages */

    /* app.* keys: stored for the application, unused by the library */
    struct {
        struct {
            int32_t enable; /**< the key of that name */
            char *target;   /**< heap copy or NULL */
        } ping;             /**< app.ping.enable, app.ping.target */
        struct {
            int32_t enable; /**< the key of that name */
            int32_t mode;   /**< 0 poll, 1 listen */
            char *server;   /**< heap copy or NULL */
        } sntp;             /**< app.sntp.enable, .mode, .server */
        struct {
            int32_t enable; /**< the key of that name */
            int32_t echo;   /**< the key of that name */
        } shell;            /**< app.shell.enable, .echo */
        struct {
            int32_t enable; /**< the key of that name */
        } tftp;             /**< app.tftp.enable */
        struct {
            int32_t enable;      /**< the key of that name */
            int32_t listen_port; /**< the key of that name */
        } httpd;                 /**< app.httpd.enable, .listen_port */
        struct {
            int32_t enable;      /**< the key of that name */
            int32_t listen_port; /**< the key of that name */
        } httpd_netconn;         /**< app.httpd_netconn.enable, .listen_port */
    } app; /**< app.* keys: stored for the application, unused by the library */

    /* IPv4 settings */
    int32_t use_dhcp; /**< ip4.address = dhcp */
    /** ip4.address: the static address. */
    ip4_addr_t ip4_address;
    /** ip4.netmask. */
    ip4_addr_t ip4_netmask;
    /** ip4.gateway. */
    ip4_addr_t ip4_gateway;
    /** ip4.nameserver (a default is set by oryn_cfg_init). */
    ip4_addr_t ip4_nameserver;
    /** ip4.acd: address conflict detection, ORYN_CFG_ACD_* (ON by default). */
    int32_t ip4_acd;

    /* IPv6 settings */
    int32_t use_dhcp6; /**< ip6.address = dhcpv6 */
    /** ip6.address: the static IPv6 address. */
    ip6_addr_t ip6_address;

    /* colours (console attributes 0-15) */
    struct {
        int32_t start; /**< message header */
        int32_t time;  /**< time stamp */
        int32_t args;  /**< message text */
        int32_t warn;  /**< warnings of the port */
    } color;           /**< color.* keys: console attributes 0-15 */

    /** pcap.adapter_guid: the capture adapter, a host interface name matched as a
     * substring of the device names; empty for none. */
    char adapter_guid[ORYN_CFG_ADAPTER_LEN];
    /** ether.mac_address: the interface's hardware address; all zero when not
     * configured. */
    uint8_t mac_address[6];
    /** pcap.busy_poll_us: 0 off, the receive thread sleeps until a frame comes;
     * N > 0 keeps polling the capture for N microseconds after each frame
     * before it sleeps again; -1 polls for ever (a core of its own). */
    int32_t busy_poll_us;
    /** link.driver: ORYN_LINK_PCAP (pcap, the default) or ORYN_LINK_TAP (tap). */
    int32_t link_driver;
    /** tap.name: the TAP device to create or attach to; empty: "oryn0". */
    char tap_name[ORYN_CFG_TAP_NAME_LEN];
    /** pcap.dump_file: a pcap file that receives every frame the interfaces send
     * and receive; empty for none. */
    char dump_file[ORYN_CFG_PATH_MAX + 1];

    /** The file being read, for messages. */
    char cfg_file[ORYN_CFG_PATH_MAX + 1];
    /** The line being read, for messages. */
    uint32_t cfg_line;
    int32_t quit_on_error; /**< every configuration error ends the process, status 1 */
} oryn_cfg_t;

/** The settings. Written by the configuration reader (before the stack
 * starts); read from any thread afterwards. */
ORYN_API extern oryn_cfg_t oryn_cfg;

/** Prepares the console output, clears oryn_cfg, sets the default colours
 * and name server, then reads oryn.cfg when it is found (errors print with
 * their line; with quit_on_error the process ends with status 1). Call once,
 * before tcpip_init. */
ORYN_API void oryn_cfg_init(void);

/** Opens `name` in the folder named by HOME, else APPDATA, and remembers the
 * path in oryn_cfg.cfg_file.
 * @param name the file name.
 * @return the file, or NULL when neither variable is set, the path is longer
 *         than ORYN_CFG_PATH_MAX, or the file is missing, unreadable, not a
 *         regular file (a FIFO, a device) or larger than 1 MiB. */
ORYN_API FILE *oryn_open_config_file(const char *name);
/** How the last oryn_cfg_init went.
 * @param path receives the path looked at ("" when there was none), may be
 *        NULL; @param errors receives the number of lines refused, may be
 *        NULL.
 * @return NULL when the file was read, else what kept it from being read
 *         ("missing", "not a regular file", ...). */
ORYN_API const char *oryn_cfg_file_status(const char **path, unsigned *errors);
/** Applies every key = value line of `file` to oryn_cfg.
 * @param file the open file. */
ORYN_API void oryn_parse_config_file(FILE *file);

/** Adds the ether.static entries of the file to the ARP table, each on the
 * interface its address routes to; call under the core lock once the
 * interface is up (the file is read before any interface exists). A failed
 * entry prints its message with the file's line. */
ORYN_API void oryn_cfg_apply_static_entries(void);

/** Value kinds of a key-table row (codes 3 and 8 are unnamed forms of ATOI
 * and of the 32-bit hex kind). */
typedef enum config_kind {
    ATOI = 0,     /**< decimal, 32 bits */
    ATOB = 1,     /**< decimal, 8 bits */
    ATOW = 2,     /**< decimal, 16 bits */
    ATOIP4 = 4,   /**< dotted IPv4 address */
    ATOIP6 = 5,   /**< IPv6 address */
    ATOX_B = 6,   /**< "0x..", "x.." or decimal, 8 bits */
    ATOX_W = 7,   /**< the same, 16 bits */
    STRDUP = 9,   /**< heap copy of the text */
    STRCPY = 10,  /**< copy into an ORYN_CFG_STRCPY_LEN field */
    RESOLVE = 11, /**< an IPv4 address, or a host name resolved by the stack's DNS where built */
    FUNC = 12     /**< handed to the row's handler */
} config_kind;

/** Handler of a FUNC row: 1 when the value was taken, 0 after an error
 * (having printed it). */
typedef int (*config_handler_fn)(const char *key, const char *value);

/** One row of a key table: the key (compared ignoring ASCII case), its value
 * kind (a config_kind code), the destination field or the handler. */
typedef struct config_key {
    const char *key;           /**< the key */
    uint8_t kind;              /**< a config_kind code */
    void *dest;                /**< the field written (not FUNC) */
    config_handler_fn handler; /**< the handler (FUNC) */
} config_key;

/** Reads the next key = value line of `file` (comments cut, trailing blanks
 * removed) and points `key` and `value` at it (valid until the next call).
 * @param file the file; @param key, value receive the texts.
 * @return 1, or 0 at end of file. */
ORYN_API int oryn_parse_config_line(FILE *file, const char **key, const char **value);
/** Applies `value` to the first of `count` rows whose key matches `key`.
 * @param table the rows; @param count their number; @param key, value the
 *        line.
 * @return 1 when found and accepted, else 0 (after its message). */
ORYN_API int oryn_parse_config_table(const config_key *table, size_t count, const char *key,
                                     const char *value);

/** Sets the console colour; colours are terminal colour sequences, written
 * only when standard output is a terminal.
 * @param attribute 0-15 (0 restores the default). */
ORYN_API void oryn_set_color(int attribute);
/** 1 when a key press with a character waits on the console (consumed), else
 * 0. */
ORYN_API int oryn_win32_keypressed(void);

/** Copies `src` into `dst` of `size` bytes, cut to size - 1 characters and
 * terminated.
 * @param dst the room; @param src the text; @param size the room's size.
 * @return the length of `src` (a result >= size means cut). Any thread. */
ORYN_API size_t oryn_strlcpy(char *dst, const char *src, size_t size);
/** The part of `path` after the last '/' or '\\' (a leading drive letter and
 * colon skipped).
 * @param path the path; NULL and "" come back unchanged.
 * @return the file name. Any thread. */
ORYN_API const char *oryn_basename(const char *path);

ORYN_EXTERN_C_END

#endif
