/*
 * Tests the input and output streams against a local WebHDFS test server, checking the bytes
 * stored in its root and the request log it keeps. Input tests cover ranged reads through the
 * data-node redirect, short replies, reads past the end, failed opens and a host scope that
 * refuses other data nodes. Output tests cover create, append and overwrite, open flags and parent
 * directories, failures that surface at close, a body streamed while writing, a new request after
 * an idle pause, and abandoning a stream by destroying it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hdfs/file_system.h"
#include "hdfs/input_stream.h"
#include "hdfs/log.h"
#include "hdfs/output_stream.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace {

using hdfs_test::WebHdfsServer;

// conf is taken by value, so the caller's time-out settings are kept and the user is added to the
// copy.
std::shared_ptr<Hdfs::FileSystem> ConnectWithConfig(const WebHdfsServer& s,
                                                    Hdfs::Config conf = {}) {
    conf.set("hadoop.user.name", "alice");
    auto fs = std::make_shared<Hdfs::FileSystem>(conf);
    fs->connect(("hdfs://" + s.address()).c_str());
    return fs;
}

std::string Pattern(size_t n) {
    std::string out(n, '\0');
    // The i/7 term keeps the bytes from repeating every 256, so a range read from the wrong offset
    // differs from the expected bytes.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Overlapping matches count too, since the search resumes one byte past each hit.
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
}

TEST(HdfsInputStream, ReadsRangesThroughTheDataNode) {
    WebHdfsServer s;
    const std::string data = Pattern(300000);
    s.writeFile("in/data", data);
    auto fs = ConnectWithConfig(s);
    Hdfs::InputStream in;
    in.open(*fs, "/in/data", true);

    struct Case {
        int64_t offset;
        int64_t length;
    } cases[] = {{0, 1}, {0, 300000}, {123457, 65536}, {299990, 10}, {300000, 0}};
    for (const auto& c : cases) {
        std::string buf(c.length, '\0');
        in.seek(c.offset);
        in.readFully(buf.data(), c.length);
        EXPECT_EQ(buf, data.substr(c.offset, c.length)) << c.offset;
        EXPECT_EQ(in.tell(), c.offset + c.length);
    }
    // Each ranged OPEN went to the name node and then to the data node it redirected to.
    std::string log = s.requests();
    // Eight OPENs and four data-node requests: each of the four non-empty reads went to the name
    // node and then its redirect, and the empty read at the end sent nothing.
    EXPECT_EQ(Count(log, "\"op\": \"OPEN\""), 8u);
    EXPECT_EQ(Count(log, "\"datanode\": \"true\""), 4u);
    // The ranged read's offset and length reached the server as given.
    EXPECT_NE(log.find("\"offset\": \"123457\", \"length\": \"65536\""), std::string::npos);
}

TEST(HdfsInputStream, ShortRepliesAreReadToTheEndOrFail) {
    WebHdfsServer s;
    const std::string data = Pattern(10000);
    s.writeFile("f", data);
    // From here on the data node sends at most 3000 bytes per reply.
    s.control("max_read=3000");
    auto fs = ConnectWithConfig(s);
    Hdfs::InputStream in;
    in.open(*fs, "/f");

    std::string buf(9000, '\0');
    in.seek(500);
    in.readFully(buf.data(), buf.size());  // three short replies
    EXPECT_EQ(buf, data.substr(500, 9000));

    // Past the end: the bytes that exist are read, then the call fails instead of reporting a
    // full read.
    in.seek(9000);
    std::string tail(2000, '\0');
    // Only 1000 of the 10000 bytes lie past offset 9000.
    EXPECT_THROW(in.readFully(tail.data(), tail.size()), Hdfs::HdfsEndOfStream);
    EXPECT_EQ(tail.substr(0, 1000), data.substr(9000));
    EXPECT_EQ(in.read(tail.data(), 10), 0);
    // 10001 is beyond the length and -1 is before the start, so both raise.
    EXPECT_THROW(in.seek(10001), Hdfs::HdfsEndOfStream);
    EXPECT_THROW(in.seek(-1), Hdfs::HdfsException);

    // A file that grew since the open can be sought into.
    s.writeFile("f", data + "more");
    in.seek(10002);
    // Only two of the four added bytes lie past 10002.
    EXPECT_EQ(in.read(tail.data(), 10), 2);

    s.control("fail_datanode=1");
    in.seek(0);
    EXPECT_THROW(in.readFully(buf.data(), 10), Hdfs::HdfsIOException);
    // A failed read leaves the position where it was.
    EXPECT_EQ(in.tell(), 0);
}

TEST(HdfsInputStream, FailedOpenLeavesTheStreamClosed) {
    WebHdfsServer s;
    s.writeFile("dir/f", "x");
    auto fs = ConnectWithConfig(s);
    Hdfs::InputStream in;
    // Each failed open leaves the stream closed, so reads and seeks raise HdfsIOException.
    EXPECT_THROW(in.open(*fs, "/missing"), Hdfs::FileNotFoundException);
    char c;
    EXPECT_THROW(in.read(&c, 1), Hdfs::HdfsIOException);
    // A directory cannot be opened for reading.
    EXPECT_THROW(in.open(*fs, "/dir"), Hdfs::FileNotFoundException);
    EXPECT_THROW(in.open(*fs, "/dir/../dir/f"), Hdfs::HdfsException);
    EXPECT_THROW(in.seek(0), Hdfs::HdfsIOException);
    in.open(*fs, "/dir/f");
    in.readFully(&c, 1);
    EXPECT_EQ(c, 'x');
    in.close();
    // After close, reads raise again.
    EXPECT_THROW(in.read(&c, 1), Hdfs::HdfsIOException);
}

TEST(HdfsOutputStream, CreateAppendAndOverwrite) {
    WebHdfsServer s;
    auto fs = ConnectWithConfig(s);
    const std::string data = Pattern(2500);

    Hdfs::OutputStream out;
    // createParent is true, so the missing /w is made.
    out.open(*fs, "/w/file", Hdfs::Create, 0600, true);
    // The CREATE goes out at open, so the empty file exists before any write.
    EXPECT_TRUE(fs->exist("/w/file"));
    // 2500 bytes in 300-byte writes: eight full writes and a last one of 100.
    for (size_t i = 0; i < data.size(); i += 300)
        out.append(data.data() + i, std::min<size_t>(300, data.size() - i));
    out.flush();
    EXPECT_EQ(out.tell(), 2500);
    out.close();
    EXPECT_EQ(s.readFile("w/file"), data);
    EXPECT_EQ(fs->getFileStatus("/w/file").getPermission().toShort(), 0600);
    EXPECT_STREQ(fs->getFileStatus("/w/file").getOwner(), "alice");
    std::string log = s.requests();
    EXPECT_EQ(Count(log, "\"op\": \"CREATE\""), 2u);  // name node, then data node
    // The writes went out as the body of one APPEND, through a redirect.
    EXPECT_EQ(Count(log, "\"op\": \"APPEND\""), 2u);

    Hdfs::OutputStream again;
    // The failed open leaves this stream closed, which the append that follows checks.
    EXPECT_THROW(again.open(*fs, "/w/file", Hdfs::Create), Hdfs::FileAlreadyExistsException);
    EXPECT_THROW(again.append("x", 1), Hdfs::HdfsIOException);  // still closed

    again.open(*fs, "/w/file", Hdfs::Append);
    // Opening to append starts tell at the file's current length.
    EXPECT_EQ(again.tell(), 2500);
    again.append("tail", 4);
    again.close();
    EXPECT_EQ(s.readFile("w/file"), data + "tail");

    // Create with Overwrite replaces the content.
    again.open(*fs, "/w/file", Hdfs::Create | Hdfs::Overwrite);
    again.append("new", 3);
    again.close();
    EXPECT_EQ(s.readFile("w/file"), "new");
}

TEST(HdfsOutputStream, OpenFlagsAndParents) {
    WebHdfsServer s;
    auto fs = ConnectWithConfig(s);
    Hdfs::OutputStream out;
    // Without createParent a missing parent raises, and nothing is made.
    EXPECT_THROW(out.open(*fs, "/a/b/c", Hdfs::Create, 0644, false), Hdfs::FileNotFoundException);
    EXPECT_FALSE(fs->exist("/a"));
    // Append alone needs an existing file.
    EXPECT_THROW(out.open(*fs, "/a/b/c", Hdfs::Append), Hdfs::FileNotFoundException);
    EXPECT_FALSE(fs->exist("/a"));
    out.open(*fs, "/a/b/c", Hdfs::Create | Hdfs::Append, 0644, true);
    out.append("abc", 3);
    out.close();
    EXPECT_EQ(s.readFile("a/b/c"), "abc");
    // Appending to a directory raises FileAlreadyExistsException.
    EXPECT_THROW(out.open(*fs, "/a/b", Hdfs::Append), Hdfs::FileAlreadyExistsException);
    EXPECT_THROW(out.open(*fs, "/a/../x", Hdfs::Create), Hdfs::HdfsException);
}

TEST(HdfsOutputStream, UploadFailuresReachClose) {
    WebHdfsServer s;
    auto fs = ConnectWithConfig(s);

    Hdfs::OutputStream out;
    out.open(*fs, "/f", Hdfs::Create);
    // The data node fails from here on; the failure only shows once the body ends, at close.
    s.control("fail_datanode=1");
    out.append("payload", 7);
    out.flush();  // cannot tell yet: the data node answers once the body ends
    EXPECT_THROW(out.close(), Hdfs::HdfsIOException);
    // The failure stays: a second close does not report success.
    EXPECT_THROW(out.close(), Hdfs::HdfsIOException);
    EXPECT_THROW(out.append("more", 4), Hdfs::HdfsIOException);
    EXPECT_THROW(out.flush(), Hdfs::HdfsIOException);
    // The file stays as CREATE left it: empty.
    EXPECT_EQ(s.readFile("f"), "");

    // A refused APPEND reaches the append that started it, then close.
    Hdfs::OutputStream refused;
    refused.open(*fs, "/g", Hdfs::Create);
    // The name node refuses the APPEND, so the first append raises the remote type at once, and
    // close then raises the general type.
    s.control("fail=APPEND&status=403&exception=AccessControlException");
    EXPECT_THROW(refused.append("12345", 5), Hdfs::AccessControlException);
    EXPECT_THROW(refused.close(), Hdfs::HdfsIOException);
}

TEST(HdfsOutputStream, StreamsTheBodyWhileWriting) {
    WebHdfsServer s;
    auto fs = ConnectWithConfig(s);
    // 24 MiB is written in 1 MiB pieces, six times the 4 MiB an upload holds, so the writer has to
    // wait for the data node.
    const std::string data = Pattern(24 << 20);
    Hdfs::OutputStream out;
    out.open(*fs, "/big", Hdfs::Create);
    for (size_t i = 0; i < data.size(); i += 1 << 20) out.append(data.data() + i, 1 << 20);
    // Most of the file reached the data node before close: nothing holds it whole.
    auto grown = [&] {
        // Polls up to 200 times at 20 ms, four seconds in all, for a third of the file to arrive
        // before close.
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            auto n = std::filesystem::file_size(s.root() + "/big", ec);
            if (!ec && n >= (8u << 20)) return true;
            usleep(20000);
        }
        return false;
    };
    EXPECT_TRUE(grown());
    out.close();
    EXPECT_TRUE(s.readFile("big") == data);
    // A single APPEND pair: the name-node request and its redirect.
    EXPECT_EQ(Count(s.requests(), "\"op\": \"APPEND\""), 2u);
}

TEST(HdfsOutputStream, AnIdlePauseEndsTheRequestAndTheNextWriteStartsAnother) {
    WebHdfsServer s;
    Hdfs::Config conf;
    conf.set("dfs.webhdfs.timeout.ms", "400");  // idle limit 100 ms
    auto fs = ConnectWithConfig(s, conf);
    Hdfs::OutputStream out;
    out.open(*fs, "/slow", Hdfs::Create);
    out.append("first,", 6);
    // 400 ms is four times the idle limit, so the first request has ended by now.
    usleep(400000);
    EXPECT_EQ(s.readFile("slow"), "first,");  // complete at the data node already
    out.append("second", 6);
    out.close();
    EXPECT_EQ(s.readFile("slow"), "first,second");
    // Two APPEND pairs, one for each request.
    EXPECT_EQ(Count(s.requests(), "\"op\": \"APPEND\""), 4u);
}

TEST(HdfsOutputStream, DestroyingAnOpenStreamAbandonsTheUpload) {
    WebHdfsServer s;
    auto fs = ConnectWithConfig(s);
    {
        Hdfs::OutputStream out;
        out.open(*fs, "/gone", Hdfs::Create);
        out.append("abc", 3);
    }  // returns without waiting on the data node for an answer
    Hdfs::OutputStream next;
    // Overwrite works after the abandoned upload, and none of the abandoned bytes end up in the
    // file.
    next.open(*fs, "/gone", Hdfs::Create | Hdfs::Overwrite);
    next.append("xyz", 3);
    next.close();
    EXPECT_EQ(s.readFile("gone"), "xyz");
}

}  // namespace

namespace {

std::vector<std::string>* g_scopeLines = nullptr;
void CaptureScope(Hdfs::LogSeverity, const char*, int, std::string_view message) {
    if (g_scopeLines) g_scopeLines->emplace_back(message);
}

TEST(HdfsInputStream, AHostScopeLimitsTheDataNodes) {
    WebHdfsServer s;
    s.writeFile("f", "abc");
    auto fs = ConnectWithConfig(s);
    Hdfs::InputStream in;
    in.open(*fs, "/f");
    char buf[3];
    // This server's redirect points at the loopback address, so this scope allows it.
    in.setHostname("127.0.0.1");
    in.readFully(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    std::vector<std::string> lines;
    g_scopeLines = &lines;
    Hdfs::SetLogFunction(CaptureScope);
    in.seek(0);
    // A scope naming another host refuses the redirect before any data-node request.
    in.setHostname("dn7.example");
    EXPECT_THROW(in.readFully(buf, 3), Hdfs::HdfsIOException);
    Hdfs::SetLogFunction(nullptr);
    g_scopeLines = nullptr;
    ASSERT_EQ(lines.size(), 1u);
    // The single INFO line has to match this text exactly.
    EXPECT_EQ(lines[0],
              "Could not find a node to read block, scoped to dn7.example, 1 nodes , 127.0.0.1");
    EXPECT_EQ(Count(s.requests(), "\"datanode\": \"true\""), 1u);  // the redirect was not followed
}

}  // namespace
