// The program's own `dlopen`, `dlclose` and `dl_iterate_phdr`: they stand in front of the system
// loader's functions of the same names, count how deep the calling thread is inside loader calls,
// and otherwise pass every call and result through unchanged. The exception unwinder walks the
// loaded objects with `dl_iterate_phdr`, so a stack is only safe to unwind at depth 0.
#include <dlfcn.h>
#include <link.h>

#include <mutex>

#include "common/dso_util.h"
#include "common/kestrun_log_message.h"

namespace {

using DlopenFn = void* (*)(const char*, int);
using DlcloseFn = int (*)(void*);
using PhdrCallback = int (*)(struct dl_phdr_info*, size_t, void*);
using DlIteratePhdrFn = int (*)(PhdrCallback, void*);

DlopenFn realDlopen = nullptr;
DlcloseFn realDlclose = nullptr;
DlIteratePhdrFn realDlIteratePhdr = nullptr;
thread_local int loaderDepth = 0;

void* findNext(const char* name) {
    dlerror();
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        const char* error = dlerror();
        KLOG(FATAL) << "Check failed: !error "
                    << "failed to find symbol " << name << ": " << (error ? error : "");
    }
    return symbol;
}

void lookUpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        realDlopen = reinterpret_cast<DlopenFn>(findNext("dlopen"));
        realDlclose = reinterpret_cast<DlcloseFn>(findNext("dlclose"));
    });
}

// The sanitizers' runtimes walk the loaded objects through our dl_iterate_phdr while they start
// up, before instrumented code may run: that path is left uninstrumented and takes no
// std::call_once.
#define KESTRUN_LOADER_UNINSTRUMENTED __attribute__((no_sanitize_address, no_sanitize_thread))

struct DepthGuard {
    KESTRUN_LOADER_UNINSTRUMENTED DepthGuard() { ++loaderDepth; }
    KESTRUN_LOADER_UNINSTRUMENTED ~DepthGuard() { --loaderDepth; }
};

}  // namespace

int kestrun::loaderCallDepth() { return loaderDepth; }

bool kestrun::debug::SafeToUnwindStack() { return loaderDepth == 0; }

extern "C" {

void* dlopen(const char* file, int mode) noexcept {
    lookUpOnce();
    if (realDlopen == nullptr) {
        // Without the system loader there is nothing to call; fail the load instead of crashing.
        return nullptr;
    }
    DepthGuard depth;
    return realDlopen(file, mode);
}

int dlclose(void* handle) noexcept {
    lookUpOnce();
    if (realDlclose == nullptr) {
        return -1;
    }
    DepthGuard depth;
    return realDlclose(handle);
}

// Not noexcept: a callback may throw, and the depth is restored on the way out. The system's
// function is looked up without a record: a loader without it simply walks nothing. Two threads
// may both look it up; they store the same address.
KESTRUN_LOADER_UNINSTRUMENTED int dl_iterate_phdr(PhdrCallback callback, void* data) {
    DlIteratePhdrFn real = __atomic_load_n(&realDlIteratePhdr, __ATOMIC_ACQUIRE);
    if (real == nullptr) {
        real = reinterpret_cast<DlIteratePhdrFn>(dlsym(RTLD_NEXT, "dl_iterate_phdr"));
        if (real == nullptr) {
            dlerror();  // leave no pending error behind for the caller's next dlerror()
            return 0;
        }
        __atomic_store_n(&realDlIteratePhdr, real, __ATOMIC_RELEASE);
    }
    DepthGuard depth;
    return real(callback, data);
}

}  // extern "C"
