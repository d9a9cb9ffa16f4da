// Helpers built on the system layer's contract, common to both layers.
#include "oryn/sys.h"

extern "C" void sys_msleep(uint32_t ms) {
    if (ms == 0) return;
    sys_sem_t delaysem;
    if (sys_sem_new(&delaysem, 0) != ERR_OK) return;
    sys_arch_sem_wait(&delaysem, ms);
    sys_sem_free(&delaysem);
}
