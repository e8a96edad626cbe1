/*
 * Tests the daemon's dispatch layer with no kernel involved. It covers how mount options turn a
 * kernel path into an internal path, which handler serves each path, how the fixed root and
 * first-level handlers behave, and how the fuse_operations callbacks handle read and rename. A
 * recording handler and a fake factory stand in for namespace handlers, so each test can see which
 * calls reach a namespace and with which arguments. Every test builds a Daemon, which prepares a
 * FuseDfs from a command line and points the global gFuseDfs at it; the last Daemon built is the
 * one the global names.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuse/fuse_dfs.h"
#include "fuse/fuse_fixed_impl.h"
#include "fuse/fuse_path.h"
#include "fuse/fuse_util.h"

namespace {

// A namespace handler that records the calls it gets; reads return a scripted byte count.
class RecordingImpl : public FuseEmptyImpl {
  public:
    explicit RecordingImpl(const std::string& n) : FuseEmptyImpl(n) {}
    // Logs the call, then returns and drops the first scripted count. When the script is empty it
    // returns 0, which reads as end of file: with reads {40, 60} the first call returns 40, the
    // second 60 and any later call 0.
    int dfs_read(const char* path, char*, size_t size, off_t offset,
                 struct fuse_file_info*) override {
        calls.push_back("read " + std::string(path) + " " + std::to_string(offset) + " " +
                        std::to_string(size));
        int r = reads.empty() ? 0 : reads.front();
        if (!reads.empty()) reads.erase(reads.begin());
        return r;
    }
    // Logs the flags as a number so a test can check that they reached the handler unchanged; it
    // always succeeds.
    int dfs_rename2(const char* from, const char* to, unsigned int flags) override {
        calls.push_back("rename " + std::string(from) + " " + to + " " + std::to_string(flags));
        return 0;
    }
    int dfs_readdir(const char* path, void*, fuse_fill_dir_t, off_t,
                    struct fuse_file_info*) override {
        calls.push_back("readdir " + std::string(path));
        return 0;
    }
    std::vector<int> reads;
    std::vector<std::string> calls;
};

// Builds handlers only for names listed in `names` and returns nullptr for any other name. `built`
// counts every handler made, so a test can tell a cached handler from a rebuilt one.
class FakeFactory : public FuseImplFactory {
  public:
    FuseImplPtr makeBucketImpl(const std::string& name, const QorPasswdPtr&) override {
        ++built;
        return std::make_shared<RecordingImpl>(name);
    }
    FuseImplPtr makeNamespaceImpl(const std::string& name) override {
        for (auto& n : names) {
            if (n == name) {
                ++built;
                return std::make_shared<RecordingImpl>(name);
            }
        }
        return nullptr;
    }
    std::vector<std::string> namespaceNames() override { return names; }
    int validNamespaces(bool) override { return 0; }
    std::vector<std::string> names;
    int built = 0;
};

struct Daemon {
    // argv[0] is prepended, so the options start at argv[1]. argv holds pointers into the strings
    // owned by `strs`, so `strs` must not grow or be reassigned after argv is filled.
    explicit Daemon(std::vector<std::string> cmd, std::vector<std::string> nsNames = {}) {
        cmd.insert(cmd.begin(), "kestrun-fuse");
        strs = std::move(cmd);
        for (auto& s : strs) argv.push_back(s.data());
        dfs = std::make_unique<FuseDfs>(static_cast<int>(argv.size()), argv.data());
        factory = std::make_shared<FakeFactory>();
        factory->names = std::move(nsNames);
        dfs->setImplFactory(factory);
        dfs->setPasswdFile("/nonexistent/passwd-qorfs");
        EXPECT_EQ(dfs->prepare(), 0);
        gFuseDfs = dfs.get();
    }
    ~Daemon() { gFuseDfs = nullptr; }
    RecordingImpl& impl(const std::string& name) {
        // The dynamic_cast on a reference throws std::bad_cast when the handler for `name` is not
        // a RecordingImpl.
        return dynamic_cast<RecordingImpl&>(*dfs->getImpl(name));
    }
    std::vector<std::string> strs;
    std::vector<char*> argv;
    std::unique_ptr<FuseDfs> dfs;
    std::shared_ptr<FakeFactory> factory;
};

TEST(FuseDispatch, KernelPathToInternalPath) {
    struct Case {
        std::vector<std::string> opts;
        const char* kernel;
        const char* mapped;
    };
    // Traced cases: root_ns=ns1 puts /ns1 in front of every path, and root_path is appended with
    // its trailing slash dropped, so "/" becomes /ns1/a/b rather than /ns1/a/b/. With only_sdk,
    // the bucket gets the last segment of the endpoint joined by a dot (alpha plus zone/host1
    // gives alpha.host1), then the path option is appended. "/" with only a bucket stays "/".
    const Case cases[] = {
        {{}, "/x", "/x"},
        {{"-o", "root_ns=ns1"}, "/", "/ns1"},
        {{"-o", "root_ns=ns1,root_path=/a/b/"}, "/x", "/ns1/a/b/x"},
        {{"-o", "root_ns=ns1,root_path=/a/b/"}, "/", "/ns1/a/b"},
        {{"-o", "root_ns=ns1,root_path=/"}, "/x", "/ns1/x"},
        {{"-o", "only_sdk,bucket=alpha,endpoint=zone/host1,path=/data/"},
         "/x",
         "/alpha.host1/data/x"},
        {{"-o", "only_sdk,bucket=alpha"}, "/x", "/alpha/x"},
        {{"-o", "only_sdk,bucket=alpha"}, "/", "/"},
    };
    for (const auto& c : cases) {
        Daemon d(c.opts);
        EXPECT_EQ(d.dfs->getFusePath(c.kernel), c.mapped) << c.kernel;
    }
}

TEST(FuseDispatch, HandlerOfAPath) {
    Daemon d({}, {"ns1"});
    // "/" goes to the root handler and a single component goes to the first-level handler,
    // whatever trailing slashes follow it; deeper paths go to the namespace's own handler.
    EXPECT_EQ(d.dfs->getPathImpl("/"), d.dfs->rootImpl);
    EXPECT_EQ(d.dfs->getPathImpl("/ns1"), d.dfs->levelOneImpl);
    EXPECT_EQ(d.dfs->getPathImpl("/ns1//"), d.dfs->levelOneImpl);
    FuseImplPtr ns1 = d.dfs->getPathImpl("/ns1/x");
    EXPECT_EQ(*ns1->name, "ns1");
    EXPECT_EQ(d.dfs->getPathImpl("/ns1/x/y/"), ns1);  // built once, then kept
    EXPECT_EQ(d.factory->built, 1);
    // A name that is no namespace gets a fresh empty handler each time, never stored.
    FuseImplPtr a = d.dfs->getPathImpl("/nosuch/f");
    FuseImplPtr b = d.dfs->getPathImpl("/nosuch/f");
    EXPECT_NE(a, b);
    EXPECT_NE(dynamic_cast<FuseEmptyImpl*>(a.get()), nullptr);
    EXPECT_EQ(d.dfs->implMap.count("nosuch"), 0u);
}

// Readdir filler that records each entry's name and mode, in the order they are handed over.
int collect(void* buf, const char* name, const struct stat* st, off_t, enum fuse_fill_dir_flags) {
    auto* out = static_cast<std::vector<std::pair<std::string, mode_t>>*>(buf);
    out->emplace_back(name, st->st_mode);
    return 0;
}

TEST(FuseFixedHandlers, RootAndFirstLevel) {
    // alpha is both a namespace and the bucket option, which is why it appears twice in the
    // expected listing.
    Daemon d({"-o", "bucket=alpha"}, {"ns1", "alpha"});
    std::vector<std::pair<std::string, mode_t>> names;
    ASSERT_EQ(d.dfs->rootImpl->dfs_readdir("/", &names, collect, 0, nullptr), 0);
    std::vector<std::string> only;
    for (auto& [n, m] : names) {
        only.push_back(n);
        EXPECT_EQ(m, S_IFDIR | 0755u);
    }
    // A name both a namespace and a bucket is listed twice.
    EXPECT_EQ(only, (std::vector<std::string>{"ns1", "alpha", "alpha", ".", ".."}));

    struct stat st;
    // Filling the struct with 0xff bytes makes any field getattr leaves unset show up as a wrong
    // value.
    std::memset(&st, 0xff, sizeof(st));
    ASSERT_EQ(d.dfs->levelOneImpl->dfs_getattr("/ns1", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);  // searchable
    EXPECT_EQ(st.st_uid, 99u);
    EXPECT_EQ(st.st_size, 512);
    EXPECT_EQ(st.st_blocks, 1);
    EXPECT_EQ(st.st_nlink, 2u);
    // The mount's start, not the epoch.
    EXPECT_EQ(st.st_mtim.tv_sec, fuseMountStartTime());
    EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(d.dfs->levelOneImpl->dfs_getattr("/nosuch", &st), -ENOENT);

    // Listing a first-level directory reaches the namespace's handler.
    ASSERT_EQ(d.dfs->levelOneImpl->dfs_readdir("/ns1", &names, collect, 0, nullptr), 0);
    EXPECT_EQ(d.impl("ns1").calls, (std::vector<std::string>{"readdir /ns1"}));

    Daemon empty({});
    names.clear();
    empty.dfs->rootImpl->dfs_readdir("/", &names, collect, 0, nullptr);
    // A daemon with no namespaces and no bucket lists only "." and "..".
    EXPECT_EQ(names.size(), 2u);
}

TEST(FuseFixedHandlers, ChangesAreRefusedNotFaked) {
    Daemon d({}, {"ns1"});
    FuseImplPtr empty = d.dfs->getPathImpl("/nosuch/f");
    struct Case {
        FuseImplPtr impl;
        const char* path;
        int refusal;
    };
    // Changes are refused with EACCES by the fixed handlers and with ENOENT by the empty handler.
    // For every handler, read and search access succeed, and so does an open for reading.
    const Case cases[] = {{d.dfs->rootImpl, "/", -EACCES},
                          {d.dfs->levelOneImpl, "/newname", -EACCES},
                          {empty, "/nosuch/f", -ENOENT}};
    for (const auto& c : cases) {
        FuseImpl& h = *c.impl;
        // fi is declared inside the loop, so each case starts from O_WRONLY even though the last
        // step of the previous case set O_RDONLY.
        struct fuse_file_info fi {};
        fi.flags = O_WRONLY;
        struct timespec ts[2] = {};
        EXPECT_EQ(h.dfs_mkdir(c.path, 0755), c.refusal) << c.path;
        EXPECT_EQ(h.dfs_rmdir(c.path), c.refusal);
        EXPECT_EQ(h.dfs_unlink(c.path), c.refusal);
        EXPECT_EQ(h.dfs_rename(c.path, "/other"), c.refusal);
        EXPECT_EQ(h.dfs_create(c.path, 0644, &fi), c.refusal);
        EXPECT_EQ(h.dfs_open(c.path, &fi), c.refusal);
        EXPECT_EQ(h.dfs_truncate(c.path, 0, nullptr), c.refusal);
        EXPECT_EQ(h.dfs_chmod(c.path, 0644), c.refusal);
        EXPECT_EQ(h.dfs_chown(c.path, 1, 1), c.refusal);
        EXPECT_EQ(h.dfs_utimens(c.path, ts), c.refusal);
        EXPECT_EQ(h.dfs_symlink(c.path, "/x"), c.refusal);
        EXPECT_EQ(h.dfs_access(c.path, W_OK), c.refusal);
        EXPECT_EQ(h.dfs_access(c.path, R_OK | X_OK), 0);
        // A FIFO is refused as unsupported by every handler, not with that handler's usual
        // refusal.
        EXPECT_EQ(h.dfs_mknod(c.path, S_IFIFO | 0644, 0), -EOPNOTSUPP);
        EXPECT_LT(h.dfs_write(c.path, "x", 1, 0, &fi), 0);
        fi.flags = O_RDONLY;
        EXPECT_EQ(h.dfs_open(c.path, &fi), 0);
    }
    // The empty handler shows an empty file whose read ends at once.
    struct stat st {};
    ASSERT_EQ(empty->dfs_getattr("/nosuch/f", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0666u);
    EXPECT_EQ(st.st_blksize, 4096);
    char buf[4];
    EXPECT_EQ(empty->dfs_read("/nosuch/f", buf, 4, 0, nullptr), 0);
    EXPECT_EQ(d.dfs->rootImpl->dfs_read("/", buf, 4, 0, nullptr), -EISDIR);
}

TEST(FuseCallbacks, ShortReadGetsExactlyOneSecondPass) {
    Daemon d({}, {"ns1"});
    const struct fuse_operations* ops = dfsFuseOperations();
    char buf[100];
    struct Case {
        std::vector<int> reads;
        int result;
        std::vector<std::string> calls;
    };
    // The read callback makes one call, and after a short positive result exactly one more for the
    // rest. For example, 40 of 100 bytes at offset 10 leads to a second call at offset 50 for 60
    // bytes. If that second call returns 0 the caller gets 40, if it fails its error replaces the
    // 40, and an error from the first call is returned with no second call.
    const Case cases[] = {
        {{100}, 100, {"read /ns1/f 10 100"}},
        {{40, 60}, 100, {"read /ns1/f 10 100", "read /ns1/f 50 60"}},
        {{40, 0}, 40, {"read /ns1/f 10 100", "read /ns1/f 50 60"}},
        {{40, -EIO}, -EIO, {"read /ns1/f 10 100", "read /ns1/f 50 60"}},
        {{-ENOENT}, -ENOENT, {"read /ns1/f 10 100"}},
    };
    for (const auto& c : cases) {
        auto& impl = d.impl("ns1");
        impl.calls.clear();
        impl.reads = c.reads;
        EXPECT_EQ(ops->read("/ns1/f", buf, 100, 10, nullptr), c.result);
        EXPECT_EQ(impl.calls, c.calls);
    }
}

TEST(FuseCallbacks, RenameFlagsAndNamespaces) {
    Daemon d({}, {"ns1", "ns2"});
    const struct fuse_operations* ops = dfsFuseOperations();
    // A rename between two namespaces is refused with EXDEV before any handler sees it, which is
    // why only the later rename appears in ns1's calls.
    EXPECT_EQ(ops->rename("/ns1/a", "/ns2/a", 0), -EXDEV);
    EXPECT_EQ(ops->rename("/ns1/a", "/ns1/b/", RENAME_NOREPLACE), 0);
    EXPECT_EQ(d.impl("ns1").calls, (std::vector<std::string>{"rename /ns1/a /ns1/b/ " +
                                                             std::to_string(RENAME_NOREPLACE)}));
    // A first-level name cannot be renamed, and no directory can be created at the first level;
    // both are refused with EACCES.
    EXPECT_EQ(ops->rename("/ns1", "/ns3", 0), -EACCES);
    EXPECT_EQ(ops->mkdir("/newname", 0755), -EACCES);
    // The default rename of a handler refuses every flag it does not know.
    FuseEmptyImpl plain("x");
    // The qualified call reaches the base class's rename, skipping any override a handler has.
    EXPECT_EQ(plain.FuseImpl::dfs_rename2("/x/a", "/x/b", RENAME_EXCHANGE), -EINVAL);
}

}  // namespace

#include "fuse/cache/fuse_cache_factory.h"

namespace {

TEST(CacheImplFactory, PathStyleForAddressesAndPorts) {
    // Bare IP addresses, localhost and any endpoint carrying a port need path-style addressing,
    // with or without a scheme. Plain host names do not.
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:9000", true},
        {"127.0.0.1", true},
        {"localhost", true},
        {"store.example.com", false},
        {"store.example.com:8443", true},
        {"http://10.0.0.1/x", true},
        {"https://qor.zone1.example.com", false},
    };
    for (auto [endpoint, pathStyle] : cases) {
        EXPECT_EQ(endpointNeedsPathStyle(endpoint), pathStyle) << endpoint;
    }
}

}  // namespace
