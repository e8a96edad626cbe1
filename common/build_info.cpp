#include "common/build_info.h"

namespace kestrun {

const char* buildVersion() { return "0.1.0"; }

}  // namespace kestrun
