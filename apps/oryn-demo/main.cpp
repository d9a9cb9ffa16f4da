// oryn-demo: starts the stack in the library configuration and prints its
// statistics.
#include <cstdio>

#include "oryn/init.h"
#include "oryn/stats.h"

int main() {
    oryn_init();
    std::printf("oryn stack started\n");
    stats_display();
    return 0;
}
