// Windows host services of the system layer: threads named through the
// debugger's naming exception, Kernel32 thread ids and random bits from the
// cryptographic provider. See sys_arch.hpp; built only on Windows.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <new>

#include "core/guards.hpp"
#include "oryn/debug.h"
#include "oryn/platform_diag.h"
#include "oryn/sys.h"
#include "sys_arch.hpp"

namespace {

struct StartRecord {
    void (*entry)(void *);
    void *arg;
};

DWORD WINAPI thread_main(LPVOID p) {
    const StartRecord record = *static_cast<StartRecord *>(p);
    delete static_cast<StartRecord *>(p);
    record.entry(record.arg);
    return 0;
}

constexpr DWORD kSetThreadNameException = 0x406D1388;

#if !defined(_MSC_VER)
// Swallows the naming exception when no debugger took it first: without
// structured exception handling in this compiler, a vectored handler does
// what __try/__except does under MSVC.
LONG CALLBACK swallow_thread_name(EXCEPTION_POINTERS *info) {
    return info->ExceptionRecord->ExceptionCode == kSetThreadNameException
               ? EXCEPTION_CONTINUE_EXECUTION
               : EXCEPTION_CONTINUE_SEARCH;
}
#endif

// Windows 10 keeps a thread description that tools show without a debugger;
// older systems (and some Wine versions) lack the call, so it is looked up.
using SetThreadDescriptionFn = HRESULT(WINAPI *)(HANDLE, PCWSTR);

SetThreadDescriptionFn thread_description_call() {
    static const SetThreadDescriptionFn fn = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC p = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(p));
    }();
    return fn;
}

// A debugger attached to the process takes the name from the exception;
// without one it is swallowed here.
void name_thread(HANDLE thread, DWORD thread_id, const char *name) {
    if (SetThreadDescriptionFn describe = thread_description_call()) {
        wchar_t wide[64];
        if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64) > 0) describe(thread, wide);
    }
#pragma pack(push, 8)
    struct ThreadNameInfo {
        DWORD type; // 0x1000
        LPCSTR name;
        DWORD thread_id;
        DWORD flags;
    };
#pragma pack(pop)
    const ThreadNameInfo info{0x1000, name, thread_id, 0};
#if defined(_MSC_VER)
    __try {
        RaiseException(kSetThreadNameException, 0, sizeof info / sizeof(ULONG_PTR),
                       reinterpret_cast<const ULONG_PTR *>(&info));
    } __except (EXCEPTION_EXECUTE_HANDLER) {
    }
#else
    static PVOID const handler = AddVectoredExceptionHandler(1, swallow_thread_name);
    if (handler == nullptr) return; // nobody would swallow it
    RaiseException(kSetThreadNameException, 0, sizeof info / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR *>(&info));
#endif
}

HCRYPTPROV crypt_provider = 0;

void acquire_provider() {
    if (CryptAcquireContextA(&crypt_provider, nullptr, nullptr, PROV_RSA_FULL, 0)) return;
    oryn_win32_platform_diag(
        "CryptAcquireContext failed with error %d, trying to create NEWKEYSET\n",
        static_cast<int>(GetLastError()));
    if (CryptAcquireContextA(&crypt_provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        return;
    }
    char message[128];
    std::snprintf(message, sizeof message, "CryptAcquireContext failed with error %d",
                  static_cast<int>(GetLastError()));
    ORYN_ASSERT(message, false);
}

} // namespace

namespace oryn::port {

bool start_thread(void (*entry)(void *), void *arg, const char *name) {
    auto *start = new (std::nothrow) StartRecord{entry, arg};
    if (start == nullptr) return false;
    DWORD id = 0;
    // Started suspended and named before it runs, so it never runs unnamed.
    HANDLE h = CreateThread(nullptr, 0, thread_main, start, CREATE_SUSPENDED, &id);
    if (h == nullptr) {
        delete start;
        return false;
    }
    if (name != nullptr) name_thread(h, id, name);
    ResumeThread(h);
    CloseHandle(h);
    return true;
}

uint32_t current_thread_id() {
    return static_cast<uint32_t>(GetCurrentThreadId());
}

} // namespace oryn::port

// A failure acquires the provider again and retries once.
extern "C" uint32_t oryn_port_rand(void) {
    uint32_t value = 0;
    {
        oryn::ProtectGuard guard;
        if (crypt_provider == 0) acquire_provider();
    }
    if (!CryptGenRandom(crypt_provider, sizeof value, reinterpret_cast<BYTE *>(&value))) {
        {
            oryn::ProtectGuard guard;
            acquire_provider();
        }
        const bool ok =
            CryptGenRandom(crypt_provider, sizeof value, reinterpret_cast<BYTE *>(&value));
        ORYN_ASSERT("CryptGenRandom failed", ok);
    }
    return value;
}
