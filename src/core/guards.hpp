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
