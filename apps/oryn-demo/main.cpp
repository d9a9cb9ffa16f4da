// oryn-demo: starts the stack in the library configuration, waits until
// the core thread is up and prints its statistics.
#include <cstdio>

#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"

namespace {
sys_sem_t started;
void on_started(void *) {
    sys_sem_signal(&started);
}
} // namespace

int main() {
    if (sys_sem_new(&started, 0) != ERR_OK) return 1;
    tcpip_init(on_started, nullptr);
    sys_arch_sem_wait(&started, 0);
    sys_sem_free(&started);
    std::printf("oryn stack started\n");
    stats_display();
    return 0;
}
