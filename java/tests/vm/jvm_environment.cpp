// The one virtual machine of the VM test program.

#include "java/tests/jvm_environment.h"

namespace {

::testing::Environment* const gJvm =
    ::testing::AddGlobalTestEnvironment(new kestrun::testing::JvmEnvironment);

}  // namespace
