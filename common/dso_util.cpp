/*
 * Thin wrappers over the POSIX dynamic loader; only dsoLink logs, and each wrapper returns the
 * loader's result as is.
 */
#include "common/dso_util.h"

#include <dlfcn.h>

#include "common/kestrun_log_message.h"

void* DsoUtil::dsoLink(const char* path) {
    KLOG(INFO) << "Attemtping to load library:" << (path ? path : "");
    return dlopen(path, RTLD_NOW | RTLD_GLOBAL);
}

// dlclose returns 0 on success, so any other result gives false.
bool DsoUtil::dsoUnlink(void* handle) { return dlclose(handle) == 0; }

void* DsoUtil::dsoSymbol(void* handle, const char* name) { return dlsym(handle, name); }

const char* DsoUtil::dsoError() { return dlerror(); }
