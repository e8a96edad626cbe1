/*
 * Checks that the build version string is not empty.
 */
#include "common/build_info.h"

#include <gtest/gtest.h>

#include <string>

TEST(BuildInfo, VersionIsNotEmpty) { EXPECT_FALSE(std::string(kestrun::buildVersion()).empty()); }
