/*
 * Tests the daemon's option handling without mounting anything. parseFuseOptions fills a
 * FuseDfsOptions block and rewrites the libfuse argument list; addFixedFuseOptions then appends
 * the cache and fixed options; checkFuseOptions validates the block on its own. Password files are
 * read with readPasswdFile into a QorPasswdMap, which addCommandLineBucket may rekey.
 * FuseDfs::prepare followed by is_protected checks the protected-path list. In rewrite the fixed
 * options are added only after a parse that returned 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuse/fuse_dfs.h"
#include "fuse/fuse_options.h"

namespace {

// The libfuse argument list the daemon builds from a command line, without mounting.
struct Rewrite {
    // Arguments after the program name once both steps ran; empty when parsing failed.
    std::vector<std::string> args;
    // What addFixedFuseOptions returned; false whenever parsing failed.
    bool smart = false;
    // parseFuseOptions' result; when nonzero the other fields keep their defaults.
    int rc = 0;
};

// Takes cmd by value so that the char pointers in argv point into strings that live until the args
// are freed below.
Rewrite rewrite(std::vector<std::string> cmd) {
    // libfuse treats argv[0] as the program name, so a name is prepended and later skipped.
    cmd.insert(cmd.begin(), "kestrun-fuse");
    std::vector<char*> argv;
    for (auto& s : cmd) {
        argv.push_back(s.data());
    }
    // FUSE_ARGS_INIT only wraps argv; the rewritten list that parsing produces is released by
    // fuse_opt_free_args before returning.
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    FuseDfsOptions opts;
    Rewrite r;
    r.rc = parseFuseOptions(&args, &opts);
    if (r.rc == 0) {
        r.smart = addFixedFuseOptions(&args, opts);
        // Index 1 skips the "kestrun-fuse" inserted above, so expected lists hold only options and
        // words.
        for (int i = 1; i < args.argc; ++i) {
            r.args.push_back(args.argv[i]);
        }
    }
    fuse_opt_free_args(&args);
    return r;
}

using Args = std::vector<std::string>;
// Appended after the cache option unless the command line overrides them: allow_other,
// default_permissions, then attribute, entry and negative timeouts with their defaults of 60, 60
// and 30.
const Args kTail = {"-oallow_other", "-odefault_permissions", "-oattr_timeout=60",
                    "-oentry_timeout=60", "-onegative_timeout=30"};

// a is taken by value, so the caller's list is left unchanged and kTail can be passed as b.
Args concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each command line is rewritten and compared whole, order included. For example {"-o",
// "direct_io"} yields "-odirect_io" followed by the kTail list.
TEST(FuseOptionRewrite, TableOfCommandLines) {
    struct Case {
        Args cmd;
        Args expected;
    };
    const Case cases[] = {
        // No options: auto_cache by default, allow_other always with default_permissions.
        {{}, concat({"-oauto_cache"}, kTail)},
        {{"-f", "/mnt/x"}, concat({"-f", "/mnt/x", "-oauto_cache"}, kTail)},
        // First kernel-cache match wins; no_cache and smart add nothing.
        {{"-o", "direct_io,kernel_cache"}, concat({"-okernel_cache"}, kTail)},
        {{"-o", "direct_io"}, concat({"-odirect_io"}, kTail)},
        {{"-o", "no_cache,smart_kernel_cache"}, kTail},
        // Value options are consumed; timeouts come out in the fixed order.
        {{"-o", "bucket=b,entry_timeout=5,attr_timeout=7,negative_timeout=1"},
         {"-oauto_cache", "-oallow_other", "-odefault_permissions", "-oattr_timeout=7",
          "-oentry_timeout=5", "-onegative_timeout=1"}},
        // Flags that libfuse also needs take their place in the list.
        {{"-o", "ro", "/m"}, concat({"-oro", "/m", "-oauto_cache"}, kTail)},
        {{"-o", "auto_unmount"}, concat({"-oauto_unmount", "-oauto_cache"}, kTail)},
        // default_permissions given once is not repeated.
        {{"-o", "default_permissions"},
         {"-odefault_permissions", "-oauto_cache", "-oallow_other", "-oattr_timeout=60",
          "-oentry_timeout=60", "-onegative_timeout=30"}},
        // Unknown options reach libfuse as options, words and key=value alike.
        {{"-o", "uid=1000,sync_read,nonempty"},
         concat({"-ouid=1000", "-osync_read", "-ononempty", "-oauto_cache"}, kTail)},
        {{"-ofsname=kestrun"}, concat({"-ofsname=kestrun", "-oauto_cache"}, kTail)},
        // A bare argument with "=" still becomes an option; flags accepted without effect.
        {{"a=b", "-o", "usetrash,only_sdk"}, concat({"-oa=b", "-oauto_cache"}, kTail)},
    };
    for (const auto& c : cases) {
        Rewrite r = rewrite(c.cmd);
        std::string cmd;
        // Builds the command text for failure messages, each argument followed by a blank.
        for (auto& a : c.cmd) cmd += a + " ";
        ASSERT_EQ(r.rc, 0) << cmd;
        EXPECT_EQ(r.args, c.expected) << cmd;
    }
    // Only smart_kernel_cache on its own sets the flag; an earlier no_cache wins and clears it.
    EXPECT_TRUE(rewrite({"-o", "smart_kernel_cache"}).smart);
    EXPECT_FALSE(rewrite({"-o", "no_cache,smart_kernel_cache"}).smart);
}

// Value options end up in the block's fields, while options not given keep their defaults:
// client_inode_timeout 60, client_dircache_size 5000, kernel_readahead_kb 4096. The names in cmd
// are stored as given, including runAsUser and credential_provider.
TEST(FuseOptionRewrite, ValuesLandInTheOptionBlock) {
    std::vector<std::string> cmd = {"x", "-o",
                                    "protected=/a:/b,root_ns=ns1,root_path=/p,client_inode_size=7,"
                                    "max_idle_threads=20,ro,credential_provider=cp,runAsUser=u"};
    std::vector<char*> argv;
    for (auto& s : cmd) argv.push_back(s.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    FuseDfsOptions opts;
    ASSERT_EQ(parseFuseOptions(&args, &opts), 0);
    EXPECT_STREQ(opts.protected_, "/a:/b");
    EXPECT_STREQ(opts.root_ns, "ns1");
    EXPECT_STREQ(opts.root_path, "/p");
    EXPECT_STREQ(opts.credential_provider, "cp");
    EXPECT_STREQ(opts.runAsUser, "u");
    EXPECT_EQ(opts.client_inode_size, 7);
    EXPECT_EQ(opts.client_inode_timeout, 60);
    EXPECT_EQ(opts.client_dircache_size, 5000);
    EXPECT_EQ(opts.max_idle_threads, 20);
    EXPECT_EQ(opts.ro, 1);
    // The sum is 0 because parsing alone sets no cache mode; the auto_cache default only appears
    // in the list built by addFixedFuseOptions.
    EXPECT_EQ(opts.kernel_cache + opts.auto_cache + opts.direct_io + opts.no_cache, 0);
    EXPECT_EQ(opts.kernel_readahead_kb, 4096);
    fuse_opt_free_args(&args);
}

TEST(FuseOptionRewrite, KernelReadaheadAndMountPoint) {
    // libfuse resolves the mount point, so it has to exist.
    const std::string point = std::filesystem::canonical(std::filesystem::temp_directory_path());
    std::vector<std::string> cmd = {"x", point, "-o", "kernel_readahead_kb=0", "-f"};
    std::vector<char*> argv;
    for (auto& s : cmd) argv.push_back(s.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    FuseDfsOptions opts;
    ASSERT_EQ(parseFuseOptions(&args, &opts), 0);
    EXPECT_EQ(opts.kernel_readahead_kb, 0);
    // fuseMountPoint reads the mount point back out of the rewritten argument list.
    EXPECT_EQ(fuseMountPoint(args), point);
    // The option is the daemon's own: libfuse never sees it.
    for (int i = 0; i < args.argc; ++i) {
        EXPECT_EQ(std::string(args.argv[i]).find("kernel_readahead"), std::string::npos);
    }
    fuse_opt_free_args(&args);

    std::string error;
    // checkFuseOptions only reads the block, so a negative value can be set by hand after the args
    // are freed.
    opts.kernel_readahead_kb = -1;
    EXPECT_EQ(checkFuseOptions(opts, &error), -1);
    EXPECT_EQ(error, "kernel_readahead_kb must be 0 or more");
}

// A prefix path needs a bucket, and a root path needs a root namespace. A null string and "" both
// count as empty, and empty prefixes pass in every case.
TEST(FuseOptionChecks, PrefixWithoutBucketOrNamespace) {
    struct Case {
        const char* bucket;
        const char* path;
        const char* rootNs;
        const char* rootPath;
        const char* error;
    };
    const Case cases[] = {
        {nullptr, "/x", nullptr, nullptr, "Bucket is empty but prefix path is not empty"},
        {"", "/x", nullptr, nullptr, "Bucket is empty but prefix path is not empty"},
        {nullptr, nullptr, nullptr, "/x", "Root namespace is empty but prefix path is not empty"},
        {"b", "/x", "ns", "/y", nullptr},
        {nullptr, "", nullptr, "", nullptr},
    };
    for (const auto& c : cases) {
        FuseDfsOptions opts;
        // Each field gets its own heap copy, with null kept as null so the unset case is also
        // tested.
        auto dup = [](const char* s) { return s ? strdup(s) : nullptr; };
        opts.bucket = dup(c.bucket);
        opts.path = dup(c.path);
        opts.root_ns = dup(c.rootNs);
        opts.root_path = dup(c.rootPath);
        std::string error;
        int rc = checkFuseOptions(opts, &error);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_EQ(rc, 0);
        }
    }
}

// Each test gets a directory named from the pid and the test name, so neither parallel runs nor
// tests share a file. TearDown removes it with everything in it.
class PasswdFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kestrun-passwd-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        file = (dir / "passwd-qorfs").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // chmod after writing sets the exact mode, whatever the umask or an earlier test's file had
    // left.
    void write(const std::string& text, mode_t mode) {
        std::ofstream(file) << text;
        chmod(file.c_str(), mode);
    }
    std::filesystem::path dir;
    std::string file;
};

TEST_F(PasswdFileTest, LinesAndEntries) {
    // Six lines: "alpha" alone becomes an entry with an empty key id; the blank line is skipped; "
    // beta : key1 : sec1 " is trimmed field by field; "bad:two" is rejected; the second alpha
    // loses to the first; the four-field line is rejected. That leaves two entries.
    write("alpha\n\n beta : key1 : sec1 \nbad:two\nalpha:k:s\nfour:a:b:sekret\n", 0600);
    QorPasswdMap map;
    std::ostringstream err;
    ASSERT_EQ(readPasswdFile(file, map, err), 0);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map["alpha"]->keyId, "");  // the first line of a bucket wins
    EXPECT_EQ(map["beta"]->keyId, "key1");
    EXPECT_EQ(map["beta"]->secret, "sec1");
    EXPECT_NE(err.str().find("invalid line in " + file + ", line 4"), std::string::npos);
    EXPECT_NE(err.str().find("add QorPasswd entry, bucket=beta"), std::string::npos);
    // A rejected line is named by number; its secret never reaches the message.
    EXPECT_EQ(err.str().find("sekret"), std::string::npos);
    EXPECT_EQ(err.str().find("sec1"), std::string::npos);
}

TEST_F(PasswdFileTest, RefusedWhenGroupOrOthersCanRead) {
    // Each mode adds a group or other read bit. The message must name the file and the mode in
    // four octal digits.
    for (mode_t mode : {0640, 0604, 0644, 0660}) {
        write("alpha:k:s\n", mode);
        QorPasswdMap map;
        std::ostringstream err;
        EXPECT_EQ(readPasswdFile(file, map, err), -1) << std::oct << mode;
        EXPECT_TRUE(map.empty());
        char m[8];
        // "%04o" turns 0604 into "0604"; m has room for 7 characters plus the terminator.
        std::snprintf(m, sizeof(m), "%04o", mode);
        EXPECT_NE(err.str().find(file), std::string::npos);
        EXPECT_NE(err.str().find(m), std::string::npos) << err.str();
    }
}

// A missing path and a path naming a directory both count as "no entries", return 0 and leave the
// map empty. A symlink is refused with -1 even though the file it points at is valid and 0600.
TEST_F(PasswdFileTest, MissingDirectoryOrLinkedFile) {
    QorPasswdMap map;
    std::ostringstream err;
    EXPECT_EQ(readPasswdFile((dir / "none").string(), map, err), 0);
    EXPECT_EQ(readPasswdFile(dir.string(), map, err), 0);
    EXPECT_TRUE(map.empty());
    write("alpha:k:s\n", 0600);
    std::filesystem::create_symlink(file, dir / "link");
    EXPECT_EQ(readPasswdFile((dir / "link").string(), map, err), -1);
}

// With an endpoint, the bucket's entry is moved to the key "bucket.endpoint" and keeps the key id
// and secret from the file. With neither option set, the map stays as it was.
TEST(CommandLineBucket, KeyedByEndpointWithTheFileKeys) {
    QorPasswdMap map;
    map["alpha"] = std::make_shared<QorPasswd>(QorPasswd{"alpha", "k", "s"});
    FuseDfsOptions opts;
    opts.bucket = strdup("alpha");
    opts.endpoint = strdup("host1");
    std::ostringstream err;
    addCommandLineBucket(opts, map, err);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.count("alpha"), 0u);
    EXPECT_EQ(map["alpha.host1"]->keyId, "k");
    EXPECT_EQ(map["alpha.host1"]->secret, "s");
    EXPECT_EQ(map["alpha.host1"]->bucket, "alpha.host1");
    EXPECT_EQ(err.str(), "add QorPasswd entry, bucket=alpha.host1\n");

    FuseDfsOptions none;
    addCommandLineBucket(none, map, err);
    EXPECT_EQ(map.size(), 1u);
}

TEST(ProtectedPaths, SplitAndExactMatch) {
    std::vector<std::string> cmd = {"x", "-o", "protected= /ns/a : /ns/b "};
    std::vector<char*> argv;
    for (auto& s : cmd) argv.push_back(s.data());
    FuseDfs dfs(static_cast<int>(argv.size()), argv.data());
    // A path that doesn't exist counts as an empty password file, as the test above shows, so
    // prepare can succeed here.
    dfs.setPasswdFile("/nonexistent/passwd");
    ASSERT_EQ(dfs.prepare(), 0);
    auto p = [](const char* s) { return std::make_shared<std::string>(s); };
    // The list is split at ":" with blanks trimmed, and only whole paths match: neither children
    // nor parents of a listed path do, and a null path never matches.
    EXPECT_TRUE(dfs.is_protected(p("/ns/a")));
    EXPECT_TRUE(dfs.is_protected(p("/ns/b")));
    EXPECT_FALSE(dfs.is_protected(p("/ns/a/x")));
    EXPECT_FALSE(dfs.is_protected(p("/ns")));
    EXPECT_FALSE(dfs.is_protected(nullptr));
}

}  // namespace
