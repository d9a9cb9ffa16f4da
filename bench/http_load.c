/* HTTP/1.0 load over the kernel's sockets: CONNS threads, each fetching
 * http://ADDR:PORT/ one request after the other for SECS seconds (connect,
 * request, read to the end, close). Prints completed requests per second;
 * exits 1 when a response was not "200" or came short of MINLEN bytes.
 * Each connection takes the next local port from FIRSTPORT on (0: the
 * kernel chooses), so that no port repeats in the run; past port 65535 the
 * run ends early.
 * Usage: http_load ADDR PORT SECS CONNS MINLEN FIRSTPORT */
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
static long minlen;
static atomic_long done;
static atomic_int failed;
static atomic_int next_port;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int one_request(void) {
    static const char req[] = "GET / HTTP/1.0\r\nHost: bench\r\n\r\n";
    char buf[16384];
    long total = 0;
    int ok = 0;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    if (atomic_load(&next_port) != 0) {
        const int port = atomic_fetch_add(&next_port, 1);
        struct sockaddr_in local = {0};
        local.sin_family = AF_INET;
        local.sin_port = htons((uint16_t)port);
        if (port > 65535 || bind(s, (struct sockaddr *)&local, sizeof local) != 0) {
            close(s);
            return -1;
        }
    }
    const char *step = "connect";
    if (connect(s, (struct sockaddr *)&target, sizeof target) == 0 && (step = "send") &&
        send(s, req, sizeof req - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof req - 1)) {
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, 0)) > 0) {
            if (total == 0) ok = n >= 12 && memcmp(buf + 9, "200", 3) == 0;
            total += n;
        }
    }
    close(s);
    if (!(ok && total >= minlen))
        fprintf(stderr, "http_load: after %ld requests: response of %ld bytes%s (%s: %s)\n",
                atomic_load(&done), total, ok ? "" : ", not 200", step, strerror(errno));
    return ok && total >= minlen;
}

static double last_finish;
static pthread_mutex_t finish_lock = PTHREAD_MUTEX_INITIALIZER;

static void finished(void) {
    const double t = now();
    pthread_mutex_lock(&finish_lock);
    if (t > last_finish) last_finish = t;
    pthread_mutex_unlock(&finish_lock);
}

static void *worker(void *arg) {
    (void)arg;
    const double end = now() + secs;
    while (now() < end) {
        const int r = one_request();
        if (r < 0) break; /* out of ports */
        if (r == 0) {
            atomic_store(&failed, 1);
            return NULL;
        }
        atomic_fetch_add(&done, 1);
    }
    finished();
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: http_load ADDR PORT SECS CONNS MINLEN FIRSTPORT\n");
        return 2;
    }
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) return 2;
    secs = atof(argv[3]);
    int conns = atoi(argv[4]);
    minlen = atol(argv[5]);
    atomic_store(&next_port, atoi(argv[6]));
    if (conns < 1 || conns > 256) return 2;
    pthread_t t[256];
    const double start = now();
    for (int i = 0; i < conns; i++)
        pthread_create(&t[i], NULL, worker, NULL);
    for (int i = 0; i < conns; i++)
        pthread_join(t[i], NULL);
    const double elapsed = last_finish - start;
    printf("%.0f\n", (double)atomic_load(&done) / elapsed);
    return atomic_load(&failed) ? 1 : 0;
}
