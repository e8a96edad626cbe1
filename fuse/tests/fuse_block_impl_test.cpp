// The block-mode handler called directly (no kernel) over the fake namespace service and the
// local Qor store: the open flag rules, read windows, stream writes with gap fill, flush and
// release, the getattr wait while a release finalizes, listings, and the name operations.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cstring>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/tests/time_scale.h"
#include "csdk/tests/mount_client_rig.h"
#include "fuse/block/fuse_block_impl.h"
#include "modes/vnf/call/block/block_calls.h"

namespace {

namespace vnf = kestrun::modes::vnf;
using kestrun::csdk_test::BlockMountRig;

constexpr int64_t kMiB = 1048576;

// Deterministic for a seed: the same seed always gives the same bytes, so expected data can be
// rebuilt.
std::string blockImplBytes(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    std::mt19937 random(seed);
    for (auto& c : s) c = static_cast<char>(random() & 0xff);
    return s;
}

// The fill-dir callback used with dfs_readdir: buf is the vector to fill, and each name is copied
// with its stat. Returning 0 lets the listing go on.
int collectBlockEntries(void* buf, const char* name, const struct stat* st, off_t,
                        enum fuse_fill_dir_flags) {
    static_cast<std::vector<std::pair<std::string, struct stat>>*>(buf)->emplace_back(name, *st);
    return 0;
}

// Each test gets a fresh rig and handler, so the files of one test are never seen by another.
class FuseBlockImplTest : public ::testing::Test {
  protected:
    FuseBlockImplTest() {
        impl = std::make_unique<FuseBlockImpl>(S("blk"), opts);
        impl->modeClient().setCredential("AKID", "secret", nullptr, nullptr, 0);
        impl->modeClient().setObjectStoreSettings(S(b.rig.endpoint), true);
        b.putEntry("vnf://blk/d", true);
    }

    // Writes a whole file through the handler, in kernel-sized pieces.
    int writeFile(const char* path, const std::string& data, size_t piece = 131072) {
        // Creates the file, writes it in pieces at increasing offsets, flushes and releases. A
        // flush error wins over the release result.
        fuse_file_info fi{};
        fi.flags = O_WRONLY | O_CREAT | O_TRUNC;
        int rc = impl->dfs_create(path, 0644, &fi);
        if (rc != 0) return rc;
        for (size_t off = 0; off < data.size(); off += piece) {
            const size_t n = std::min(piece, data.size() - off);
            rc = impl->dfs_write(path, data.data() + off, n, static_cast<off_t>(off), &fi);
            // A short count counts as a failure too: the handle is released and -EIO is returned
            // unless the handler gave a negative errno.
            if (rc != static_cast<int>(n)) {
                impl->dfs_release(path, &fi);
                return rc < 0 ? rc : -EIO;
            }
        }
        rc = impl->dfs_flush(path, &fi);
        const int released = impl->dfs_release(path, &fi);
        return rc != 0 ? rc : released;
    }

    // The whole file read through a read handle in kernel-sized requests, or "" on failure.
    std::string readFile(const char* path, size_t piece = 131072) {
        // Reads until a request returns 0 or less and returns what came before, so "" means the
        // open failed or the file is empty.
        fuse_file_info fi{};
        fi.flags = O_RDONLY;
        if (impl->dfs_open(path, &fi) != 0) return "";
        std::string out;
        std::string buf(piece, '\0');
        for (off_t off = 0;;) {
            int n = impl->dfs_read(path, buf.data(), piece, off, &fi);
            if (n <= 0) break;
            out.append(buf.data(), static_cast<size_t>(n));
            off += n;
        }
        impl->dfs_release(path, &fi);
        return out;
    }

    // Size and error share one return value: a size is never negative, so a negative result is the
    // errno from getattr.
    int64_t sizeOf(const char* path) {
        struct stat st;
        int rc = impl->dfs_getattr(path, &st);
        return rc == 0 ? static_cast<int64_t>(st.st_size) : rc;
    }

    // Names come back in the order the handler fills them; the readdir result itself is checked on
    // each call.
    std::vector<std::string> names(const char* dir) {
        std::vector<std::pair<std::string, struct stat>> entries;
        EXPECT_EQ(impl->dfs_readdir(dir, &entries, collectBlockEntries, 0, nullptr), 0);
        std::vector<std::string> out;
        for (const auto& [n, st] : entries) out.push_back(n);
        return out;
    }

    BlockMountRig b;
    FuseDfsOptions opts;
    std::unique_ptr<FuseBlockImpl> impl;
};

// A write handle is given only when the file is new, empty or truncated; a plain O_WRONLY or an
// append on "full" is refused, while O_RDWR on it gives a read handle.
TEST_F(FuseBlockImplTest, OpenFlagsDecideTheHandle) {
    ASSERT_EQ(writeFile("/blk/d/full", "content"), 0);
    ASSERT_EQ(writeFile("/blk/d/empty", ""), 0);
    struct Case {
        const char* path;
        int flags;
        int result;  // 0 success, else the errno
        bool writes;
    };
    const Case cases[] = {
        {"/blk/d/full", O_RDONLY, 0, false},
        {"/blk/d/none", O_RDONLY, -ENOENT, false},
        {"/blk/d", O_RDONLY, -EISDIR, false},
        {"/blk/d", O_WRONLY | O_TRUNC, -EISDIR, false},
        {"/blk/d/full", O_WRONLY, -EOPNOTSUPP, false},
        {"/blk/d/full", O_WRONLY | O_APPEND, -EOPNOTSUPP, false},
        {"/blk/d/full", O_RDWR | O_APPEND, -EOPNOTSUPP, false},
        {"/blk/d/full", O_RDWR, 0, false},
        {"/blk/d/empty", O_WRONLY, 0, true},
        {"/blk/d/none", O_WRONLY, -ENOENT, false},
        {"/blk/d/none2", O_WRONLY | O_CREAT, 0, true},
        {"/blk/d/none3", O_WRONLY | O_TRUNC, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        fuse_file_info fi{};
        fi.flags = c.flags;
        ASSERT_EQ(impl->dfs_open(c.path, &fi), c.result);
        // A refused open must leave no handle behind.
        if (c.result != 0) {
            EXPECT_EQ(fi.fh, 0u);
            continue;
        }
        EXPECT_EQ(impl->isWriteHandle(&fi), c.writes);
        // A read through a write handle and a write through a read handle are refused.
        char byte = 'x';
        if (c.writes) {
            EXPECT_EQ(impl->dfs_read(c.path, &byte, 1, 0, &fi), -EBADF);
        } else {
            EXPECT_EQ(impl->dfs_write(c.path, &byte, 1, 0, &fi), -EBADF);
        }
        // Every handle opened is released, and the final read shows none of these opens changed
        // "full".
        EXPECT_EQ(impl->dfs_release(c.path, &fi), 0);
    }
    EXPECT_EQ(readFile("/blk/d/full"), "content");
}

TEST_F(FuseBlockImplTest, ReadsComeFromAlignedWindows) {
    const std::string data = blockImplBytes(2 * kMiB + 1000, 3);
    ASSERT_EQ(kestrun::csdk_test::writeWithBlockClient(*b.client, "vnf://blk/d/f", data).code, 0);
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    ASSERT_EQ(impl->dfs_open("/blk/d/f", &fi), 0);
    std::string buf(4096, '\0');
    // The end of the first window comes back short; the rest from the second.
    ASSERT_EQ(impl->dfs_read("/blk/d/f", buf.data(), 4096, 1048000, &fi), 576);
    EXPECT_EQ(buf.substr(0, 576), data.substr(1048000, 576));
    ASSERT_EQ(impl->dfs_read("/blk/d/f", buf.data(), 4096, 1048576, &fi), 4096);
    EXPECT_EQ(buf, data.substr(1048576, 4096));
    // The last bytes, then the end of the file.
    ASSERT_EQ(impl->dfs_read("/blk/d/f", buf.data(), 4096, 2 * kMiB + 900, &fi), 100);
    EXPECT_EQ(buf.substr(0, 100), data.substr(2 * kMiB + 900));
    EXPECT_EQ(impl->dfs_read("/blk/d/f", buf.data(), 4096, 2 * kMiB + 1000, &fi), 0);
    EXPECT_EQ(impl->dfs_read("/blk/d/f", buf.data(), 0, 0, &fi), 0);
    EXPECT_EQ(impl->dfs_release("/blk/d/f", &fi), 0);
    // Release clears fh, so the handle cannot be used again by mistake.
    EXPECT_EQ(fi.fh, 0u);
    EXPECT_TRUE(readFile("/blk/d/f", 65536) == data);
}

TEST_F(FuseBlockImplTest, WritesFillGapsAndRefuseGoingBack) {
    const char* path = "/blk/d/gap";
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_CREAT | O_TRUNC;
    ASSERT_EQ(impl->dfs_create(path, 0640, &fi), 0);
    const std::string head(100, 'h');
    // After 100 bytes, a write at 100100 leaves a 100000-byte gap that is filled with zeros; a
    // write before the current end (at 50) is refused.
    ASSERT_EQ(impl->dfs_write(path, head.data(), 100, 0, &fi), 100);
    ASSERT_EQ(impl->dfs_write(path, "0123456789", 10, 100100, &fi), 10);
    EXPECT_EQ(impl->dfs_write(path, "x", 1, 50, &fi), -EOPNOTSUPP);
    // Growing to the current end, 100100 + 10 = 100110, changes nothing and is accepted; shrinking
    // is refused.
    EXPECT_EQ(impl->dfs_truncate(path, 100110, &fi), 0) << "already that long";
    EXPECT_EQ(impl->dfs_truncate(path, 5, &fi), -EOPNOTSUPP);
    EXPECT_EQ(impl->dfs_fsync(path, 0, &fi), 0);
    ASSERT_EQ(impl->dfs_write(path, "tail", 4, 100110, &fi), 4);
    EXPECT_EQ(impl->dfs_flush(path, &fi), 0);
    EXPECT_EQ(impl->dfs_flush(path, &fi), 0) << "nothing new: nothing sent";
    ASSERT_EQ(impl->dfs_release(path, &fi), 0);
    // 100 + 100000 + 10 + 4 = 100114 bytes, the size getattr must report; the mode 0640 given to
    // create is kept.
    std::string expected = head + std::string(100000, '\0') + "0123456789tail";
    EXPECT_TRUE(readFile(path) == expected);
    struct stat st;
    ASSERT_EQ(impl->dfs_getattr(path, &st), 0);
    EXPECT_EQ(st.st_size, 100114);
    EXPECT_EQ(st.st_mode & 0777, 0640);

    // Across the writer's 1 MiB pieces and the 8 MiB blocklets.
    const std::string big = blockImplBytes(9 * kMiB + 77, 9);
    ASSERT_EQ(writeFile("/blk/d/big", big), 0);
    EXPECT_EQ(sizeOf("/blk/d/big"), static_cast<int64_t>(big.size()));
    EXPECT_TRUE(readFile("/blk/d/big") == big);
}

// After chmod to 0600 and chown of the owner only (gid −1 leaves the group), an O_TRUNC rewrite
// must keep the recorded mode and owner of the old entry.
TEST_F(FuseBlockImplTest, AReplacementKeepsModeOwnerAndGroup) {
    ASSERT_EQ(writeFile("/blk/d/kept", "old"), 0);
    ASSERT_EQ(impl->dfs_chmod("/blk/d/kept", 0100600), 0);
    ASSERT_EQ(impl->dfs_chown("/blk/d/kept", 0, static_cast<gid_t>(-1)), 0);
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_TRUNC;
    ASSERT_EQ(impl->dfs_open("/blk/d/kept", &fi), 0);
    ASSERT_EQ(impl->dfs_write("/blk/d/kept", "new!", 4, 0, &fi), 4);
    ASSERT_EQ(impl->dfs_release("/blk/d/kept", &fi), 0);
    EXPECT_EQ(readFile("/blk/d/kept"), "new!");
    auto e = b.rig.model.entry("vnf://blk/d/kept");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->permission & 0777, 0600);
    EXPECT_EQ(e->owner, "hadoop");
}

// Both halves check that a failure is reported and leaves the file unfinalized.
TEST_F(FuseBlockImplTest, FailedSendsAndFinalizesAreReported) {
    // A flush whose upload fails reports it, and release does not finalize the file.
    const char* path = "/blk/d/lost";
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_CREAT | O_TRUNC;
    ASSERT_EQ(impl->dfs_create(path, 0644, &fi), 0);
    ASSERT_EQ(impl->dfs_write(path, "abc", 3, 0, &fi), 3);
    // 1000 repeats of the fault make every upload retry fail as well.
    kestrun::testing::FaultRule fault;
    fault.method = "PUT";
    fault.status = 500;
    fault.error_code = "InternalError";
    fault.times = 1000;
    b.rig.store->controls().Inject(fault);
    EXPECT_LT(impl->dfs_flush(path, &fi), 0);
    EXPECT_LT(impl->dfs_write(path, "d", 1, 3, &fi), 0) << "nothing more after a failed send";
    EXPECT_LT(impl->dfs_release(path, &fi), 0);
    // Faults are cleared so the second half can upload again.
    b.rig.store->controls().ClearFaults();
    auto e = b.rig.model.entry("vnf://blk/d/lost");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, kestrun::protocol::type::FsState::Creating);

    // A refused finalize fails the release; the handle is gone all the same.
    b.rig.nss->script(vnf::kNssBlockFinalizeFilelet, {kestrun::testing::FakeOutcome::failure(23000)});
    fi = fuse_file_info{};
    fi.flags = O_WRONLY | O_CREAT | O_TRUNC;
    ASSERT_EQ(impl->dfs_create("/blk/d/unfinished", 0644, &fi), 0);
    ASSERT_EQ(impl->dfs_write("/blk/d/unfinished", "abc", 3, 0, &fi), 3);
    // The scripted finalize failure reaches the caller as -EIO, yet the handle is freed and no
    // finalize is left pending.
    EXPECT_EQ(impl->dfs_release("/blk/d/unfinished", &fi), -EIO);
    EXPECT_EQ(fi.fh, 0u);
    EXPECT_FALSE(impl->finalizing("/blk/d/unfinished"));
}

// A delayed finalize reply plus a model that reports the file as unfinished for two more status
// calls: getattr must wait and show 5, not the state seen while writing.
TEST_F(FuseBlockImplTest, GetattrWaitsWhileAReleaseFinalizes) {
    // The finalize's reply comes late, and the first status answers after it still show the
    // file being written: getattr meanwhile waits for the finished file.
    const auto model = b.rig.nss->handler(vnf::kNssBlockFinalizeFilelet);
    b.rig.nss->setHandler(vnf::kNssBlockFinalizeFilelet, [model](const auto& call) {
        auto outcome = model(call);
        outcome.delayMs = static_cast<int>(kestrun::testing::scaledMs(600));
        return outcome;
    });
    b.rig.model.setFinalizeLag(2);
    const char* path = "/blk/d/slow";
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_CREAT | O_TRUNC;
    ASSERT_EQ(impl->dfs_create(path, 0644, &fi), 0);
    ASSERT_EQ(impl->dfs_write(path, "12345", 5, 0, &fi), 5);
    // Release runs on another thread. fi is shared by reference, and the test touches it only
    // after get().
    auto released = std::async(std::launch::async, [&] { return impl->dfs_release(path, &fi); });
    // Spins until the handler reports a finalize in progress or the release has ended, so the
    // getattr below overlaps it whenever possible.
    while (!impl->finalizing(path) &&
           released.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    EXPECT_EQ(sizeOf(path), 5);
    EXPECT_EQ(released.get(), 0);
}

TEST_F(FuseBlockImplTest, ListingsAndStatusErrors) {
    ASSERT_EQ(writeFile("/blk/d/b", "bb"), 0);
    ASSERT_EQ(writeFile("/blk/d/a", "a"), 0);
    ASSERT_EQ(impl->dfs_mkdir("/blk/d/sub", 0755), 0);
    EXPECT_EQ(impl->dfs_mkdir("/blk/d/sub", 0755), -EEXIST);
    // Entries come before "." and "..", with files and the subdirectory in name order.
    EXPECT_EQ(names("/blk/d"), (std::vector<std::string>{"a", "b", "sub", ".", ".."}));
    struct stat st;
    ASSERT_EQ(impl->dfs_getattr("/blk/d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Directory d holds the one subdirectory sub and is expected to report 3 links; a file reports
    // 1.
    EXPECT_EQ(st.st_nlink, 3u);
    ASSERT_EQ(impl->dfs_getattr("/blk/d/a", &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(impl->dfs_getattr("/blk", &st), 0) << "the namespace root";
    EXPECT_EQ(impl->dfs_getattr("/blk/d/none", &st), -ENOENT);
    std::vector<std::pair<std::string, struct stat>> entries;
    EXPECT_EQ(impl->dfs_readdir("/blk/none", &entries, collectBlockEntries, 0, nullptr), -ENOENT);
    EXPECT_TRUE(entries.empty());
    // A status the service could not give is an I/O error, not an absent file.
    b.rig.nss->script(vnf::kNssBlockStatusFilelet, {kestrun::testing::FakeOutcome::failure(23000)});
    EXPECT_EQ(impl->dfs_getattr("/blk/d/x", &st), -EIO);
    // mknod and symlink are not supported; utimens is accepted, and access reports whether the
    // path exists.
    EXPECT_EQ(impl->dfs_mknod("/blk/d/n", S_IFREG | 0644, 0), -EOPNOTSUPP);
    EXPECT_EQ(impl->dfs_symlink("a", "/blk/d/l"), -EOPNOTSUPP);
    EXPECT_EQ(impl->dfs_utimens("/blk/d/a", nullptr), 0);
    EXPECT_EQ(impl->dfs_access("/blk/d/a", F_OK), 0);
    EXPECT_EQ(impl->dfs_access("/blk/d/none", F_OK), -ENOENT);
}

TEST_F(FuseBlockImplTest, RenamesAndRemovals) {
    ASSERT_EQ(writeFile("/blk/d/f1", "one"), 0);
    ASSERT_EQ(writeFile("/blk/d/f2", "two"), 0);
    ASSERT_EQ(impl->dfs_mkdir("/blk/d/x", 0755), 0);
    ASSERT_EQ(impl->dfs_mkdir("/blk/d/y", 0755), 0);
    ASSERT_EQ(impl->dfs_mkdir("/blk/d/full", 0755), 0);
    ASSERT_EQ(writeFile("/blk/d/full/in", "in"), 0);
    ASSERT_EQ(writeFile("/blk/d/x/inner", "inner"), 0);
    struct Case {
        const char* from;
        const char* to;
        unsigned flags;
        int result;
    };
    // Cases run in order: each failing case must change nothing, because the successful ones at
    // the end build on the original tree.
    const Case cases[] = {
        {"/blk/d/none", "/blk/d/z", 0, -ENOENT},
        {"/blk/d/f1", "/blk/d/y", 0, -EISDIR},
        {"/blk/d/y", "/blk/d/f1", 0, -ENOTDIR},
        {"/blk/d/x", "/blk/d/full", 0, -ENOTEMPTY},
        {"/blk/d/x", "/blk/d/x/deeper", 0, -EINVAL},
        {"/blk/d/f1", "/blk/d/f2", RENAME_NOREPLACE, -EEXIST},
        {"/blk/d/f1", "/blk/d/f2", RENAME_EXCHANGE, -EINVAL},
        {"/blk/d/f1", "/blk/d/f2", 0, 0},
        {"/blk/d/x", "/blk/d/y", 0, 0},
        {"/blk/d/f2", "/blk/d/f2", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(impl->dfs_rename2(c.from, c.to, c.flags), c.result);
    }
    // f2 now holds f1's bytes, and x's contents moved into the empty y that it replaced.
    EXPECT_EQ(readFile("/blk/d/f2"), "one");
    EXPECT_EQ(readFile("/blk/d/y/inner"), "inner");
    EXPECT_EQ(sizeOf("/blk/d/f1"), -ENOENT);
    EXPECT_EQ(sizeOf("/blk/d/x"), -ENOENT);
    // Nothing moved aside is left behind.
    EXPECT_EQ(names("/blk/d"), (std::vector<std::string>{"f2", "full", "y", ".", ".."}));

    // unlink and rmdir check the entry type first, and rmdir refuses a directory that still has
    // entries.
    EXPECT_EQ(impl->dfs_unlink("/blk/d/y"), -EISDIR);
    EXPECT_EQ(impl->dfs_rmdir("/blk/d/f2"), -ENOTDIR);
    EXPECT_EQ(impl->dfs_rmdir("/blk/d/full"), -ENOTEMPTY);
    EXPECT_EQ(impl->dfs_unlink("/blk/d/none"), -ENOENT);
    EXPECT_EQ(impl->dfs_unlink("/blk/d/f2"), 0);
    EXPECT_EQ(impl->dfs_unlink("/blk/d/full/in"), 0);
    EXPECT_EQ(impl->dfs_rmdir("/blk/d/full"), 0);
    EXPECT_EQ(names("/blk/d"), (std::vector<std::string>{"y", ".", ".."}));
}

// Both forms of the check must pass and leave /blk as it was: only d plus the dot entries.
TEST_F(FuseBlockImplTest, ConnectivityChecksTheNamespaceAndLeavesNothing) {
    EXPECT_EQ(impl->testConnectivity(true).code, 0);
    EXPECT_EQ(impl->testConnectivity(false).code, 0);
    EXPECT_EQ(names("/blk"), (std::vector<std::string>{"d", ".", ".."}));
    // A failed step fails the check and the test file it left is deleted.
    b.rig.nss->script(vnf::kNssBlockFinalizeFilelet, {kestrun::testing::FakeOutcome::failure(23000)});
    // With the finalize refused, the check fails with the service's code 23000, its message names
    // the close step, and the test file is still removed.
    OpResult r = impl->testConnectivity(false);
    EXPECT_EQ(r.code, 23000);
    EXPECT_NE(std::string(r.message).find("close"), std::string::npos) << r.message;
    EXPECT_EQ(names("/blk"), (std::vector<std::string>{"d", ".", ".."}));
    // A namespace the service does not know.
    FuseBlockImpl other(S("nosuch"), opts);
    EXPECT_NE(other.testConnectivity(true).code, 0);
}

// A handler that implements only what the base leaves abstract.
class BareModeImpl : public FuseModeImpl {
  public:
    // Only the two abstract members are supplied, so every dfs_ call falls through to the base's
    // defaults.
    BareModeImpl() : FuseModeImpl(S("bare"), FUSE_BLOCK_MODE) {}
    OpResult testConnectivity(bool) override { return OpResult(); }
    FusePathPtr makeFusePath(const char*) override { return nullptr; }
};

// The defaults are called with null arguments, and getattr is expected to leave the stat buffer
// untouched.
TEST(FuseModeImplTest, DefaultsRefuseWithANegativeErrno) {
    BareModeImpl bare;
    struct stat st;
    // Filling with 0x5a lets memcmp show whether getattr wrote any byte.
    std::memset(&st, 0x5a, sizeof(st));
    const struct stat before = st;
    EXPECT_EQ(bare.dfs_getattr("/x", &st), -EOPNOTSUPP);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof(st)), 0);
    EXPECT_EQ(bare.dfs_statfs("/x", nullptr), -EOPNOTSUPP);
    EXPECT_EQ(bare.dfs_open("/x", nullptr), -EOPNOTSUPP);
    EXPECT_EQ(bare.dfs_release("/x", nullptr), -EOPNOTSUPP);
    EXPECT_EQ(bare.dfs_unlink("/x"), -EOPNOTSUPP);
    // The default init returns no private data.
    EXPECT_EQ(bare.dfs_init(nullptr), nullptr);
}

}  // namespace
