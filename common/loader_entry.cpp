// The program's own `dlopen` and `dlclose`: they stand in front of the system loader's functions
// of the same names, count how deep the calling thread is inside loader calls, and otherwise
// pass every call and result through unchanged.
#include <dlfcn.h>

#include <mutex>

#include "common/dso_util.h"
#include "common/kestrun_log_message.h"

namespace {

using DlopenFn = void* (*)(const char*, int);
using DlcloseFn = int (*)(void*);

DlopenFn realDlopen = nullptr;
DlcloseFn realDlclose = nullptr;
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

struct DepthGuard {
    DepthGuard() { ++loaderDepth; }
    ~DepthGuard() { --loaderDepth; }
};

}  // namespace

int kestrun::loaderCallDepth() { return loaderDepth; }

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

}  // extern "C"
