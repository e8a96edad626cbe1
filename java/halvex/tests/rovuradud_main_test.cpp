// The main object without a virtual machine, and the native-object registry.
#include "java/halvex/rovuradud_main.h"

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/kestrun_arguments.h"

namespace {

// With an empty argument list and no virtual machine, the run cannot build its JNI state. It ends
// with kExitJniStateFailed and creates neither a JNI state nor a libclient main.
TEST(RovuradudMainTest, WithoutAVirtualMachineTheRunEndsWith17) {
    auto args = std::make_shared<KestrunArguments>(0, nullptr, nullptr);
    auto main = std::make_shared<RovuradudMain>(args);
    EXPECT_EQ(main->getJniState(), nullptr);
    main->run();
    EXPECT_EQ(main->getExitCode(), kExitJniStateFailed);
    EXPECT_EQ(main->getJniState(), nullptr);
    EXPECT_EQ(main->getLibclientMain(), nullptr);
    // A second run changes nothing.
    main->run();
    EXPECT_EQ(main->getExitCode(), kExitJniStateFailed);
    // Neither run registered a reader.
    EXPECT_EQ(main->readerRegistry->size(), 0u);
}

// Two separate registries are used so that an id issued by one can be tried against the other.
TEST(NativeObjectRegistryTest, IdsAreOpaqueAndLookupsOfUnknownIdsFindNothing) {
    NativeObjectRegistry readers;
    NativeObjectRegistry writers;
    auto first = std::make_shared<int>(1);
    int64_t a = readers.put(first);
    int64_t b = writers.put(std::make_shared<int>(2));
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    // An id is not the object's address, which is what makes ids opaque here.
    EXPECT_NE(a, reinterpret_cast<int64_t>(first.get()));
    EXPECT_EQ(readers.lookupAs<int>(a), first);
    EXPECT_EQ(readers.lookup(b), nullptr);  // another registry's id
    EXPECT_EQ(readers.lookup(0), nullptr);
    EXPECT_EQ(readers.lookup(-1), nullptr);

    auto second = std::make_shared<int>(3);
    // replace keeps the issued id and swaps in the new owner. The old owner is released, as the
    // use count below shows.
    readers.replace(a, second);
    EXPECT_EQ(readers.lookupAs<int>(a), second);
    EXPECT_EQ(first.use_count(), 1);    // the registry let the replaced owner go
    readers.replace(12345678, second);  // never issued: nothing is added
    EXPECT_EQ(readers.size(), 1u);

    // erase reports true only the first time. A second erase of the same id finds nothing, and
    // after the erase the registry no longer holds second.
    EXPECT_TRUE(readers.erase(a));
    EXPECT_FALSE(readers.erase(a));
    EXPECT_EQ(readers.lookup(a), nullptr);
    EXPECT_EQ(second.use_count(), 1);
}

// Four threads each put 1000 objects at once. A set of all 4000 ids proves none was issued twice,
// and the registry size proves no put was lost.
TEST(NativeObjectRegistryTest, ConcurrentPutsGetDistinctIds) {
    NativeObjectRegistry registry;
    std::vector<std::vector<int64_t>> ids(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread appends only to its own ids[t], so the vectors need no lock; the registry is
        // the only shared object.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                ids[t].push_back(registry.put(std::make_shared<int>(i)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<int64_t> all;
    for (const auto& list : ids) {
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(registry.size(), 4000u);
}

}  // namespace
