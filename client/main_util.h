#pragma once

// Process helpers: the real path of the running executable and the installation base directory
// derived from it (the parent of the executable's directory). Failures are written to standard
// error and give a null result.

#include "common/string_ptr.h"

// The target of "/proc/self/exe", or null.
StringPtr doGetRealExecutable();

class MainUtil {
  public:
    // The resolved "<directory of the executable>/../", or null.
    static StringPtr getBasePath();
};
