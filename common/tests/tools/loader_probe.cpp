// A library loaded by the library-loading tests: when loaded, it asks the loading program how
// deep its thread is inside loader calls, and keeps the answer for the test to read.
#include <dlfcn.h>

namespace {

int depthSeenAtLoad = -1;

__attribute__((constructor)) void probe() {
    using DepthFn = int (*)();
    auto depth = reinterpret_cast<DepthFn>(dlsym(RTLD_DEFAULT, "_ZN7kestrun15loaderCallDepthEv"));
    depthSeenAtLoad = depth ? depth() : -2;
}

}  // namespace

extern "C" int loader_probe_depth_at_load() { return depthSeenAtLoad; }
