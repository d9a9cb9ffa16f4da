// oryn_libtests: checks of the library configuration that need threads,
// the host system layer and the port. Each file registers its suites.
#include "test_registry.h"

int main() {
    return run_registered_suites("oryn_libtests.xml");
}
