/*
 * Tests the HDFS file system client against a local WebHDFS test server: status and listing
 * replies, namespace changes, mapping remote exception names to types, user and token parameters,
 * path encoding, name-node failover, configuration reading, log contents, time-outs and connection
 * reuse. Each test starts its own server, writes files straight into its root and reads its
 * request log back to check what was sent. Failures are injected through the server's control
 * string, such as a failed op with a chosen status and exception, a dropped reply, a delay or a
 * standby state.
 */
#include "hdfs/file_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <typeindex>

#include "hdfs/log.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace {

using hdfs_test::WebHdfsServer;

// The server's own address is used as the authority; an authority with no configured name-node
// list stands for itself (the config test shows this), so the file system talks to that one node
// as the given user.
std::shared_ptr<Hdfs::FileSystem> Connect(const WebHdfsServer& s, const char* user = "alice") {
    Hdfs::Config conf;
    conf.set("hadoop.user.name", user);
    auto fs = std::make_shared<Hdfs::FileSystem>(conf);
    fs->connect(("hdfs://" + s.address()).c_str());
    return fs;
}

TEST(HdfsFileSystem, StatusOfFilesAndDirectories) {
    WebHdfsServer s;
    auto fs = Connect(s, "hdfs");
    s.writeFile("a/data.bin", std::string(1234, 'x'));
    ASSERT_TRUE(fs->mkdirs("/tmp", Hdfs::Permission(01777)));

    Hdfs::FileStatus f = fs->getFileStatus("/a/data.bin");
    EXPECT_STREQ(f.getPath(), "/a/data.bin");
    EXPECT_TRUE(f.isFile());
    EXPECT_EQ(f.getLength(), 1234);
    // A time in seconds would be far below 10^12, so this catches a reply read in the wrong unit.
    EXPECT_GT(f.getModificationTime(), 1000000000000LL);  // milliseconds
    EXPECT_EQ(f.getPermission().toShort(), 0644);

    Hdfs::FileStatus d = fs->getFileStatus("/tmp");
    EXPECT_TRUE(d.isDirectory());
    EXPECT_STREQ(d.getOwner(), "hdfs");
    // 01777 is the sticky bit plus read, write and execute for user, group and others; each
    // accessor has to agree with toShort.
    EXPECT_TRUE(d.getPermission().getStickyBit());
    EXPECT_EQ(d.getPermission().getUserAction(), Hdfs::Action::ALL);
    EXPECT_EQ(d.getPermission().getOtherAction(), Hdfs::Action::ALL);
    EXPECT_EQ(d.getPermission().toShort(), 01777);

    EXPECT_THROW(fs->getFileStatus("/missing"), Hdfs::FileNotFoundException);
    EXPECT_FALSE(fs->exist("/missing"));
    EXPECT_TRUE(fs->exist("/a"));
}

TEST(HdfsFileSystem, ListingPagesThroughLargeDirectories) {
    // With batches of 1000, the 2501 entries need three LISTSTATUS_BATCH requests of 1000, 1000
    // and 501.
    WebHdfsServer s({"--batch", "1000"});
    auto fs = Connect(s);
    for (int i = 0; i < 2500; ++i) {
        char name[32];
        // Five-digit zero padding makes name order match the loop order, so items[2499] is the
        // last file and the directory sub sorts after every f name.
        std::snprintf(name, sizeof name, "big/f%05d", i);
        s.writeFile(name, "");
    }
    s.writeFile("big/sub/inner", "");
    auto items = fs->listAllDirectoryItems("/big");
    ASSERT_EQ(items.size(), 2501u);
    EXPECT_STREQ(items[0].getPath(), "/big/f00000");
    EXPECT_STREQ(items[2499].getPath(), "/big/f02499");
    EXPECT_STREQ(items[2500].getPath(), "/big/sub");
    EXPECT_TRUE(items[2500].isDirectory());
    std::string log = s.requests();
    size_t batches = 0;
    for (size_t p = 0; (p = log.find("LISTSTATUS_BATCH", p)) != std::string::npos; ++p) ++batches;
    EXPECT_EQ(batches, 3u);
    // The second batch has to start after the last name of the first batch, f00999, which shows
    // the listing pages by name instead of reading the directory again.
    EXPECT_NE(log.find("\"startAfter\": \"f00999\""), std::string::npos);

    // Listing a file path yields that one file instead of failing.
    EXPECT_TRUE(fs->listAllDirectoryItems("/big/sub/inner").size() == 1);
    s.writeFile("empty/.keep", "");
    // Writing a file and then removing it leaves an empty directory on the server, which has to
    // list as empty.
    std::filesystem::remove(std::filesystem::path(s.root()) / "empty/.keep");
    EXPECT_TRUE(fs->listAllDirectoryItems("/empty").empty());
    EXPECT_THROW(fs->listAllDirectoryItems("/nope"), Hdfs::FileNotFoundException);
}

TEST(HdfsFileSystem, NamespaceChangesReportWhatTheNameNodeDid) {
    WebHdfsServer s;
    auto fs = Connect(s, "hdfs");
    s.writeFile("d/file", "0123456789");
    s.writeFile("full/x", "1");

    EXPECT_TRUE(fs->mkdirs("/n/e/w", Hdfs::Permission(0750)));
    EXPECT_EQ(fs->getFileStatus("/n/e/w").getPermission().toShort(), 0750);
    EXPECT_THROW(fs->mkdirs("/d/file", Hdfs::Permission(0755)), Hdfs::FileAlreadyExistsException);

    EXPECT_TRUE(fs->rename("/d/file", "/d/moved"));
    EXPECT_EQ(s.readFile("d/moved"), "0123456789");
    // Rename reports a refused move as false instead of raising.
    EXPECT_FALSE(fs->rename("/d/gone", "/d/other"));       // missing source
    EXPECT_FALSE(fs->rename("/d/moved", "/nodir/moved"));  // missing parent

    EXPECT_TRUE(fs->truncate("/d/moved", 4));
    EXPECT_EQ(s.readFile("d/moved"), "0123");
    // Truncating to a length beyond the file raises instead of extending it.
    EXPECT_THROW(fs->truncate("/d/moved", 100), Hdfs::HdfsIOException);

    EXPECT_FALSE(fs->deletePath("/absent", false));
    // A non-recursive delete of a non-empty directory raises, while a missing path only returns
    // false.
    EXPECT_THROW(fs->deletePath("/full", false), Hdfs::HdfsIOException);
    EXPECT_TRUE(fs->deletePath("/full", true));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(s.root()) / "full"));

    Hdfs::ContentSummary cs = fs->getContentSummary("/");
    // Only /d/moved is left, at 4 bytes after the truncate; /full was deleted and this test never
    // makes /tmp.
    EXPECT_EQ(cs.getLength(), 4);
    EXPECT_EQ(cs.getFileCount(), 1);
    EXPECT_EQ(cs.getDirectoryCount(), 5);  // /, d, n, n/e, n/e/w
    // 12 is three times the 4 bytes of length, as the server reports it.
    EXPECT_EQ(cs.getSpaceConsumed(), 12);
    EXPECT_EQ(cs.getQuota(), -1);
    EXPECT_THROW(fs->getContentSummary("/nowhere"), Hdfs::FileNotFoundException);
    // The client refuses the empty path with an InvalidParameter, and the test checks its exact
    // text.
    try {
        fs->getContentSummary("");
        ADD_FAILURE() << "an empty path was accepted";
    } catch (const Hdfs::InvalidParameter& e) {
        EXPECT_STREQ(e.msg(), "Invalid input: path should not be empty");
    }
    // A file system that was built but never connected raises HdfsIOException instead of sending
    // anything.
    Hdfs::FileSystem unconnected{Hdfs::Config()};
    try {
        unconnected.getContentSummary("/");
        ADD_FAILURE() << "an unconnected file system answered";
    } catch (const Hdfs::HdfsIOException& e) {
        EXPECT_STREQ(e.msg(), "FileSystem: not connected.");
    }
}

TEST(HdfsFileSystem, RemoteExceptionsMapByName) {
    WebHdfsServer s;
    auto fs = Connect(s);
    // Each case injects a failure whose RemoteException names the exception; names with no type of
    // their own, such as SafeModeException, have to arrive as HdfsIOException.
    struct Case {
        const char* exception;
        std::type_index expected;
    } cases[] = {
        {"FileNotFoundException", typeid(Hdfs::FileNotFoundException)},
        {"AccessControlException", typeid(Hdfs::AccessControlException)},
        {"FileAlreadyExistsException", typeid(Hdfs::FileAlreadyExistsException)},
        {"AlreadyBeingCreatedException", typeid(Hdfs::AlreadyBeingCreatedException)},
        {"UnsupportedOperationException", typeid(Hdfs::UnsupportedOperationException)},
        {"SafeModeException", typeid(Hdfs::HdfsIOException)},
        {"IOException", typeid(Hdfs::HdfsIOException)},
    };
    for (const auto& c : cases) {
        s.control(std::string("fail=GETFILESTATUS&status=403&exception=") + c.exception);
        try {
            fs->getFileStatus("/");
            ADD_FAILURE() << c.exception << " not raised";
        } catch (const Hdfs::HdfsException& e) {
            // typeid on the caught reference gives the dynamic type, so a type more general or
            // more specific than expected fails the case.
            EXPECT_EQ(std::type_index(typeid(e)), c.expected) << c.exception;
            // The remote message has to pass through unchanged.
            EXPECT_EQ(std::string(e.msg()),
                      std::string("injected ") + c.exception + " for GETFILESTATUS");
        }
    }
    // A file system that was never connected refuses every call.
    Hdfs::Config conf;
    // Name nodes are configured here, so the refusal comes from the missing connect and not from
    // an empty list.
    conf.set("dfs.webhdfs.namenodes.plain", s.address());
    Hdfs::FileSystem unconnected(conf);
    try {
        unconnected.getFileStatus("/");
        ADD_FAILURE();
    } catch (const Hdfs::HdfsIOException& e) {
        EXPECT_STREQ(e.msg(), "FileSystem: not connected.");
    }
}

TEST(HdfsFileSystem, PermissionsAreCheckedForTheCallersUser) {
    WebHdfsServer s;
    auto admin = Connect(s, "hdfs");
    ASSERT_TRUE(admin->mkdirs("/private", Hdfs::Permission(0755)));
    auto bob = Connect(s, "bob");
    // The second user cannot write under a 0755 directory owned by the admin, so the name node's
    // AccessControlException has to reach the caller.
    EXPECT_THROW(bob->mkdirs("/private/x", Hdfs::Permission(0755)), Hdfs::AccessControlException);
    ASSERT_TRUE(admin->mkdirs("/home/bob", Hdfs::Permission(0755)));
    // The token replaces user.name; the user is then the server's default.
    Hdfs::FileSystem viaToken{Hdfs::Config()};
    // With a token, the user given to connect must not appear in any request.
    viaToken.connect(("hdfs://" + s.address()).c_str(), "carol", "secret-token");
    viaToken.getFileStatus("/");
    std::string log = s.requests();
    // The second user's requests carried user.name; the token call carried only the delegation
    // parameter.
    EXPECT_NE(log.find("\"user.name\": \"bob\""), std::string::npos);
    EXPECT_NE(log.find("\"delegation\": \"secret-token\""), std::string::npos);
    EXPECT_EQ(log.find("\"user.name\": \"carol\""), std::string::npos);
}

TEST(HdfsFileSystem, PathsAreEncodedAndParentStepsRefused) {
    WebHdfsServer s;
    auto fs = Connect(s, "hdfs");
    // A path holding a space, a percent sign, '?', '#' and '&op=' would change the query if sent
    // raw; the exact directory name on disk shows every byte was encoded.
    const char* odd = "/we ird/a%b?c#d&op=DELETE";
    ASSERT_TRUE(fs->mkdirs(odd, Hdfs::Permission(0755)));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(s.root()) /
                                              "we ird/a%b?c#d&op=DELETE"));
    EXPECT_TRUE(fs->getFileStatus(odd).isDirectory());

    std::string before = s.requests();
    // A parent step, a relative path and an empty path are each refused before any request, which
    // the unchanged request log confirms.
    for (const char* bad : {"/a/../etc", "/..", "relative/path", ""}) {
        EXPECT_THROW(fs->getFileStatus(bad), Hdfs::HdfsException) << bad;
        EXPECT_THROW(fs->mkdirs(bad, Hdfs::Permission(0755)), Hdfs::HdfsException) << bad;
    }
    // rename checks its target path as well as its source.
    EXPECT_THROW(fs->rename("/we ird", "/x/../../y"), Hdfs::HdfsException);
    EXPECT_EQ(s.requests(), before);  // nothing was sent
}

TEST(HdfsFileSystem, FailsOverFromStandbyOrDeadNameNodes) {
    WebHdfsServer standby({"--standby"});
    WebHdfsServer active;
    active.writeFile("x", "1");
    Hdfs::Config conf;
    // The first address takes no connection, the second is standby and the third is active, so the
    // client has to move past both.
    conf.set("dfs.webhdfs.namenodes.ha",
             "127.0.0.1:1," + standby.address() + "," + active.address());
    Hdfs::FileSystem fs(conf);
    // The user in the authority becomes the file system's user.
    fs.connect("hdfs://alice@ha");
    EXPECT_EQ(fs.getUser(), "alice");
    EXPECT_TRUE(fs.getFileStatus("/x").isFile());
    // The standby was asked before the active node answered.
    EXPECT_NE(standby.requests().find("GETFILESTATUS"), std::string::npos);

    // Once every name node is a standby the call fails with the standby type.
    active.control("standby=true");
    // Now every node answers standby, and the standby type wins over a network error.
    EXPECT_THROW(fs.getFileStatus("/x"), Hdfs::NameNodeStandbyException);
    // The former standby takes over.
    standby.writeFile("x", "22");
    standby.control("standby=false");
    // The length of 2 shows the answer came from the former standby's copy.
    EXPECT_EQ(fs.getFileStatus("/x").getLength(), 2);

    Hdfs::Config none;
    none.set("dfs.webhdfs.namenodes.down", "127.0.0.1:1");
    Hdfs::FileSystem down(none);
    // A failed connect leaves the file system unconnected.
    EXPECT_THROW(down.connect("hdfs://down"), Hdfs::HdfsIOException);
    EXPECT_FALSE(down.isConnected());
}

TEST(HdfsConfig, ReadsHadoopXml) {
    auto path = std::filesystem::temp_directory_path() / "hdfs_config_test.xml";
    // Values are trimmed and split on commas.
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<configuration>\n"
                           "<property><name>dfs.webhdfs.namenodes.c1</name>"
                           "<value> nn1:9870 , nn2:9870 </value></property>\n"
                           "<property><name>hadoop.user.name</name><value>svc</value></property>\n"
                           "</configuration>\n";
    Hdfs::Config conf(path.c_str());
    EXPECT_EQ(conf.nameNodes("c1"), (std::vector<std::string>{"nn1:9870", "nn2:9870"}));
    // An authority with no configured list stands for itself.
    EXPECT_EQ(conf.nameNodes("other:50070"), (std::vector<std::string>{"other:50070"}));
    EXPECT_EQ(conf.getString("hadoop.user.name"), "svc");
    // A truncated file has to raise, and so does a missing one.
    std::ofstream(path) << "<configuration><property>";
    EXPECT_THROW(Hdfs::Config(path.c_str()), Hdfs::HdfsIOException);
    std::filesystem::remove(path);
    EXPECT_THROW(Hdfs::Config("/nonexistent/hdfs-site.xml"), Hdfs::HdfsIOException);
}

}  // namespace

namespace {

// Capture is a plain function, so it reaches the test's vector through this global, which is
// nulled before the test ends.
std::vector<std::string>* g_lines = nullptr;

void Capture(Hdfs::LogSeverity, const char*, int, std::string_view message) {
    if (g_lines) g_lines->emplace_back(message);
}

TEST(HdfsFileSystem, TokensNeverReachTheLog) {
    WebHdfsServer s;
    std::vector<std::string> lines;
    g_lines = &lines;
    Hdfs::SetLogFunction(Capture);
    // Verbosity 99 turns on every verbose line, including the per-request ones, so the check
    // covers the most the client logs.
    Hdfs::SetVerbosityFunction([] { return 99; });
    Hdfs::Config conf;
    // The token also goes into the request to the dead first node, so the failure warning is part
    // of what is checked.
    conf.set("dfs.webhdfs.namenodes.c", "127.0.0.1:1," + s.address());
    Hdfs::FileSystem fs(conf);
    fs.connect("hdfs://c", "u", "tok-SECRET-123");
    s.writeFile("f", "abc");
    fs.getFileStatus("/f");
    Hdfs::SetLogFunction(nullptr);
    Hdfs::SetVerbosityFunction(nullptr);
    g_lines = nullptr;
    ASSERT_FALSE(lines.empty());  // the dead name node and the requests were logged
    // No log line may hold the token, yet the server has to have received it.
    for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_NE(s.requests().find("tok-SECRET-123"), std::string::npos);
}

}  // namespace

namespace {

TEST(HdfsFileSystem, SlowOrDroppedRepliesFail) {
    WebHdfsServer s;
    Hdfs::Config conf;
    // 300 ms bounds each whole name-node exchange.
    conf.set("dfs.webhdfs.timeout.ms", "300");
    Hdfs::FileSystem fs(conf);
    fs.connect(("hdfs://" + s.address()).c_str());

    s.control("drop=MKDIRS");
    // A dropped reply to a change is not retried, so the call raises.
    EXPECT_THROW(fs.mkdirs("/d", Hdfs::Permission(0755)), Hdfs::HdfsIOException);
    EXPECT_TRUE(fs.mkdirs("/d", Hdfs::Permission(0755)));  // the drop was for one request

    s.control("delay_ms=1000");
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(fs.getFileStatus("/d"), Hdfs::HdfsIOException);
    // Finishing under 900 ms shows the 300 ms limit cut the 1000 ms delay short instead of waiting
    // it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace

namespace {

// The client ports of the requests the server saw for one op.
std::vector<std::string> Ports(const WebHdfsServer& s, const std::string& op) {
    std::vector<std::string> out;
    std::string log = s.requests();
    const std::string key = "\"op\": \"" + op + "\"";
    for (size_t p = 0; (p = log.find(key, p)) != std::string::npos; ++p) {
        // Each match of the op key takes the first port entry after it; the +8 skips the 8
        // characters of the port key, its colon and the space.
        size_t port = log.find("\"port\": ", p);
        out.push_back(log.substr(port + 8, log.find_first_of(",}", port) - port - 8));
    }
    return out;
}

TEST(HdfsFileSystem, RequestsReuseTheirConnections) {
    WebHdfsServer s;
    s.writeFile("f", "abc");
    auto fs = Connect(s);
    // Five calls plus the one made by connect have to share a single client port, so GET requests
    // reuse a pooled connection.
    for (int i = 0; i < 5; ++i) fs->getFileStatus("/f");
    auto ports = Ports(s, "GETFILESTATUS");
    ASSERT_EQ(ports.size(), 6u);  // connect asked once too
    for (const auto& p : ports) EXPECT_EQ(p, ports[0]);
}

TEST(HdfsFileSystem, ChangesMoveToTheNextNameNodeOnlyWhenNotApplied) {
    WebHdfsServer first;
    WebHdfsServer second;
    first.writeFile("a", "1");
    second.writeFile("a", "1");
    Hdfs::Config conf;
    conf.set("dfs.webhdfs.namenodes.ha", first.address() + "," + second.address());
    Hdfs::FileSystem fs(conf);
    fs.connect("hdfs://alice@ha");

    // The name node broke the exchange after it had the request: the rename is not sent again
    // anywhere, since it may have been applied.
    first.control("drop=RENAME");
    // The RENAME reached the first node before its reply was dropped, so it fails with a network
    // error, with one RENAME at the first node and none at the second.
    EXPECT_THROW(fs.rename("/a", "/b"), Hdfs::HdfsNetworkException);
    EXPECT_EQ(Ports(first, "RENAME").size(), 1u);
    EXPECT_EQ(Ports(second, "RENAME").size(), 0u);

    // A standby answer means nothing was applied: the next name node gets the change.
    first.control("standby=true");
    // The standby first node is skipped and the rename lands on the second.
    EXPECT_TRUE(fs.rename("/a", "/b"));
    EXPECT_EQ(second.readFile("b"), "1");

    // A read is asked again after a broken exchange.
    first.control("standby=false");
    first.writeFile("c", "");
    second.writeFile("c", "");
    // The drop hits the second node, the last one that answered; the read then goes on to the
    // first, which holds c as well.
    second.control("drop=GETFILESTATUS");
    EXPECT_TRUE(fs.getFileStatus("/c").isFile());

    // So does a name node that takes no connection.
    Hdfs::Config dead;
    // A node that refuses connections received nothing, so even a change like mkdirs moves on to
    // the next node.
    dead.set("dfs.webhdfs.namenodes.ha", "127.0.0.1:1," + first.address());
    Hdfs::FileSystem fs2(dead);
    fs2.connect("hdfs://alice@ha");
    EXPECT_TRUE(fs2.mkdirs("/made", Hdfs::Permission(0755)));
    EXPECT_TRUE(fs2.exist("/made"));
}

}  // namespace
