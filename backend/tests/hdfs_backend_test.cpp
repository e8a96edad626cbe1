#include "backend/hdfs_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/fs_backend.h"
#include "backend/hdfs_file_input_stream.h"
#include "backend/hdfs_file_output_stream.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "hdfs/exception.h"
#include "hdfs/file_system.h"
#include "hdfs/log.h"
#include "rpc/iobuf.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace {

using hdfs_test::WebHdfsServer;
using kestrun::testing::ScopedCaptureLogger;

std::string Url(const WebHdfsServer& s, const std::string& path, const char* user = "alice") {
    return "hdfs://" + std::string(user) + "@" + s.address() + path;
}

// Counts occurrences, overlapping ones included, since the search resumes one character after each
// hit.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
}

// info is the caller's record, which the backend fills on success.
std::shared_ptr<BeGetStatusRequest> StatusRequest(const std::string& url, InodeInfo* info) {
    auto req = std::make_shared<BeGetStatusRequest>();
    req->path = S(url);
    req->info = info;
    return req;
}

bool Logged(const std::vector<std::string>& lines, const std::string& what) {
    for (const auto& l : lines)
        if (l.find(what) != std::string::npos) return true;
    return false;
}

// The start offsets of the OPEN requests the data node got, in order.
std::vector<std::string> OpenOffsets(const WebHdfsServer& s) {
    // Each data-node entry in the log is cut back to the start of its JSON object. Only OPEN
    // entries are kept, and the text after `"offset": "` (11 characters) up to the next quote is
    // taken.
    std::vector<std::string> out;
    std::string log = s.requests();
    for (size_t p = 0; (p = log.find("\"datanode\": \"true\"", p)) != std::string::npos; ++p) {
        size_t start = log.rfind("{\"method\"", p);
        std::string entry = log.substr(start, p - start);
        if (entry.find("\"op\": \"OPEN\"") == std::string::npos) continue;
        size_t o = entry.find("\"offset\": \"") + 11;
        out.push_back(entry.substr(o, entry.find('"', o) - o));
    }
    return out;
}

class ConfDirGuard {
  public:
    // Remembers whether the variable was set and its value, since set and unset are different
    // states to restore.
    ConfDirGuard() {
        const char* v = getenv("BRIGHTLOOM_CONF_DIR");
        had_ = v != nullptr;
        if (v) saved_ = v;
    }
    // Restores the variable on scope exit so a test's setenv or unsetenv does not reach later
    // tests.
    ~ConfDirGuard() {
        if (had_) {
            setenv("BRIGHTLOOM_CONF_DIR", saved_.c_str(), 1);
        } else {
            unsetenv("BRIGHTLOOM_CONF_DIR");
        }
    }

  private:
    bool had_ = false;
    std::string saved_;
};

struct VerbosityGuard {
    // Captures FLAGS_v at construction and puts it back on destruction.
    int saved = FLAGS_v;
    ~VerbosityGuard() { FLAGS_v = saved; }
};

// An exception type the mapping has never heard of, derived from a mapped one.
class DerivedNotFound : public Hdfs::FileNotFoundException {
  public:
    using Hdfs::FileNotFoundException::FileNotFoundException;
};

// The mapping goes by exact type: a subclass of a mapped exception falls to 23013 along with the
// generic I/O errors. The message passes through, and the request id is "UNKNOWN".
TEST(HdfsBackendConvert, ExceptionsMapByExactType) {
    struct Case {
        std::function<void()> raise;
        int32_t code;
    } cases[] = {
        {[] { throw Hdfs::FileNotFoundException("m"); }, 25002},
        {[] { throw Hdfs::AccessControlException("m"); }, 25016},
        {[] { throw Hdfs::AlreadyBeingCreatedException("m"); }, 25000},
        {[] { throw Hdfs::FileAlreadyExistsException("m"); }, 25000},
        {[] { throw Hdfs::NameNodeStandbyException("m"); }, 27002},
        {[] { throw Hdfs::UnsupportedOperationException("m"); }, 27002},
        {[] { throw Hdfs::HdfsIOException("m"); }, 23013},
        {[] { throw Hdfs::HdfsEndOfStream("m"); }, 23013},
        {[] { throw DerivedNotFound("m"); }, 23013},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        try {
            cases[i].raise();
        } catch (const Hdfs::HdfsException& e) {
            HandleCtxPtr ctx = convertException(e);
            EXPECT_EQ(ctx->code, cases[i].code) << i;
            EXPECT_EQ(*ctx->message, "m") << i;
            EXPECT_EQ(*ctx->requestId, "UNKNOWN");
        }
    }
}

TEST(HdfsBackendConvert, StatusBecomesAFinalizedRecord) {
    struct Case {
        const char* path;
        const char* name;
    } names[] = {{"//a", "/a"}, {"/x//y/", "/x/y"}, {"/x/y/", "/x/y/"}, {"/plain", "/plain"}};
    // Double slashes collapse: "//a" becomes "/a" and "/x//y/" becomes "/x/y", while "/x/y/" keeps
    // its trailing slash.
    for (const auto& c : names) {
        Hdfs::FileStatus st;
        st.setPath(c.path);
        EXPECT_EQ(*convert2InodeInfo(st)->fileName, c.name) << c.path;
    }

    Hdfs::FileStatus dir;
    dir.setPath("/d");
    dir.setType(Hdfs::FileStatus::kDirectory);
    dir.setPermission(Hdfs::Permission(01777));
    dir.setOwner("o");
    dir.setGroup("g");
    dir.setModificationTime(1700000000123);
    // A directory becomes type 0 and a symbolic link type 1. Permission bits (sticky bit
    // included), owner, group, length and the millisecond mtime pass through, and the state is 2.
    auto d = convert2InodeInfo(dir);
    EXPECT_EQ(d->type, 0);
    EXPECT_EQ(d->permission, 01777);
    EXPECT_EQ(d->state, 2);
    EXPECT_EQ(d->mtime, 1700000000123);
    EXPECT_EQ(*d->owner, "o");
    EXPECT_EQ(*d->ownerGroup, "g");

    Hdfs::FileStatus link;
    link.setPath("/l");
    link.setType(Hdfs::FileStatus::kSymlink);
    link.setLength(42);
    link.setPermission(Hdfs::Permission(0640));
    auto l = convert2InodeInfo(link);
    EXPECT_EQ(l->type, 1);
    EXPECT_EQ(l->size, 42);
    EXPECT_EQ(l->permission, 0640);
}

TEST(HdfsBackend, ConfigurationFromTheConfDir) {
    ConfDirGuard guard;
    VerbosityGuard verbosity;
    FLAGS_v = 99;
    auto dir = std::filesystem::temp_directory_path() / "hdfs_backend_conf";
    std::filesystem::create_directories(dir);
    {
        ScopedCaptureLogger capture;
        // Without the variable the backend has no config path and says so in the log.
        unsetenv("BRIGHTLOOM_CONF_DIR");
        HdfsBackend none;
        EXPECT_FALSE(none.configPath());
        EXPECT_TRUE(Logged(capture.lines(),
                           "No conf dir env configured, will start HDFS backend without "
                           "hdfs-site.xml"));
    }
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // backend reads it.
    std::ofstream(dir / "hdfs-site.xml") << "<configuration></configuration>";
    // With or without a trailing slash on the directory, the config path comes out the same.
    for (std::string v : {dir.string(), dir.string() + "/"}) {
        setenv("BRIGHTLOOM_CONF_DIR", v.c_str(), 1);
        HdfsBackend b;
        ASSERT_TRUE(b.configPath());
        EXPECT_EQ(*b.configPath(), (dir / "hdfs-site.xml").string());
    }
    // Even at verbosity 99, malformed XML still yields a backend and exactly one logged line about
    // the parse failure.
    std::ofstream(dir / "hdfs-site.xml") << "<configuration><property>";
    {
        ScopedCaptureLogger capture;
        HdfsBackend broken;
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_NE(capture.lines()[0].find("Failed to parse config file, "), std::string::npos);
    }
    std::filesystem::remove_all(dir);
}

TEST(HdfsBackend, StatusAndListing) {
    WebHdfsServer s;
    s.writeFile("d/x", "12345");
    s.writeFile("d/e/y", "");
    s.writeFile("d/z", "");
    HdfsBackend backend;

    InodeInfo info;
    // On success the record's name is the request URL, not the server-side path.
    auto req = StatusRequest(Url(s, "/d/x"), &info);
    EXPECT_TRUE(backend.getStatus(req)->ok());
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(*info.fileName, Url(s, "/d/x"));

    // A trailing slash: the record keeps the request's text, the client gets the path without.
    req->path = S(Url(s, "/d/"));
    EXPECT_TRUE(backend.getStatus(req)->ok());
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(*info.fileName, Url(s, "/d/"));

    // A missing path gives 25002 with the path in the message.
    req->path = S(Url(s, "/missing"));
    auto missing = backend.getStatus(req);
    EXPECT_EQ(missing->code, 25002);
    EXPECT_NE(missing->message->find("/missing"), std::string::npos);
    EXPECT_EQ(*info.fileName, Url(s, "/d/"));  // untouched by the failure
    // Makes the server fail GETFILESTATUS with the given HTTP status and exception name, so each
    // mapping shows: 403 gives 25016 and 500 gives 23013.
    s.control("fail=GETFILESTATUS&status=403&exception=AccessControlException");
    req->path = S(Url(s, "/d/x"));
    EXPECT_EQ(backend.getStatus(req)->code, 25016);
    s.control("fail=GETFILESTATUS&status=500&exception=IOException");
    EXPECT_EQ(backend.getStatus(req)->code, 23013);

    // A plain listing gives the children, directory e included, as full URLs in name order.
    std::vector<InodeInfo> entries;
    auto list = std::make_shared<BeListRequest>();
    list->path = S(Url(s, "/d/"));
    list->entries = &entries;
    ASSERT_TRUE(backend.list(list)->ok());
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(*e.fileName);
    EXPECT_EQ(names, (std::vector<std::string>{Url(s, "/d/e"), Url(s, "/d/x"), Url(s, "/d/z")}));

    list->recursive = true;
    entries.clear();
    ASSERT_TRUE(backend.list(list)->ok());
    names.clear();
    for (const auto& e : entries) names.push_back(*e.fileName);
    // Files only, depth first: the subdirectory's file comes before its later siblings.
    EXPECT_EQ(names, (std::vector<std::string>{Url(s, "/d/e/y"), Url(s, "/d/x"), Url(s, "/d/z")}));

    // Listing a missing directory fails with the same code as a status of a missing path.
    list->path = S(Url(s, "/nothing"));
    EXPECT_EQ(backend.list(list)->code, 25002);
}

// The backend keeps one connected file system per name node address and user, and reuses it on
// later operations.
TEST(HdfsBackend, FileSystemsAreKeptPerNameNodeAndUser) {
    WebHdfsServer s;
    WebHdfsServer other;
    s.writeFile("f", "1");
    other.writeFile("f", "1");
    HdfsBackend backend;
    auto stat = [&](const std::string& url) {
        InodeInfo info;
        return backend.getStatus(StatusRequest(url, &info));
    };
    EXPECT_TRUE(stat(Url(s, "/f"))->ok());
    EXPECT_TRUE(stat(Url(s, "/f"))->ok());
    EXPECT_TRUE(stat(Url(s, "/f", "bob"))->ok());
    EXPECT_TRUE(stat(Url(other, "/f"))->ok());  // same host, another port
    std::string log = s.requests();
    // One connect per user, each made as that user; the second alice request reused hers.
    EXPECT_EQ(Count(log, "\"path\": \"/webhdfs/v1/\""), 2u);
    // alice appears three times, for one connect and two status calls; bob appears twice, for a
    // connect and a status call.
    EXPECT_EQ(Count(log, "\"user.name\": \"alice\""), 3u);
    EXPECT_EQ(Count(log, "\"user.name\": \"bob\""), 2u);
    EXPECT_EQ(Count(other.requests(), "\"path\": \"/webhdfs/v1/\""), 1u);

    // A failed connect is a result, keeps nothing, and the next operation connects anew.
    auto dead = stat("hdfs://alice@127.0.0.1:1/f");
    EXPECT_EQ(dead->code, 23013);
    EXPECT_EQ(stat("hdfs://alice@127.0.0.1:1/f")->code, 23013);
}

TEST(HdfsBackend, NamespaceChangesReportWhatTheNameNodeDid) {
    WebHdfsServer s;
    HdfsBackend backend;

    auto mk = std::make_shared<BeMkdirRequest>();
    mk->path = S(Url(s, "/a/b"));
    ASSERT_TRUE(backend.mkdir(mk)->ok());
    // A separate client connected straight to the server checks results without going through the
    // backend.
    Hdfs::FileSystem fs{Hdfs::Config()};
    fs.connect(("hdfs://" + s.address()).c_str());
    // b was created with mode 0755, inside a parent a that the empty server did not have before.
    EXPECT_EQ(fs.getFileStatus("/a/b").getPermission().toShort(), 0755);

    // A false answer is a failure, never success.
    auto rm = std::make_shared<BeRemoveRequest>();
    rm->path = S(Url(s, "/gone"));
    auto notDeleted = backend.remove(rm);
    EXPECT_EQ(notDeleted->code, 23013);

    auto mv = std::make_shared<BeRenameRequest>();
    mv->path = S(Url(s, "/nope"));
    mv->dstPath = S(Url(s, "/x"));
    // A missing source makes the rename answer false, which becomes 23013.
    EXPECT_EQ(backend.rename(mv)->code, 23013);
    // The destination's host does not matter: the rename stays in the source's cluster.
    mv->path = S(Url(s, "/a/b"));
    mv->dstPath = S("hdfs://elsewhere:1/a/c");
    ASSERT_TRUE(backend.rename(mv)->ok());
    EXPECT_TRUE(fs.exist("/a/c"));
    // HDFS has no batch rename either, so the answer is 28000.
    EXPECT_EQ(backend.renameBatch(mv)->code, 28000);

    s.writeFile("t", "0123456789");
    auto tr = std::make_shared<BeTruncateRequest>();
    tr->path = S(Url(s, "/t"));
    // Truncating the 10 bytes to 4 keeps "0123"; a length beyond the file's 10 bytes fails with
    // 23013.
    tr->length = 4;
    ASSERT_TRUE(backend.truncate(tr)->ok());
    EXPECT_EQ(s.readFile("t"), "0123");
    tr->length = 40;
    EXPECT_EQ(backend.truncate(tr)->code, 23013);

    rm->path = S(Url(s, "/a"));
    EXPECT_EQ(backend.remove(rm)->code, 23013);  // not empty, not recursive
    rm->recursive = true;
    EXPECT_TRUE(backend.remove(rm)->ok());
    EXPECT_FALSE(fs.exist("/a"));

    // Permission and parent steps are refused before anything changes.
    s.writeFile("p/keep", "");
    rm->path = S(Url(s, "/p/../p"));
    EXPECT_NE(backend.remove(rm)->code, 0);
    EXPECT_TRUE(fs.exist("/p/keep"));
}

// Summaries add into the shared result across calls, and the missing path fails with 25002 and
// adds nothing. Sizes 3, 2 and 4 give 9, files a, b and c give 3, and directories one, one/sub and
// two give 3.
TEST(HdfsBackend, ContentSummariesAddUp) {
    WebHdfsServer s;
    s.writeFile("one/a", "123");
    s.writeFile("one/sub/b", "45");
    s.writeFile("two/c", "6789");
    HdfsBackend backend;
    auto total = std::make_shared<InodeInfoSummary>();
    for (const char* p : {"/one", "/two", "/missing"}) {
        auto req = std::make_shared<BeGetContentSummaryRequest>();
        req->path = S(Url(s, p));
        req->result = total;
        EXPECT_EQ(backend.getContentSummary(req)->code, std::string(p) == "/missing" ? 25002 : 0);
    }
    EXPECT_EQ(total->fileSize, 9);
    EXPECT_EQ(total->fileCount, 3);
    EXPECT_EQ(total->dirCount, 3);
}

TEST(HdfsFileInputStream, LazySeekAndPositions) {
    WebHdfsServer s;
    std::string data(1000, '\0');
    // The bytes cycle through a to z, so reads at different offsets are told apart.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    s.writeFile("f", data);
    HdfsBackend backend;
    auto req = std::make_shared<BeOpenRequest>();
    req->path = S(Url(s, "/f"));
    BackendFileInputStreamPtr in;
    ScopedCaptureLogger capture;
    ASSERT_TRUE(backend.open(req, in)->ok());
    ASSERT_TRUE(in);
    // The success log names the server path, not the URL.
    EXPECT_TRUE(Logged(capture.lines(), "HdfsBackend successfully open /f, dur "));

    char buf[16];
    // Each read shows up as its own OPEN at its start offset. The positional reads at 100 and 110
    // leave the stream at 20, and seek(50) sends nothing of its own; its offset shows only with
    // the next read.
    struct Step {
        std::function<HandleCtxPtr()> op;
        std::string expect;  // the bytes read
    } steps[] = {
        {[&] { return in->readFully(buf, 10); }, data.substr(0, 10)},
        {[&] { return in->readFully(buf, 10); }, data.substr(10, 10)},
        {[&] { return in->readFully(100, buf, 10); }, data.substr(100, 10)},
        {[&] { return in->readFully(110, buf, 10); }, data.substr(110, 10)},
        {[&] { return in->readFully(buf, 5); }, data.substr(20, 5)},
        {[&] { return in->seek(50); }, ""},
        {[&] { return in->readFully(buf, 5); }, data.substr(50, 5)},
        {[&] { return in->readFully(buf, 5); }, data.substr(55, 5)},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        ASSERT_TRUE(steps[i].op()->ok()) << i;
        EXPECT_EQ(std::string(buf, steps[i].expect.size()), steps[i].expect) << i;
    }
    // The client read from where it stood unless a read started elsewhere.
    EXPECT_EQ(OpenOffsets(s),
              (std::vector<std::string>{"0", "10", "100", "110", "20", "50", "55"}));
    EXPECT_TRUE(Logged(capture.lines(), "Successfully read /f range 110~10 at 120, dur "));

    // Past the end: a failure with the client's message; the position stays.
    auto past = in->readFully(buf, 16);
    // Seeking to 995 leaves 5 bytes, so the 10-byte read crosses the end; the 5-byte read after it
    // proves the position stayed at 995.
    ASSERT_TRUE(in->seek(995)->ok());
    past = in->readFully(buf, 10);
    EXPECT_EQ(past->code, 23013);
    EXPECT_FALSE(past->message->empty());
    ASSERT_TRUE(in->readFully(buf, 5)->ok());
    EXPECT_EQ(std::string(buf, 5), data.substr(995));

    // The chain starts as "keep" to show that a failed positional read leaves it untouched and a
    // successful one replaces its content. After seek(3), a 4-byte read likewise holds bytes 3 to
    // 6 alone.
    IOBufPtr chain = std::make_shared<rpc::IOBuf>(std::string_view("keep"));
    EXPECT_EQ(in->readFully(990L, chain, 20)->code, 23013);
    EXPECT_EQ(chain->to_string(), "keep");
    ASSERT_TRUE(in->readFully(990L, chain, 10)->ok());
    EXPECT_EQ(chain->to_string(), data.substr(990));
    ASSERT_TRUE(in->seek(3)->ok());
    ASSERT_TRUE(in->readFully(chain, 4)->ok());
    EXPECT_EQ(chain->to_string(), data.substr(3, 4));
    // Reading the whole file has no HDFS form and is refused.
    auto whole = in->readFully(chain);
    EXPECT_EQ(whole->code, 23013);
    EXPECT_EQ(*whole->message, "Hdfs input stream does not support read total file");

    // A second close logs nothing, and after close every read and seek gets "Stream already
    // closed".
    in->close();
    capture.sink().clear();
    in->close();
    EXPECT_TRUE(capture.lines().empty());
    for (auto r : {in->readFully(buf, 1), in->seek(0), in->readFully(0L, buf, 1)}) {
        EXPECT_EQ(r->code, 23013);
        EXPECT_EQ(*r->message, "Stream already closed");
    }
}

// A stream is handed out even when the file cannot be opened, but it is closed, no success is
// logged, and it refuses reads.
TEST(HdfsFileInputStream, AFailedOpenLeavesTheStreamClosed) {
    WebHdfsServer s;
    HdfsBackend backend;
    auto req = std::make_shared<BeOpenRequest>();
    req->path = S(Url(s, "/missing"));
    BackendFileInputStreamPtr in;
    ScopedCaptureLogger capture;
    auto r = backend.open(req, in);
    EXPECT_EQ(r->code, 23013);
    ASSERT_TRUE(in);  // handed out all the same
    EXPECT_FALSE(Logged(capture.lines(), "successfully open"));
    char c;
    EXPECT_EQ(*in->readFully(&c, 1)->message, "Stream already closed");

    // No file system for the URL: a result, not an exception, and no stream.
    req->path = S("hdfs://alice@127.0.0.1:1/f");
    EXPECT_EQ(backend.open(req, in)->code, 23013);
    EXPECT_FALSE(in);
}

// An output stream built directly and never opened refuses write and flush, while close still
// succeeds.
TEST(HdfsFileOutputStream, States) {
    WebHdfsServer s;
    HdfsBackend backend;
    Hdfs::Config conf;
    auto fs = std::make_shared<Hdfs::FileSystem>(conf);
    fs->connect(("hdfs://alice@" + s.address()).c_str());

    HdfsFileOutputStream idle(fs, S("/never"), false);
    EXPECT_EQ(*idle.write("x", 1)->message, "Output stream already closed");
    EXPECT_EQ(*idle.flush()->message, "Output stream already closed");
    EXPECT_TRUE(idle.close()->ok());

    auto create = std::make_shared<BeCreateRequest>();
    create->path = S(Url(s, "/deep/er/file"));
    BackendFileOutputStreamPtr out;
    ASSERT_TRUE(backend.create(create, out)->ok());  // parents made
    EXPECT_TRUE(out->write("abc", 3)->ok());
    EXPECT_TRUE(out->flush()->ok());
    EXPECT_TRUE(out->close()->ok());
    // The written bytes are on the server once close returns.
    EXPECT_EQ(s.readFile("deep/er/file"), "abc");
    EXPECT_EQ(*out->write("x", 1)->message, "Output stream already closed");
    // Closing an already closed stream still succeeds.
    EXPECT_TRUE(out->close()->ok());

    // Never an overwrite: a create over an existing file fails and keeps it.
    auto again = backend.create(create, out);
    EXPECT_EQ(again->code, 23013);
    // The stream left in out refuses writes.
    EXPECT_EQ(*out->write("x", 1)->message, "Output stream already closed");
    EXPECT_EQ(s.readFile("deep/er/file"), "abc");

    // Append adds to the file and never creates a missing one.
    create->append = true;
    ASSERT_TRUE(backend.create(create, out)->ok());
    EXPECT_TRUE(out->write("def", 3)->ok());
    EXPECT_TRUE(out->close()->ok());
    EXPECT_EQ(s.readFile("deep/er/file"), "abcdef");
    create->path = S(Url(s, "/absent"));
    EXPECT_EQ(backend.create(create, out)->code, 23013);
    EXPECT_FALSE(std::filesystem::exists(s.root() + "/absent"));

    // A failed upload reaches close, and a second close does not turn it into success.
    create->path = S(Url(s, "/broken"));
    create->append = false;
    ASSERT_TRUE(backend.create(create, out)->ok());
    // From the control call on the data node fails. The write still returns success, and close
    // reports 23013, again on a second call.
    s.control("fail_datanode=1");
    EXPECT_TRUE(out->write("data", 4)->ok());
    EXPECT_EQ(out->close()->code, 23013);
    EXPECT_EQ(out->close()->code, 23013);
}

TEST(HdfsBackend, RouterServesHdfsPaths) {
    WebHdfsServer s;
    s.writeFile("r", "xyz");
    FsBackend router;
    InodeInfo info;
    auto req = StatusRequest(Url(s, "/r"), &info);
    EXPECT_EQ(router.getStatus(req)->code, 28000);  // no HDFS backend set
    router.setHdfsBackend(std::make_shared<HdfsBackend>());
    ASSERT_TRUE(router.getStatus(req)->ok());
    EXPECT_EQ(info.size, 3);
    auto tr = std::make_shared<BeTruncateRequest>();
    tr->path = S(Url(s, "/r"));
    tr->length = 1;
    EXPECT_TRUE(router.truncate(tr)->ok());
    EXPECT_EQ(s.readFile("r"), "x");
}

// Constructing an HdfsBackend installs the bridge. A warning passes at FLAGS_v 0 with a "W "
// prefix, while HDFS_VLOG(1) is dropped at 0 and logged with "I " at 99, so exactly 2 lines
// arrive.
TEST(HdfsLogBridge, LayerRecordsReachTheSystemLog) {
    HdfsBackend backend;  // installs the bridge
    VerbosityGuard verbosity;
    ScopedCaptureLogger capture;
    FLAGS_v = 0;
    HDFS_LOG(WARNING) << "layer warning";
    HDFS_VLOG(1) << "layer detail";
    FLAGS_v = 99;
    HDFS_VLOG(1) << "layer detail shown";
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("W ", 0), 0u);
    EXPECT_NE(lines[0].find("] layer warning"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("I ", 0), 0u);
    EXPECT_NE(lines[1].find("layer detail shown"), std::string::npos);
}

}  // namespace
