/* dns_load_kernel COUNT INFLIGHT FIRST: dns_load's loop on glibc's
 * getaddrinfo (IPv4), asking the name server of /etc/resolv.conf (in a
 * network namespace, /etc/netns/NS/resolv.conf). Prints "RATE OK";
 * "warm.bench" is asked first, outside the timing. */
#define _GNU_SOURCE
#include <netdb.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

/* Written by main before the threads start and only read by them, so plain longs are enough here. */
static long count, first;
static atomic_long next_index, resolved;

static void *worker(void *arg) {
    (void)arg;
    struct addrinfo hints = {0};
    hints.ai_family = AF_INET;
    /* The fetch-add returns the old value, so no index is handed out twice: with COUNT 3 and two
       threads, 0, 1 and 2 are looked up, and 3 and 4 end the loops. */
    for (long i = atomic_fetch_add(&next_index, 1); i < count;
         i = atomic_fetch_add(&next_index, 1)) {
        char name[64];
        snprintf(name, sizeof name, "n%ld.bench", first + i);
        struct addrinfo *res = NULL;
        if (getaddrinfo(name, NULL, &hints, &res) == 0) {
            atomic_fetch_add(&resolved, 1);
            freeaddrinfo(res);
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: dns_load_kernel COUNT INFLIGHT FIRST\n");
        return 2;
    }
    count = atol(argv[1]);
    long inflight = atol(argv[2]);
    first = atol(argv[3]);
    /* The upper bound is the size of the threads array below. */
    if (inflight < 1 || inflight > 64) return 2;
    pthread_t threads[64];
    struct addrinfo *warm = NULL;
    if (getaddrinfo("warm.bench", NULL, NULL, &warm) == 0) freeaddrinfo(warm);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long t = 0; t < inflight; t++)
        pthread_create(&threads[t], NULL, worker, NULL);
    /* Joining every worker first makes the end time cover the slowest lookup and the resolved
       total final. */
    for (long t = 0; t < inflight; t++)
        pthread_join(threads[t], NULL);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    /* The nanosecond part may be negative: 1.9 s to 3.1 s gives 2 - 0.8 = 1.2. */
    double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    /* The rate counts failed lookups too. */
    printf("%.0f %ld\n", (double)count / secs, atomic_load(&resolved));
    return 0;
}
