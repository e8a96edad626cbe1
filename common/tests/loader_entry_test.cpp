// The program's own loader entry points: the per-thread depth they keep, also when a
// `dl_iterate_phdr` callback throws or loads a library itself.
#include <dlfcn.h>
#include <link.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/dso_util.h"
#include "testing/test_paths.h"

namespace {

// Records what the callbacks saw: the number of objects visited, the depth read inside a callback
// (-1 until one runs) and whether unwinding counted as safe there.
struct Walk {
    int objects = 0;
    int depthInside = -1;
    bool safeInside = true;
};

// Returns 0 so the walk visits every object; the last visit's depth and flag remain.
int countObjects(struct dl_phdr_info*, size_t, void* data) {
    auto* walk = static_cast<Walk*>(data);
    ++walk->objects;
    walk->depthInside = kestrun::loaderCallDepth();
    walk->safeInside = kestrun::debug::SafeToUnwindStack();
    return 0;
}

int stopAtSecond(struct dl_phdr_info*, size_t, void* data) {
    auto* walk = static_cast<Walk*>(data);
    // Returns 42 at the second object, so the walk stops and the test sees that value passed
    // through.
    return ++walk->objects == 2 ? 42 : 0;
}

int throwAtFirst(struct dl_phdr_info*, size_t, void* data) {
    // Records the depth, then throws at the first object; the depth must fall back to 0 as the
    // exception leaves dl_iterate_phdr.
    static_cast<Walk*>(data)->depthInside = kestrun::loaderCallDepth();
    throw std::runtime_error("out of the walk");
}

// Loads the probe library once from inside the walk and stores its handle in data; returning 1
// ends the walk after the first object.
int loadProbeInside(struct dl_phdr_info*, size_t, void* data) {
    auto* handle = static_cast<void**>(data);
    if (*handle == nullptr) {
        *handle = dlopen(KESTRUN_LOADER_PROBE, RTLD_NOW);
    }
    return 1;
}

TEST(LoaderEntryTest, WalkPassesResultsThroughAndCountsOneLevel) {
    EXPECT_TRUE(kestrun::debug::SafeToUnwindStack());
    Walk walk;
    EXPECT_EQ(dl_iterate_phdr(countObjects, &walk), 0);
    EXPECT_GT(walk.objects, 1);
    // Inside the walk the depth is 1 and unwinding counts as unsafe; afterwards the depth is 0 and
    // unwinding is safe again.
    EXPECT_EQ(walk.depthInside, 1);
    EXPECT_FALSE(walk.safeInside);
    EXPECT_EQ(kestrun::loaderCallDepth(), 0);

    // A non-zero callback result stops the walk and is returned unchanged.
    Walk stopped;
    EXPECT_EQ(dl_iterate_phdr(stopAtSecond, &stopped), 42);
    EXPECT_EQ(stopped.objects, 2);
    EXPECT_TRUE(kestrun::debug::SafeToUnwindStack());
}

TEST(LoaderEntryTest, ThrowingCallbackRestoresTheDepth) {
    // Three rounds show that repeated throws leave no leftover depth.
    for (int round = 0; round < 3; ++round) {
        Walk walk;
        EXPECT_THROW(dl_iterate_phdr(throwAtFirst, &walk), std::runtime_error);
        EXPECT_EQ(walk.depthInside, 1);
        EXPECT_EQ(kestrun::loaderCallDepth(), 0);
        EXPECT_TRUE(kestrun::debug::SafeToUnwindStack());
    }
}

TEST(LoaderEntryTest, NestedLoadInsideAWalkCountsTwo) {
    void* probe = nullptr;
    EXPECT_EQ(dl_iterate_phdr(loadProbeInside, &probe), 1);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto depthAtLoad = reinterpret_cast<int (*)()>(dlsym(probe, "loader_probe_depth_at_load"));
    ASSERT_NE(depthAtLoad, nullptr);
    // The probe notes the depth while it loads: the walk counts one level and the nested dlopen
    // another.
    EXPECT_EQ(depthAtLoad(), 2);
    EXPECT_EQ(kestrun::loaderCallDepth(), 0);
    EXPECT_EQ(dlclose(probe), 0);
    EXPECT_TRUE(kestrun::debug::SafeToUnwindStack());
}

TEST(LoaderEntryTest, DepthIsPerThread) {
    int otherDepth = -1;
    // A thread started inside the callback sees its own depth of 0, while the starting thread is
    // at 1.
    auto inside = [](struct dl_phdr_info*, size_t, void* data) -> int {
        auto* out = static_cast<int*>(data);
        std::thread t([out] { *out = kestrun::loaderCallDepth(); });
        t.join();
        return 1;
    };
    EXPECT_EQ(dl_iterate_phdr(inside, &otherDepth), 1);
    EXPECT_EQ(otherDepth, 0);
}

}  // namespace
