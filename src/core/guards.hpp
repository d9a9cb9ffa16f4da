// Scoped guards for the protection region and the core lock, so that no
// path that returns early can leave either held.
#pragma once

#include "oryn/sys.h"

namespace oryn {

class ProtectGuard {
  public:
    ProtectGuard() {
        if constexpr (!ORYN_SELFCHECK) level_ = sys_arch_protect();
    }
    ~ProtectGuard() {
        if constexpr (!ORYN_SELFCHECK) sys_arch_unprotect(level_);
    }
    ProtectGuard(const ProtectGuard &) = delete;
    ProtectGuard &operator=(const ProtectGuard &) = delete;

  private:
    [[maybe_unused]] sys_prot_t level_ = 0;
};

class CoreLockGuard {
  public:
    CoreLockGuard() { LOCK_TCPIP_CORE(); }
    ~CoreLockGuard() { UNLOCK_TCPIP_CORE(); }
    CoreLockGuard(const CoreLockGuard &) = delete;
    CoreLockGuard &operator=(const CoreLockGuard &) = delete;
};

} // namespace oryn

namespace oryn {

// Lets go of the core lock for a scope and takes it again at its end: a
// handler that waits for the protocol to finish an operation waits this way,
// so the core thread and other callers can run meanwhile.
class CoreUnlockGuard {
  public:
    CoreUnlockGuard() { UNLOCK_TCPIP_CORE(); }
    ~CoreUnlockGuard() { LOCK_TCPIP_CORE(); }
    CoreUnlockGuard(const CoreUnlockGuard &) = delete;
    CoreUnlockGuard &operator=(const CoreUnlockGuard &) = delete;
};

} // namespace oryn
