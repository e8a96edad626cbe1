/*
 * Thin wrappers over dlopen, dlsym and dlclose that turn the loader's error text into a status
 * with code 1.
 */
#include "java/halvex/system/dynamic_loading.h"

#include <dlfcn.h>

#include <iostream>
#include <string>

namespace kestrun {

KestrunStatus DynamicOpen(const char* path, void** handle) {
    *handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (*handle == nullptr) {
        const char* error = dlerror();
        std::string text = std::string("Unable to load ") + (path ? path : "") +
                           "\ndlerror: " + (error ? error : "");
        std::cout << text << std::endl;
        return KestrunStatus::error(1, text);
    }
    return KestrunStatus::ok();
}

KestrunStatus DynamicLookup(void* handle, const char* symbol, void** address) {
    // Clears any earlier loader error, so only an error raised by this lookup is seen afterwards.
    dlerror();
    *address = dlsym(handle, symbol);
    if (const char* error = dlerror()) {
        return KestrunStatus::error(
            1, std::string("Unable to find ") + (symbol ? symbol : "") + "\ndlerror: " + error);
    }
    return KestrunStatus::ok();
}

// The result of dlclose is dropped.
void DynamicClose(void* handle) { (void)dlclose(handle); }

}  // namespace kestrun
