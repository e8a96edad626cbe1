// The status record's bounded message and the dynamic-loading texts, without a virtual machine.
#include "java/halvex/system/dynamic_loading.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/dso_util.h"

namespace {

using kestrun::KestrunStatus;

// The cases straddle the cap: 198 and 199 bytes pass through whole, while 200 and 1000 are cut to
// 199. That leaves the last byte of the message array for the terminator, which every case checks.
TEST(KestrunStatusTest, MessageKeepsAtMost199Bytes) {
    struct Case {
        size_t length;
        size_t kept;
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{198, 198}, Case{199, 199}, Case{200, 199},
                   Case{1000, 199}}) {
        std::string text(c.length, 'm');
        KestrunStatus status = KestrunStatus::error(-1, text);
        EXPECT_EQ(status.code, -1);
        EXPECT_EQ(std::strlen(status.message), c.kept) << c.length;
        EXPECT_EQ(status.message[sizeof(status.message) - 1], '\0');
    }
    EXPECT_TRUE(KestrunStatus::ok().isOk());
}

TEST(DynamicLoadingTest, MissingLibraryGivesTheLoaderText) {
    const char* path = "/nonexistent/libhalvex_missing.so";
    // The handle starts non-null so the test can see DynamicOpen reset it to null when the open
    // fails.
    void* handle = reinterpret_cast<void*>(1);
    // Stdout is captured because a failed open also prints its message, followed by one newline,
    // as the last comparison checks.
    testing::internal::CaptureStdout();
    KestrunStatus status = kestrun::DynamicOpen(path, &handle);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(handle, nullptr);
    std::string message = status.message;
    EXPECT_EQ(message.rfind(std::string("Unable to load ") + path + "\ndlerror: ", 0), 0u)
        << message;
    // Only the missing file's name is required somewhere after "dlerror: ", because the rest of
    // the loader's wording is not pinned down.
    EXPECT_NE(message.find("libhalvex_missing.so", message.find("dlerror: ")), std::string::npos);
    EXPECT_EQ(printed, message + "\n");
    // A depth of 0 after the failure shows the failed open left the loader call depth balanced.
    EXPECT_EQ(kestrun::loaderCallDepth(), 0);
}

TEST(DynamicLoadingTest, LookupFindsPresentAndReportsMissingSymbols) {
    void* handle = nullptr;
    testing::internal::CaptureStdout();
    // The library is opened by its soname. A successful open prints nothing at all.
    KestrunStatus status = kestrun::DynamicOpen("libm.so.6", &handle);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(status.isOk()) << status.message;
    ASSERT_NE(handle, nullptr);

    void* address = nullptr;
    status = kestrun::DynamicLookup(handle, "cos", &address);
    ASSERT_TRUE(status.isOk());
    // cos(0.0) is exactly 1.0, so the found address is called through a double(double) pointer and
    // compared exactly.
    EXPECT_EQ(reinterpret_cast<double (*)(double)>(address)(0.0), 1.0);

    status = kestrun::DynamicLookup(handle, "no_such_symbol_here", &address);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(std::string(status.message).rfind("Unable to find no_such_symbol_here\ndlerror: ", 0),
              0u)
        << status.message;
    // The loader's error state is consumed by the lookup.
    EXPECT_EQ(dlerror(), nullptr);
    // The handle is closed before the depth check, so a balanced depth covers the open, both
    // lookups and the close.
    kestrun::DynamicClose(handle);
    EXPECT_EQ(kestrun::loaderCallDepth(), 0);
}

}  // namespace
