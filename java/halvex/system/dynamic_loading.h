#pragma once

// Opening a shared library, looking a symbol up in it and closing it, with the loader's error
// text in the result. The loads go through the program's own `dlopen`/`dlclose`.

#include "java/halvex/system/kestrun_status.h"

namespace kestrun {

// Opens `path` lazily with its symbols made global. On failure `*handle` is null, the code is 1
// and the text ("Unable to load <path>\ndlerror: <text>") is also printed on standard output.
KestrunStatus DynamicOpen(const char* path, void** handle);
// Looks `symbol` up; a symbol whose value is null without a loader error counts as found.
KestrunStatus DynamicLookup(void* handle, const char* symbol, void** address);
void DynamicClose(void* handle);

}  // namespace kestrun
