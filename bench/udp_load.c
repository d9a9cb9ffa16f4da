/* The UDP load generator and the kernel's echo server, for
 * bench/udp_echo_rate.sh.
 *
 *     udp_load rate IPV4 PORT SECS WINDOW SIZE [THREADS]
 *         keeps WINDOW datagrams of SIZE bytes in flight to IPV4:PORT for
 *         SECS seconds (a datagram not echoed within 50 ms is replaced) and
 *         prints the datagrams echoed per second; THREADS (default 1)
 *         threads do so at once, each from a socket (a port) of its own
 *         with its share of WINDOW (at least 1), so that one thread's
 *         sending and receiving is not the ceiling of the rate; standard
 *         error gets "udp_load: cpu N% per thread", its own CPU time per
 *         thread over the run (near 100: the generator is the ceiling)
 *     udp_load echo PORT
 *         echoes every datagram to its sender (recvfrom/sendto) until
 *         SIGINT or SIGTERM */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long rate_one(const char *ip, int port, double secs, int window, int size) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    if (fd < 0 || inet_pton(AF_INET, ip, &to.sin_addr) != 1 ||
        connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
        perror("udp_load");
        return -1;
    }
    static _Thread_local char buf[65536];
    memset(buf, 'x', sizeof buf);
    if (size < 1 || size > (int)sizeof buf) size = 64;
    long echoed = 0;
    int in_flight = 0;
    const double end = now_s() + secs;
    while (now_s() < end) {
        while (in_flight < window) {
            if (send(fd, buf, (size_t)size, 0) < 0) break;
            in_flight++;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            in_flight = 0; /* lost: start a fresh window */
            continue;
        }
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            echoed++;
            if (in_flight > 0) in_flight--;
        }
    }
    close(fd);
    return echoed;
}

struct rate_job {
    const char *ip;
    int port, window, size;
    double secs;
    long echoed;
};

static void *rate_thread(void *arg) {
    struct rate_job *j = arg;
    j->echoed = rate_one(j->ip, j->port, j->secs, j->window, j->size);
    return NULL;
}

static int run_rate(const char *ip, int port, double secs, int window, int size, int threads) {
    if (threads < 1 || threads > 64) threads = 1;
    struct rate_job jobs[64];
    pthread_t t[64];
    const int share = window / threads > 0 ? window / threads : 1;
    for (int i = 0; i < threads; i++) {
        jobs[i] = (struct rate_job){ip, port, share, size, secs, 0};
        pthread_create(&t[i], NULL, rate_thread, &jobs[i]);
    }
    long total = 0;
    int failed = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(t[i], NULL);
        if (jobs[i].echoed < 0)
            failed = 1;
        else
            total += jobs[i].echoed;
    }
    if (failed) return 1;
    printf("%.0f\n", (double)total / secs);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
                       (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
    fprintf(stderr, "udp_load: cpu %.0f%% per thread\n", 100.0 * cpu / secs / threads);
    return 0;
}

static volatile sig_atomic_t stop;
static void on_signal(int sig) {
    (void)sig;
    stop = 1;
}

static int run_echo(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = {0};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    if (fd < 0 || bind(fd, (struct sockaddr *)&at, sizeof at) != 0) {
        perror("udp_load echo");
        return 1;
    }
    struct sigaction sa = {0};
    sa.sa_handler = on_signal; /* no SA_RESTART: recvfrom returns */
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    char buf[65536];
    while (!stop) {
        struct sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
        if (n >= 0) sendto(fd, buf, (size_t)n, 0, (struct sockaddr *)&from, fl);
    }
    return 0;
}

int main(int argc, char **argv) {
    if ((argc == 7 || argc == 8) && strcmp(argv[1], "rate") == 0)
        return run_rate(argv[2], atoi(argv[3]), atof(argv[4]), atoi(argv[5]), atoi(argv[6]),
                        argc == 8 ? atoi(argv[7]) : 1);
    if (argc == 3 && strcmp(argv[1], "echo") == 0) return run_echo(atoi(argv[2]));
    fprintf(stderr, "usage: %s rate IPV4 PORT SECS WINDOW SIZE [THREADS] | echo PORT\n", argv[0]);
    return 2;
}
