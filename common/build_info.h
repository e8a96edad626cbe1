#pragma once

namespace kestrun {

// Version text printed by every program's --version.
const char* buildVersion();

// The 40 hexadecimal digits of the source revision the program was built from (zeros when the
// build had no revision).
const char* buildRevision();

}  // namespace kestrun
