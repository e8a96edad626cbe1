#pragma once

// Loading of shared libraries and symbol look-up, through the program's own loader entry points.
class DsoUtil {
  public:
    static bool dsoInit() { return true; }
    // Loads the library at `path` (null: the main program) with every symbol resolved now and
    // made global; null on failure (see `dsoError`).
    static void* dsoLink(const char* path);
    // True when the library was released.
    static bool dsoUnlink(void* handle);
    static void* dsoSymbol(void* handle, const char* name);
    // The loader's last error text of the calling thread, or null; reading it clears it.
    static const char* dsoError();
};

namespace kestrun {

// How many loader calls (`dlopen`, `dlclose`, `dl_iterate_phdr`) the calling thread is inside
// right now.
int loaderCallDepth();

namespace debug {
// True when the calling thread is outside every loader call, so its stack may be walked.
bool SafeToUnwindStack();
}  // namespace debug

}  // namespace kestrun
