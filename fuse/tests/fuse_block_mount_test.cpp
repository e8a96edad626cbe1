// The daemon mounted over a block-mode namespace: the in-process fake namespace service answers
// from its block-mode model, the in-process local Qor store holds the blocklets, and ordinary
// tools work on the mount. Bytes are compared end to end; the blocklet objects are counted in
// the store and the file records read from the model.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/tests/time_scale.h"
#include "fuse/tests/block_mount_fixture.h"
#include "fuse/tests/mount_fixture.h"

namespace kestrun::fusetest {
namespace fuse_block_mount_test {

namespace pt = kestrun::protocol::type;

constexpr int64_t kMiB = 1048576;

// Exit status of the shell command, or -1 when it did not exit normally.
int sh(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The whole file as bytes; a missing file gives "".
std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::string& file, const std::string& data) {
    std::ofstream(file, std::ios::binary) << data;
}

// The same seed always gives the same bytes.
std::string randomBytes(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    std::mt19937 random(seed);
    for (auto& c : s) c = static_cast<char>(random() & 0xff);
    return s;
}

// One set of peers and one daemon serve the suite; each test works in its own directory, named
// after the test, under the namespace.
class FuseBlockMountTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!mountSkipReason().empty()) return;
        peers = new BlockMountPeers("block-mount");
        mount = new MountedDaemon("", env());
    }

    static void TearDownTestSuite() {
        delete mount;
        mount = nullptr;
        delete peers;
        peers = nullptr;
    }

    void SetUp() override {
        if (auto why = mountSkipReason(); !why.empty()) GTEST_SKIP() << why;
        // The daemon's log is printed when the suite's mount did not come up.
        ASSERT_TRUE(mount && mount->mounted()) << (mount ? mount->log() : "");
    }

    static std::vector<std::string> env() { return peers->env(); }

    // A test's own directory in the namespace.
    std::string p(const std::string& rel) {
        const std::string d =
            mount->path("blk") + "/" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Created on each call, and the error when it already exists is ignored; p("") gives the
        // directory with a trailing slash.
        mkdir(d.c_str(), 0755);
        return d + "/" + rel;
    }
    // The model's URI for the same relative path, used to look up records and blocklets.
    std::string uri(const std::string& rel) {
        return "vnf://blk/" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
               rel;
    }
    static std::string local(const std::string& name) { return peers->work + "/local/" + name; }
    static size_t blockletObjects(const std::string& fileUri) {
        return peers->blockletObjects(fileUri);
    }

    static inline BlockMountPeers* peers = nullptr;
    static inline MountedDaemon* mount = nullptr;
};

TEST_F(FuseBlockMountTest, CopyInAndOutAcrossBlockletEdges) {
    // Sizes on both sides of the 1 MiB and 8 MiB edges, plus empty and multi-blocklet files.
    const int64_t sizes[] = {0,        1,           kMiB - 1,     kMiB,        kMiB + 1,
                             8 * kMiB, 8 * kMiB + 1, 8 * kMiB - 1, 17 * kMiB + 3};
    int i = 0;
    for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(i++);
        // i is already incremented here, so the seeds run from 1 to 9 and each file's data
        // differs.
        const std::string data = randomBytes(static_cast<size_t>(size), static_cast<uint32_t>(i));
        spill(local(name), data);
        ASSERT_EQ(sh("cp '" + local(name) + "' '" + p(name) + "'"), 0) << mount->log();
        ASSERT_EQ(sh("cp '" + p(name) + "' '" + local(name + ".back") + "'"), 0);
        EXPECT_EQ(sh("cmp -s '" + local(name) + "' '" + local(name + ".back") + "'"), 0);
        struct stat st;
        ASSERT_EQ(stat(p(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, size);
        auto e = peers->model.entry(uri(name));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->state, pt::FsState::Finalized);
        EXPECT_EQ(e->size, size);
        // One blocklet per started 8 MiB: 0 gives 0, 8 MiB + 1 gives 2, and 17 MiB + 3 gives 3.
        EXPECT_EQ(static_cast<int64_t>(blockletObjects(uri(name))), (size + 8 * kMiB - 1) / (8 * kMiB));
    }
}

TEST_F(FuseBlockMountTest, ShellToolsOnTheMount) {
    // The shell's > opens with O_TRUNC, so the second echo replaces the file instead of writing
    // into it.
    ASSERT_EQ(sh("echo hello > '" + p("greeting") + "'"), 0);
    EXPECT_EQ(slurp(p("greeting")), "hello\n");
    // Replacing through O_TRUNC.
    ASSERT_EQ(sh("echo bye > '" + p("greeting") + "'"), 0);
    EXPECT_EQ(slurp(p("greeting")), "bye\n");
    // Appends to a non-empty file are refused.
    EXPECT_NE(sh("echo more >> '" + p("greeting") + "' 2>/dev/null"), 0);
    EXPECT_EQ(slurp(p("greeting")), "bye\n");
    // ls -l shows the size.
    ASSERT_EQ(sh("ls -l '" + p("") + "' > '" + local("ls.out") + "'"), 0);
    // Only greeting exists at this point, and "bye\n" is 4 bytes, so ls -l must show " 4 ".
    EXPECT_NE(slurp(local("ls.out")).find(" 4 "), std::string::npos) << slurp(local("ls.out"));
    // mv: a file over a file, a directory over an empty directory.
    ASSERT_EQ(sh("echo one > '" + p("a") + "' && echo two > '" + p("b") + "'"), 0);
    ASSERT_EQ(sh("mv '" + p("a") + "' '" + p("b") + "'"), 0);
    EXPECT_EQ(slurp(p("b")), "one\n");
    EXPECT_FALSE(std::filesystem::exists(p("a")));
    ASSERT_EQ(sh("mkdir '" + p("d1") + "' '" + p("d2") + "' && echo in > '" + p("d1/x") + "'"), 0);
    // mv -T treats d2 as the target itself, so the directory d1 replaces the empty d2 instead of
    // moving into it.
    ASSERT_EQ(sh("mv -T '" + p("d1") + "' '" + p("d2") + "'"), 0);
    EXPECT_EQ(slurp(p("d2/x")), "in\n");
    // rm, rmdir of a non-empty and an empty directory.
    EXPECT_NE(sh("rmdir '" + p("d2") + "' 2>/dev/null"), 0);
    ASSERT_EQ(sh("rm '" + p("d2/x") + "' && rmdir '" + p("d2") + "'"), 0);
    EXPECT_FALSE(std::filesystem::exists(p("d2")));
    // dd with fsync, across a 1 MiB edge.
    ASSERT_EQ(sh("dd if=/dev/urandom of='" + local("dd.src") +
                 "' bs=65536 count=40 status=none"),
              0);
    // The source is 40 × 65536 = 2621440 bytes, crossing two 1 MiB edges; conv=fsync makes dd call
    // fsync before closing.
    ASSERT_EQ(sh("dd if='" + local("dd.src") + "' of='" + p("dd.out") +
                 "' bs=65536 conv=fsync status=none"),
              0);
    EXPECT_EQ(sh("cmp -s '" + local("dd.src") + "' '" + p("dd.out") + "'"), 0);
    // Odd names.
    const std::string odd = "sp ace-\xc3\xa9t\xc3\xa9#%+=";
    // The name holds a space, non-ASCII bytes and punctuation, and must round-trip through create,
    // read and listing.
    ASSERT_EQ(sh("echo odd > '" + p(odd) + "'"), 0);
    EXPECT_EQ(slurp(p(odd)), "odd\n");
    ASSERT_EQ(sh("ls '" + p("") + "' > '" + local("ls2.out") + "'"), 0);
    EXPECT_NE(slurp(local("ls2.out")).find(odd), std::string::npos);
    // Nothing moved aside by the renames is left.
    EXPECT_EQ(slurp(local("ls2.out")).find(".replaced-"), std::string::npos);
    // ls -a shows hidden names too, which a plain ls would leave out.
    ASSERT_EQ(sh("ls -a '" + p("") + "' > '" + local("ls3.out") + "'"), 0);
    EXPECT_EQ(slurp(local("ls3.out")).find(".replaced-"), std::string::npos);
}

TEST_F(FuseBlockMountTest, ProtectedPathsAndTheirAncestorsStay) {
    ASSERT_EQ(sh("mkdir -p '" + p("keep/inner") + "' && echo x > '" + p("keep/inner/f") + "'"), 0);
    const std::string dir = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A second daemon with the protected option set mounts the same namespace; the file and all
    // its ancestors must resist removal and renaming.
    MountedDaemon guarded("protected=/blk/" + dir + "/keep/inner/f", env());
    ASSERT_TRUE(guarded.mounted()) << guarded.log();
    const std::string root = guarded.path("blk/" + dir);
    EXPECT_NE(sh("rm '" + root + "/keep/inner/f' 2>/dev/null"), 0);
    EXPECT_NE(sh("mv '" + root + "/keep' '" + root + "/moved' 2>/dev/null"), 0);
    EXPECT_NE(sh("rm -r '" + root + "/keep' 2>/dev/null"), 0);
    EXPECT_EQ(slurp(root + "/keep/inner/f"), "x\n");
    // What is not protected still changes.
    ASSERT_EQ(sh("echo y > '" + root + "/keep/other' && rm '" + root + "/keep/other'"), 0);
}

TEST_F(FuseBlockMountTest, AKilledDaemonLosesNothingFinalizedBefore) {
    const std::string before = randomBytes(static_cast<size_t>(3 * kMiB + 7), 41);
    spill(local("before"), before);
    ASSERT_EQ(sh("cp '" + local("before") + "' '" + p("before") + "'"), 0);
    // The 96 MiB file is big enough that the copy is still running when the daemon is killed.
    spill(local("big"), randomBytes(static_cast<size_t>(96 * kMiB), 42));
    const std::string dir = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    {
        MountedDaemon victim("", env());
        ASSERT_TRUE(victim.mounted()) << victim.log();
        const std::string target = victim.path("blk/" + dir + "/big");
        auto copy = std::async(std::launch::async, [&] {
            return sh("cp '" + local("big") + "' '" + target + "' 2>/dev/null");
        });
        // Killed once the copy has begun writing (or has ended).
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kestrun::testing::scaledMs(30000));
        // Waits until the model has an entry for big, the copy has ended or the scaled deadline
        // passes, whichever comes first.
        while (!peers->model.entry(uri("big")) && std::chrono::steady_clock::now() < deadline &&
               copy.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        // The kill comes while cp may still be writing; copy.get() then just collects its failed
        // or finished status.
        victim.killHard();
        copy.get();
    }
    // A new daemon must still serve the file finalized before the kill, and list the directory.
    MountedDaemon again("", env());
    ASSERT_TRUE(again.mounted()) << again.log();
    EXPECT_TRUE(slurp(again.path("blk/" + dir + "/before")) == before);
    ASSERT_EQ(sh("ls -l '" + again.path("blk/" + dir) + "' >/dev/null"), 0);
    // The file cut off stays unfinished (or whole, had the copy ended first): never finalized
    // with a part of its bytes.
    auto e = peers->model.entry(uri("big"));
    // Only a finalized entry is checked: it must have all 96 MiB.
    if (e && e->state == pt::FsState::Finalized) {
        EXPECT_EQ(e->size, 96 * kMiB);
    }
}

TEST_F(FuseBlockMountTest, AFailedConnectivityCheckStopsTheMount) {
    // The flag is set only while the daemon starts, so only its startup check sees status calls
    // failing with 23000.
    peers->failStatus = true;
    MountedDaemon refused("", env());
    peers->failStatus = false;
    EXPECT_FALSE(refused.mounted());
    EXPECT_NE(refused.exitStatus(), 0);
    // The daemon exits nonzero and its log names the namespace that failed.
    EXPECT_NE(refused.log().find("blk"), std::string::npos) << refused.log();
    // Read-only mounts check too.
    peers->failStatus = true;
    // The "ro" option is passed to show that read-only mounts run the check as well.
    MountedDaemon refusedRo("ro", env());
    peers->failStatus = false;
    EXPECT_FALSE(refusedRo.mounted());
}

}  // namespace fuse_block_mount_test
}  // namespace kestrun::fusetest
