/*
 * Checks that the executable path is the canonical target of /proc/self/exe and that the base path
 * is its grandparent directory, e.g. /opt/app/bin/prog gives /opt/app.
 */
#include "client/main_util.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace {

TEST(MainUtilTest, BasePathIsTheParentOfTheExecutablesDirectory) {
    StringPtr executable = doGetRealExecutable();
    ASSERT_TRUE(executable);
    EXPECT_EQ(*executable, std::filesystem::canonical("/proc/self/exe").string());
    StringPtr base = MainUtil::getBasePath();
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, std::filesystem::canonical(
                         std::filesystem::path(*executable).parent_path().parent_path())
                         .string());
}

}  // namespace
