// oryn_sctests: checks of the self-check configuration beyond the suite
// catalogue. The stack (with its core mailbox) is started once here; check
// runs each case in a forked child, so a case that ends the program is seen
// as such.
#include "oryn/tcpip.h"
#include "test_registry.h"

int main() {
    tcpip_init(NULL, NULL); // stack, core mailbox and core lock; no thread
    return run_registered_suites("oryn_sctests.xml");
}
