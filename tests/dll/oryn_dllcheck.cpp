// The shared library seen as an application sees it: only the exported C
// interface, linked to liboryn-x64.so or oryn-x64.dll. It checks the host
// system layer (threads, semaphores, mutexes, mailboxes, the clock, random
// numbers), timeouts run by the core thread, the configuration reader's
// number kinds, the IPv6 address text forms, and TCP and UDP through the connection API between
// threads. It runs on Linux and, cross-built, under Wine: everything is in one process (no fork),
// so the stack is started once, in main.
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// check.h defines fail(): after the standard headers.
#include <check.h>

#include <thread>
#include <vector>

#include "oryn/api.h"
#include "oryn/err.h"
#include "oryn/oryn_cfg.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "oryn/timeouts.h"
#include "wire_netif.hpp"

namespace {

// No oryn.cfg of the user's may change what is checked.
void forget_config_folders() {
#if defined(_WIN32)
    // An empty value after the equals sign makes _putenv remove the variable, which is what
    // unsetenv does on the other branch.
    _putenv("HOME=");
    _putenv("APPDATA=");
#else
    unsetenv("HOME");
    unsetenv("APPDATA");
#endif
}

// A semaphore wait long enough for any loaded machine; a check that needs it
// has failed when it runs out.
constexpr uint32_t kPatienceMs = 10000;

// True when the semaphore was signalled within kPatienceMs. The wait gives SYS_TIMED_OUT only on
// expiry, so the other results, whatever they say of the time waited, count as success.
bool wait_for(sys_sem_t *sem) {
    return sys_arch_sem_wait(sem, kPatienceMs) != SYS_TIMED_OUT;
}

// ---- clock and random numbers --------------------------------------------------

START_TEST(clock_counts_milliseconds) {
    const uint32_t before = sys_now();
    sys_msleep(50);
    // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x22 it is
    // 0x32, which is 50.
    const uint32_t elapsed = sys_now() - before;
    // The floor lies 5 ms under the sleep to allow for coarse clock ticks; the ceiling is generous
    // because a loaded machine may wake the thread late.
    ck_assert_msg(elapsed >= 45 && elapsed < kPatienceMs, "50 ms sleep took %u ms", elapsed);
    const uint32_t now = sys_now();
    // The second clock is read after the first, so the difference is small and not negative. Were
    // sys_jiffies one behind, the unsigned result would be 4294967295 and the check would fail.
    ck_assert_uint_le(sys_jiffies() - now, 1000); // the same clock
}
END_TEST

START_TEST(random_numbers_vary_in_every_bit) {
    // `any` collects the bits that were 1 in at least one draw, and `all` keeps those that were 1
    // in each draw. A bit stuck at 0 stays clear in `any`; a bit stuck at 1 stays set in `all`.
    // With fair bits, 64 draws leave a given bit looking stuck with a chance of about 2 in 2^64.
    uint32_t any = 0, all = 0xFFFFFFFFu;
    const uint32_t first = oryn_port_rand();
    bool changed = false;
    for (int i = 0; i < 64; i++) {
        const uint32_t r = oryn_port_rand();
        any |= r;
        all &= r;
        changed = changed || r != first;
    }
    ck_assert(changed);
    ck_assert_uint_eq(any, 0xFFFFFFFFu);
    ck_assert_uint_eq(all, 0);
}
END_TEST

// ---- threads, semaphores and mutexes ----------------------------------------------

struct Counter {
    // Guards `value` while the two threads run; the test reads `value` without it once both have
    // finished.
    sys_mutex_t lock;
    // Signalled once by each thread, so its count tells how many have finished.
    sys_sem_t done;
    long value = 0;
};
constexpr int kIncrements = 20000;

// Thread body: adds kIncrements to the shared value, taking and releasing the lock for each step
// so that the two threads can interleave between steps.
void count_up(void *arg) {
    auto *c = static_cast<Counter *>(arg);
    for (int i = 0; i < kIncrements; i++) {
        sys_mutex_lock(&c->lock);
        // A read and a write apart: lost updates show if the mutex excludes
        // nothing.
        const long v = c->value;
        c->value = v + 1;
        sys_mutex_unlock(&c->lock);
    }
    // The thread's last use of the Counter, which lives on the stack of the test that waits for
    // this signal.
    sys_sem_signal(&c->done);
}

START_TEST(threads_share_a_mutex) {
    Counter c;
    ck_assert_int_eq(sys_mutex_new(&c.lock), ERR_OK);
    ck_assert_int_eq(sys_sem_new(&c.done, 0), ERR_OK);
    ck_assert_uint_ne(sys_thread_new("counter1", count_up, &c, 0, 0), 0);
    ck_assert_uint_ne(sys_thread_new("counter2", count_up, &c, 0, 0), 0);
    // One wait for each thread. After a single wait the other thread could still be counting, and
    // both the comparison and the frees below would come too early.
    ck_assert(wait_for(&c.done));
    ck_assert(wait_for(&c.done));
    // 2 * 20000 = 40000. If both threads read the same value, say 7, and both store 8, one step is
    // lost and the total falls short.
    ck_assert_int_eq(c.value, 2L * kIncrements);
    sys_sem_free(&c.done);
    sys_mutex_free(&c.lock);
}
END_TEST

START_TEST(semaphore_wait_times_out_and_takes_a_count) {
    sys_sem_t sem;
    // Starts with a count of 1, so the first wait succeeds with no signal, and the second, which
    // finds the count used up, has to run into its 20 ms limit.
    ck_assert_int_eq(sys_sem_new(&sem, 1), ERR_OK);
    ck_assert_uint_ne(sys_arch_sem_wait(&sem, 1000), SYS_TIMED_OUT);
    const uint32_t before = sys_now();
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 20), SYS_TIMED_OUT);
    ck_assert_uint_ge(sys_now() - before, 15);
    // Nobody is waiting at this point: the signal must be kept as a count for the wait that
    // follows.
    sys_sem_signal(&sem);
    ck_assert_uint_ne(sys_arch_sem_wait(&sem, 1000), SYS_TIMED_OUT);
    sys_sem_free(&sem);
}
END_TEST

// The name given to sys_thread_new, as the host reports it to the thread
// itself ("" where the host cannot tell).
struct NameProbe {
    sys_sem_t done;
    // Starts empty, so a failed query leaves a valid string that differs from the expected name.
    char name[64] = "";
};

void read_own_name(void *arg) {
    auto *probe = static_cast<NameProbe *>(arg);
#if defined(_WIN32)
    using GetThreadDescriptionFn = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    // Looked up at run time, because not every Windows system has this function and a direct
    // import would keep the program from loading there; a null result is tested before the call.
    FARPROC p = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    // The step through a plain function pointer type avoids compiler warnings about casting
    // between unlike function types.
    auto get = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void (*)()>(p));
    PWSTR wide = nullptr;
    if (get != nullptr && SUCCEEDED(get(GetCurrentThread(), &wide)) && wide != nullptr) {
        // The length -1 has the terminating zero converted too, so `name` ends up as a complete C
        // string.
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, probe->name, sizeof probe->name, nullptr,
                            nullptr);
        // GetThreadDescription allocates the string and leaves it to the caller to release with
        // LocalFree.
        LocalFree(wide);
    }
#else
    // Linux keeps at most 15 characters and the terminator for a thread name; "oryn_named" has 10,
    // so it comes back uncut.
    pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
#endif
    // Signalled after the name is written, so the waiting test reads a finished string.
    sys_sem_signal(&probe->done);
}

START_TEST(threads_carry_their_names) {
    NameProbe probe;
    ck_assert_int_eq(sys_sem_new(&probe.done, 0), ERR_OK);
    ck_assert_uint_ne(sys_thread_new("oryn_named", read_own_name, &probe, 0, 0), 0);
    ck_assert(wait_for(&probe.done));
    ck_assert_str_eq(probe.name, "oryn_named");
    sys_sem_free(&probe.done);
}
END_TEST

// ---- mailboxes ------------------------------------------------------------------------

START_TEST(mailbox_holds_99_in_order) {
    sys_mbox_t mbox;
    ck_assert_int_eq(sys_mbox_new(&mbox, 0), ERR_OK);
    // Only the addresses matter: they give 100 distinct non-null messages, and the bytes behind
    // them are never read.
    static char slots[100];
    for (int i = 0; i < 99; i++)
        ck_assert_int_eq(sys_mbox_trypost(&mbox, &slots[i]), ERR_OK);
    // The hundredth message finds 99 waiting and must be refused at once, not block the caller.
    ck_assert_int_eq(sys_mbox_trypost(&mbox, &slots[99]), ERR_NOMEM);
    for (int i = 0; i < 99; i++) {
        void *msg = nullptr;
        ck_assert_uint_ne(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_TIMED_OUT);
        ck_assert_ptr_eq(msg, &slots[i]);
    }
    // Set to a real address first, so that the null check below proves that the timed-out fetch
    // cleared it.
    void *msg = &slots[0];
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 10), SYS_TIMED_OUT);
    ck_assert_ptr_null(msg);
    sys_mbox_free(&mbox);
}
END_TEST

struct Producer {
    sys_mbox_t *mbox;
    int count;
};

// Sends the numbers 1 to `count` as pointer values. Counting from 1 keeps a null pointer out of
// the messages.
void produce(void *arg) {
    auto *p = static_cast<Producer *>(arg);
    for (intptr_t i = 1; i <= p->count; i++)
        sys_mbox_post(p->mbox, reinterpret_cast<void *>(i)); // waits for room
}

// Ten times the capacity: the producer must wait for room and nothing may be
// lost, doubled or reordered.
START_TEST(mailbox_post_waits_for_room) {
    sys_mbox_t mbox;
    ck_assert_int_eq(sys_mbox_new(&mbox, 0), ERR_OK);
    Producer p{&mbox, 990};
    ck_assert_uint_ne(sys_thread_new("producer", produce, &p, 0, 0), 0);
    // The test thread is the consumer. Comparing each message with the next number catches all
    // three faults: a lost 5 shows as 6 where 5 was wanted, a doubled 5 as 5 where 6 was wanted.
    for (intptr_t want = 1; want <= p.count; want++) {
        void *msg = nullptr;
        ck_assert_uint_ne(sys_arch_mbox_fetch(&mbox, &msg, kPatienceMs), SYS_TIMED_OUT);
        ck_assert_int_eq(reinterpret_cast<intptr_t>(msg), want);
    }
    sys_mbox_free(&mbox);
}
END_TEST

// ---- timeouts on the core thread -----------------------------------------------------

struct TimeoutRun {
    // Signalled by the core thread when the kept timeout fires. The two plain time fields are
    // written before that signal and read after the wait, so they need no atomics.
    sys_sem_t fired;
    std::atomic<int> kept{0};
    std::atomic<int> cancelled{0};
    uint32_t armed_at = 0;
    uint32_t fired_at = 0;
};
// Global because the handlers are registered with a null argument and so reach their state by
// name.
TimeoutRun timeout_run;

void on_kept(void *) {
    timeout_run.fired_at = sys_now();
    timeout_run.kept++;
    sys_sem_signal(&timeout_run.fired);
}

void on_cancelled(void *) {
    timeout_run.cancelled++;
}

// Run on the core thread through tcpip_callback. That thread also runs the timeouts, so neither
// can fire between being armed and the cancellation below.
void arm_timeouts(void *) {
    timeout_run.armed_at = sys_now();
    // The cancelled timeout is the earlier one, so it would have fired before the kept one had
    // sys_untimeout done nothing.
    sys_timeout(40, on_cancelled, nullptr);
    sys_timeout(60, on_kept, nullptr);
    sys_untimeout(on_cancelled, nullptr);
}

START_TEST(core_thread_runs_timeouts) {
    ck_assert_int_eq(sys_sem_new(&timeout_run.fired, 0), ERR_OK);
    ck_assert_int_eq(tcpip_callback(arm_timeouts, nullptr), ERR_OK);
    ck_assert(wait_for(&timeout_run.fired));
    sys_msleep(60); // time for the cancelled one, had it stayed
    ck_assert_int_eq(timeout_run.kept.load(), 1);
    ck_assert_int_eq(timeout_run.cancelled.load(), 0);
    // The 60 ms timeout may appear up to 5 ms early through clock rounding. This also shows that
    // removing the 40 ms entry ahead of it did not bring it forward.
    ck_assert_uint_ge(timeout_run.fired_at - timeout_run.armed_at, 55);
    sys_sem_free(&timeout_run.fired);
}
END_TEST

// ---- the configuration reader's number kinds -------------------------------------------

struct Numbers {
    // The parser writes here through the pointers in number_keys. The decimal and the hexadecimal
    // byte kinds share `u8`, and the two word kinds share `u16`.
    int32_t i32;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
};
Numbers numbers;

constexpr uint8_t kHex32 = 8; // the unnamed 32-bit hexadecimal kind
// The destination is an untyped pointer as far as this table shows, so each kind must be paired
// with a field of its own width.
const config_key number_keys[] = {
    {"int", ATOI, &numbers.i32, nullptr},     {"byte", ATOB, &numbers.u8, nullptr},
    {"word", ATOW, &numbers.u16, nullptr},    {"xbyte", ATOX_B, &numbers.u8, nullptr},
    {"xword", ATOX_W, &numbers.u16, nullptr}, {"xlong", kHex32, &numbers.u32, nullptr},
};

struct NumberCase {
    const char *key;
    const char *text;
    bool accepted;
    uint64_t value; // as stored, widened (the int kind as its 32 bits)
};

// Mostly pairs on either side of a limit: 255 fits a byte, 256 does not. Refused rows expect 0,
// the value the test puts there beforehand. The xlong row "17" expects 17, not 23, so digits
// without a prefix are read as decimal even by a hexadecimal kind.
const NumberCase number_cases[] = {
    {"int", "2147483647", true, 2147483647u},
    {"int", "-2147483648", true, 0x80000000u},
    {"int", "2147483648", false, 0},
    {"int", "-2147483649", false, 0},
    {"int", "9999999999", false, 0},
    {"int", "12abc", false, 0},
    {"int", "1e9", false, 0},
    {"byte", "255", true, 255},
    {"byte", "256", false, 0},
    {"byte", "-1", false, 0},
    {"word", "65535", true, 65535},
    {"word", "65536", false, 0},
    {"xbyte", "0xff", true, 255},
    {"xbyte", "x1F", true, 31},
    {"xbyte", "0x100", false, 0},
    {"xword", "0xFFFF", true, 65535},
    {"xword", "0x10000", false, 0},
    {"xlong", "0x10", true, 16},
    {"xlong", "17", true, 17},
    {"xlong", "4294967295", true, 4294967295u},
    {"xlong", "0xFFFFFFFF", true, 4294967295u},
    {"xlong", "9999999999", false, 0},
    {"xlong", "0x100000000", false, 0},
    {"xlong", "0x", false, 0},
    {"xlong", "0x1g", false, 0},
};

uint64_t stored(const char *key) {
    // Goes through uint32_t so the sign is not extended: -2147483648 gives 0x80000000, not
    // 0xFFFFFFFF80000000.
    if (std::strcmp(key, "int") == 0) return static_cast<uint32_t>(numbers.i32);
    if (std::strcmp(key, "byte") == 0 || std::strcmp(key, "xbyte") == 0) return numbers.u8;
    if (std::strcmp(key, "word") == 0 || std::strcmp(key, "xword") == 0) return numbers.u16;
    return numbers.u32;
}

START_TEST(config_number_kinds) {
    for (const NumberCase &c : number_cases) {
        // Cleared for each case, so a value left by the previous row cannot pass for this one, and
        // a refused text must leave its field at zero.
        std::memset(&numbers, 0, sizeof numbers);
        const int got = oryn_parse_config_table(
            number_keys, sizeof number_keys / sizeof number_keys[0], c.key, c.text);
        ck_assert_msg(got == (c.accepted ? 1 : 0), "%s = %s: result %d", c.key, c.text, got);
        ck_assert_msg(stored(c.key) == c.value, "%s = %s: stored %llu", c.key, c.text,
                      static_cast<unsigned long long>(stored(c.key)));
    }
}
END_TEST

// ---- the configuration file on this host ----------------------------------------------

void set_env(const char *name, const char *value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

// Read from the APPDATA folder (HOME empty) with the host's path form; a
// folder in the file's place is refused without being opened.
START_TEST(config_file_from_appdata) {
    namespace fs = std::filesystem;
    // The clock value in the name keeps runs from sharing a folder.
    const fs::path dir = fs::temp_directory_path() / ("oryn_dllcheck_" + std::to_string(sys_now()));
    fs::create_directories(dir);
    const fs::path file = dir / "oryn.cfg";
    const std::string file_name = file.string();
    FILE *f = std::fopen(file_name.c_str(), "w");
    ck_assert_ptr_nonnull(f);
    // One plain setting, one followed by a comment, and one unknown key, which accounts for the
    // single refused line expected below.
    std::fputs("debug.pbuf = 3\r\nip4.netmask = 255.255.0.0 ; a comment\r\nnosuch = 1\r\n", f);
    std::fclose(f);
    set_env("HOME", "");
    const std::string dir_name = dir.string();
    set_env("APPDATA", dir_name.c_str());

    oryn_cfg_init();
    const char *path = nullptr;
    unsigned refused = 0;
    ck_assert_ptr_null(oryn_cfg_file_status(&path, &refused));
    ck_assert_str_eq(path, file_name.c_str());
    ck_assert_str_eq(oryn_cfg.cfg_file, file_name.c_str());
    ck_assert_int_eq(oryn_cfg.pbuf, 3);
    ck_assert_uint_eq(oryn_cfg.ip4_netmask.addr, oryn_htonl(0xFFFF0000u));
    ck_assert_uint_eq(refused, 1);

    fs::remove(file);
    fs::create_directory(file);
    oryn_cfg_init();
    const char *problem = oryn_cfg_file_status(&path, &refused);
    ck_assert_ptr_nonnull(problem);
    ck_assert_str_eq(problem, "not a regular file");
    // Only the folder standing in for the file goes; `dir` remains, so the next read meets an
    // existing folder with no oryn.cfg in it.
    fs::remove(file);
    oryn_cfg_init();
    problem = oryn_cfg_file_status(&path, &refused);
    ck_assert_ptr_nonnull(problem);
    ck_assert_str_eq(problem, "missing");

    fs::remove_all(dir);
    // The variables go before the last oryn_cfg_init, so that it no longer looks in the folder
    // just deleted.
    forget_config_folders();
    oryn_cfg_init();
}
END_TEST

// ---- the connection API ---------------------------------------------------------

// 1 MiB from a writer thread to a reader byte for byte, then a datagram and
// its answer, over an interface whose output comes back in on a thread of
// its own.
START_TEST(tcp_and_udp_through_netconn) {
    // Declared first and so destroyed last, after the connections that use the interface have been
    // deleted.
    wiretest::WireNetif wire(1);
    const ip_addr_t addr = wire.addr();
    netconn *listener = netconn_new(NETCONN_KIND_TCP);
    ck_assert_int_eq(netconn_bind(listener, nullptr, 7001), ERR_OK);
    ck_assert_int_eq(netconn_listen(listener), ERR_OK);
    netconn *client = netconn_new(NETCONN_KIND_TCP);
    // Succeeds before netconn_accept is called on this same thread: the stack finishes the
    // handshake, and the connection waits at the listener.
    ck_assert_int_eq(netconn_connect(client, &addr, 7001), ERR_OK);
    netconn *server = nullptr;
    ck_assert_int_eq(netconn_accept(listener, &server), ERR_OK);

    std::vector<uint8_t> data(1u << 20);
    // 131 is odd, so the product runs through all 256 byte values and then repeats; the second
    // term adds 1 for each 4096 bytes. Byte 0 is 0 and byte 4096 is 1. The 256 blocks of 1 MiB
    // thus all differ, and a lost or swapped block shows.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    // On a thread of its own because the reader must drain data while the write is still going on.
    // It uses `client` and `data` by reference, so both must stay until the join.
    std::thread writer([&] {
        ck_assert_int_eq(netconn_write(client, data.data(), data.size(), 0), ERR_OK);
        ck_assert_int_eq(netconn_close(client), ERR_OK);
    });
    std::vector<uint8_t> got;
    for (;;) {
        pbuf *p = nullptr;
        const err_t err = netconn_recv_tcp_pbuf(server, &p);
        if (err != ERR_OK) {
            // The writer's close ends the stream, which is the one accepted way out of the loop.
            ck_assert_int_eq(err, ERR_CLOSED);
            break;
        }
        // The old size is kept as an offset, since resize may move the storage and a pointer taken
        // before it would dangle.
        const size_t at = got.size();
        got.resize(at + p->tot_len);
        pbuf_copy_partial(p, got.data() + at, p->tot_len, 0);
        pbuf_free(p);
    }
    writer.join();
    ck_assert(got == data);
    for (netconn *c : {server, client, listener})
        ck_assert_int_eq(netconn_delete(c), ERR_OK);

    netconn *a = netconn_new(NETCONN_KIND_UDP);
    netconn *b = netconn_new(NETCONN_KIND_UDP);
    ck_assert_int_eq(netconn_bind(a, nullptr, 7002), ERR_OK);
    // A datagram that gets lost then fails the check after kPatienceMs, where a receive without a
    // limit would hang the run.
    netconn_set_recvtimeout(a, kPatienceMs);
    netbuf out{};
    // The netbuf refers to the literal, which lives for the whole program; 8 is its length without
    // the terminator.
    ck_assert_int_eq(netbuf_ref(&out, "datagram", 8), ERR_OK);
    ck_assert_int_eq(netconn_sendto(b, &out, &addr, 7002), ERR_OK);
    netbuf_free(&out);
    netbuf *in = nullptr;
    ck_assert_int_eq(netconn_recv(a, &in), ERR_OK);
    ck_assert_uint_eq(netbuf_len(in), 8);
    // The received netbuf was handed over by pointer and is deleted whole, whereas `out` is a
    // local object and only has its contents released.
    netbuf_delete(in);
    ck_assert_int_eq(netconn_delete(a), ERR_OK);
    ck_assert_int_eq(netconn_delete(b), ERR_OK);
}
END_TEST

// ---- addresses ----------------------------------------------------------------

// The IPv6 text forms through the exports, on either system.
START_TEST(ip6_text_through_the_library) {
    struct Row {
        const char *text;
        const char *printed; // nullptr: refused
    };
    // The printed form is upper case. In 1:0:0:2:0:0:0:3 the first run of zeros is shortened
    // although the second is longer, giving 1::2:0:0:0:3. The refused rows have a five-digit
    // group, trailing letters and a second "::".
    const Row rows[] = {
        {"fd00::18:1", "FD00::18:1"},
        {"::ffff:198.18.0.1", "::FFFF:198.18.0.1"},
        {"1:0:0:2:0:0:0:3", "1::2:0:0:0:3"},
        {"12345::1", nullptr},
        {"fe80::1xyz", nullptr},
        {"1::2::3", nullptr},
    };
    for (const Row &row : rows) {
        ip6_addr_t a;
        const int ok = ip6addr_aton(row.text, &a);
        ck_assert_msg(ok == (row.printed != nullptr ? 1 : 0), "'%s': %d", row.text, ok);
        // A refused text has no address to print.
        if (ok != 1) continue;
        char buf[IP6ADDR_STRLEN_MAX];
        ck_assert_str_eq(ip6addr_ntoa_r(&a, buf, sizeof buf), row.printed);
    }
    ip_addr_t either;
    ck_assert_int_eq(ipaddr_aton("fd00::2", &either), 1);
    ck_assert_uint_eq(either.type, IPADDR_KIND_V6);
    char buf[IPADDR_STRLEN_MAX];
    ck_assert_str_eq(ipaddr_ntoa_r(&either, buf, sizeof buf), "FD00::2");
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("library");
    TCase *sys = tcase_create("system_layer");
    tcase_add_test(sys, clock_counts_milliseconds);
    tcase_add_test(sys, random_numbers_vary_in_every_bit);
    tcase_add_test(sys, threads_share_a_mutex);
    tcase_add_test(sys, semaphore_wait_times_out_and_takes_a_count);
    tcase_add_test(sys, threads_carry_their_names);
    tcase_add_test(sys, mailbox_holds_99_in_order);
    tcase_add_test(sys, mailbox_post_waits_for_room);
    suite_add_tcase(s, sys);
    TCase *core = tcase_create("core_thread");
    tcase_add_test(core, core_thread_runs_timeouts);
    suite_add_tcase(s, core);
    TCase *api = tcase_create("connection_api");
    tcase_set_timeout(api, 60);
    tcase_add_test(api, tcp_and_udp_through_netconn);
    suite_add_tcase(s, api);
    TCase *cfg = tcase_create("configuration");
    tcase_add_test(cfg, config_number_kinds);
    tcase_add_test(cfg, config_file_from_appdata);
    suite_add_tcase(s, cfg);
    TCase *addr = tcase_create("addresses");
    tcase_add_test(addr, ip6_text_through_the_library);
    suite_add_tcase(s, addr);
    return s;
}

// Called by the stack once it is up; `arg` is the semaphore main waits on.
void on_core_ready(void *arg) {
    sys_sem_signal(static_cast<sys_sem_t *>(arg));
}

} // namespace

int main() {
    // Has to come before oryn_cfg_init, which looks for the file through these variables.
    forget_config_folders();
    oryn_cfg_init();
    sys_sem_t ready;
    if (sys_sem_new(&ready, 0) != ERR_OK) return 1;
    tcpip_init(on_core_ready, &ready);
    // The cases post work to the core thread, so none may start before it runs. On a timeout the
    // semaphore is not freed, since a late start could still signal it.
    if (!wait_for(&ready)) {
        std::fprintf(stderr, "oryn_dllcheck: the core thread did not start\n");
        return 1;
    }
    sys_sem_free(&ready);

    // The runner takes over the suite, and srunner_free releases both, so the failure count is
    // read before that call.
    SRunner *sr = srunner_create(make_suite());
    // One process: the stack is started once and Windows has no fork.
    srunner_set_fork_status(sr, CK_NOFORK);
    srunner_run_all(sr, CK_NORMAL);
    const int failed = srunner_ntests_failed(sr);
    srunner_free(sr);
    return failed == 0 ? 0 : 1;
}
