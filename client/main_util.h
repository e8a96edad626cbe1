#pragma once

// Process helpers: the real path of the running executable, the installation base directory
// derived from it (the parent of the executable's directory), and the launcher of a module's
// entry function kept in "<base>/lib/lib<module>.so". Failures are written to standard error
// and give a null result (or 1 from the launcher).

#include "common/string_ptr.h"

// The target of "/proc/self/exe", or null.
StringPtr doGetRealExecutable();

class MainUtil {
  public:
    // The resolved "<directory of the executable>/../", or null.
    static StringPtr getBasePath();

    // Entry functions take the base directory, argc and argv and return the program's result.
    using ModuleEntry = int (*)(const char*, int, char**);

    // Loads "<base>/lib/lib<module>.so" (symbols global), looks `entry` up in the global scope
    // and returns its result for (base, argc, argv); 1 when anything is missing. Only that one
    // file is tried. The module name must be a plain file-name part (no "/" and no ".."), so it
    // cannot lead the loader out of the installation's lib directory.
    static int callModuleEntry(const char* entry, const char* module, int argc, char** argv);
};
