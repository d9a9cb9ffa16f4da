// oryn_sctests: checks of the self-check configuration beyond the suite
// catalogue. The stack is started once here; check runs each case in a
// forked child, so a case that ends the program is seen as such.
#include "oryn/init.h"
#include "test_registry.h"

int main() {
    oryn_init();
    return run_registered_suites("oryn_sctests.xml");
}
