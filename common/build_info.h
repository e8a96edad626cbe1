#pragma once

namespace kestrun {

// Version text printed by every program's --version.
const char* buildVersion();

}  // namespace kestrun
