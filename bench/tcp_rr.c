/* TCP request/response load over the kernel's sockets, for
 * bench/socket_rtt.sh. CONNS threads against an echo service at ADDR:PORT
 * for SECS seconds:
 *     tcp_rr rr ADDR PORT SECS CONNS SIZE
 *         each thread keeps one connection open and sends SIZE bytes, then
 *         reads SIZE bytes back, again and again; prints exchanges per
 *         second (all threads)
 *     tcp_rr crr ADDR PORT SECS CONNS SIZE
 *         each thread connects, sends SIZE bytes, reads them back and closes,
 *         again and again; prints connections per second
 * Exits 1 when an exchange failed (connect refused, short echo, reset). */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in target;
static double secs;
static int size;
static int reconnect;
static atomic_long done;
static atomic_int failed;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int open_conn(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (s < 0) return -1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(s, (struct sockaddr *)&target, sizeof target) != 0) {
        fprintf(stderr, "tcp_rr: connect: %s\n", strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

/* One request and its whole echo; 0 on success. */
static int exchange(int s, char *buf) {
    if (send(s, buf, (size_t)size, MSG_NOSIGNAL) != size) {
        fprintf(stderr, "tcp_rr: send: %s\n", strerror(errno));
        return -1;
    }
    int got = 0;
    while (got < size) {
        const ssize_t n = recv(s, buf + got, (size_t)(size - got), 0);
        if (n <= 0) {
            fprintf(stderr, "tcp_rr: echo short after %d of %d bytes: %s\n", got, size,
                    n == 0 ? "end of stream" : strerror(errno));
            return -1;
        }
        got += (int)n;
    }
    return 0;
}

static void *worker(void *arg) {
    (void)arg;
    char buf[65536];
    memset(buf, 'r', sizeof buf);
    const double end = now() + secs;
    int s = -1;
    while (now() < end && !atomic_load(&failed)) {
        if (s < 0 && (s = open_conn()) < 0) break;
        if (exchange(s, buf) != 0) break;
        atomic_fetch_add(&done, 1);
        if (reconnect) {
            close(s);
            s = -1;
        }
    }
    if (now() < end) atomic_store(&failed, 1);
    if (s >= 0) close(s);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 7 || (strcmp(argv[1], "rr") != 0 && strcmp(argv[1], "crr") != 0)) {
        fprintf(stderr, "usage: tcp_rr rr|crr ADDR PORT SECS CONNS SIZE\n");
        return 2;
    }
    reconnect = strcmp(argv[1], "crr") == 0;
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)atoi(argv[3]));
    if (inet_pton(AF_INET, argv[2], &target.sin_addr) != 1) return 2;
    secs = atof(argv[4]);
    const int conns = atoi(argv[5]);
    size = atoi(argv[6]);
    if (conns < 1 || conns > 256 || size < 1 || size > 65536) return 2;
    pthread_t t[256];
    const double start = now();
    for (int i = 0; i < conns; i++)
        pthread_create(&t[i], NULL, worker, NULL);
    for (int i = 0; i < conns; i++)
        pthread_join(t[i], NULL);
    printf("%.0f\n", (double)atomic_load(&done) / (now() - start));
    return atomic_load(&failed) ? 1 : 0;
}
