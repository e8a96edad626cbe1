#include "common/build_info.h"

#ifndef KESTRUN_GIT_REVISION
#define KESTRUN_GIT_REVISION "0000000000000000000000000000000000000000"
#endif

namespace kestrun {

const char* buildVersion() { return "0.1.0"; }

const char* buildRevision() { return KESTRUN_GIT_REVISION; }

}  // namespace kestrun
