// HTTP/1.1 on an rpc::Server port, driven by curl: the root path reaches "default_method" of
// "dozurovera.vornel", paths containing "q9_rest" reach the master service, "/Service/Method"
// reaches that method; bodies, keep-alive and the limits on heads and bodies.

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "raw_ipc_client.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"
#include "rpc/server.h"
#include "rpc/settings.h"
#include "vornel.pb.h"

namespace rpc::hadoop_test {
namespace {

// One record per handler call: the handler's fixed tag, the URI path the server saw, and the
// request body as text.
struct Seen {
    std::string who;
    std::string path;
    std::string body;
};

// Handlers may run on server threads. The mutex guards both the append and the copy returned by
// All, so a test can compare snapshot sizes taken before and after a request.
class Recorder {
  public:
    void Add(Seen s) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(std::move(s));
    }
    std::vector<Seen> All() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

  private:
    std::mutex mu_;
    std::vector<Seen> seen_;
};

// The cast assumes the server hands every handler its own Controller type.
Seen Note(const char* who, google::protobuf::RpcController* c) {
    auto* cntl = static_cast<Controller*>(c);
    return {who, cntl->http_request().uri().path(), cntl->request_attachment().to_string()};
}

// Each handler records its call and writes its reply into the response attachment, which becomes
// the HTTP body that curl prints.
class Vornel : public dozurovera::vornel {
  public:
    explicit Vornel(Recorder* r) : r_(r) {}
    void default_method(google::protobuf::RpcController* c, const dozurovera::HttpRequestProto*,
                        dozurovera::HttpResponseProto*, google::protobuf::Closure* done) override {
        r_->Add(Note("root", c));
        static_cast<Controller*>(c)->response_attachment().append("root page");
        done->Run();
    }
    // Echoes the request body after "hello", so "-d bob" yields "hello bob".
    void hello(google::protobuf::RpcController* c, const dozurovera::HttpRequestProto*,
               dozurovera::HttpResponseProto*, google::protobuf::Closure* done) override {
        auto* cntl = static_cast<Controller*>(c);
        r_->Add(Note("hello", c));
        cntl->response_attachment().append("hello " + cntl->request_attachment().to_string());
        done->Run();
    }

  private:
    Recorder* r_;
};

// Passed only as ServerOptions::http_master_service, never through AddService, so only the
// master-service routing reaches it.
class Master : public dozurovera::RestMaster {
  public:
    explicit Master(Recorder* r) : r_(r) {}
    void default_method(google::protobuf::RpcController* c, const dozurovera::HttpRequestProto*,
                        dozurovera::HttpResponseProto*, google::protobuf::Closure* done) override {
        r_->Add(Note("master", c));
        static_cast<Controller*>(c)->response_attachment().append(
            "master got " + static_cast<Controller*>(c)->request_attachment().to_string());
        done->Run();
    }

  private:
    Recorder* r_;
};

// exit_code stays -1 when popen fails or curl does not exit normally.
struct CurlResult {
    int exit_code = -1;
    std::string output;
};

// curl prints the bodies, then the status code of each transfer.
CurlResult Curl(const std::string& args) {
    // Each transfer's output ends with '|' and its status code, and 2>&1 folds curl's messages
    // (such as the -v trace) into output. A plain reply therefore reads like "root page|200".
    std::string cmd = "curl -s --max-time 10 -w '|%{http_code}' " + args + " 2>&1";
    CurlResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    // WEXITSTATUS is meaningful only after a normal exit, so a curl killed by a signal reports -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class HttpDispatchTest : public ::testing::Test {
  protected:
    // Port 0 lets the system pick a free port, and base_ is built from the port actually bound, so
    // Start must run before base_ is used. A failed ASSERT returns only from Start, not from the
    // test.
    void Start(bool with_master) {
        ASSERT_EQ(server_.AddService(&vornel_, SERVER_DOESNT_OWN_SERVICE), 0);
        ServerOptions opts;
        if (with_master) opts.http_master_service = &master_;
        ASSERT_EQ(server_.Start("127.0.0.1:0", &opts), 0);
        base_ = "http://127.0.0.1:" + std::to_string(server_.listen_address().port);
    }

    // These are declared before server_, so server_ is destroyed first and never outlives the
    // services it points to; SERVER_DOESNT_OWN_SERVICE leaves them owned by the fixture.
    Recorder rec_;
    Vornel vornel_{&rec_};
    Master master_{&rec_};
    Server server_;
    std::string base_;
};

TEST_F(HttpDispatchTest, PathsReachTheirMethods) {
    Start(true);
    struct Case {
        std::string args;
        std::string output;
        std::string who;
    } cases[] = {
        {"'" + base_ + "'", "root page|200", "root"},
        {"'" + base_ + "/'", "root page|200", "root"},
        {"'" + base_ + "///'", "root page|200", "root"},
        {"-d payload '" + base_ + "/q9_rest/a/b'", "master got payload|200", "master"},
        // The text is looked for anywhere in the path.
        {"-d x '" + base_ + "/api/my_q9_rest/c'", "master got x|200", "master"},
        {"-d bob '" + base_ + "/dozurovera.vornel/hello'", "hello bob|200", "hello"},
        {"-d eve '" + base_ + "/vornel/hello?x=1'", "hello eve|200", "hello"},
    };
    for (const auto& c : cases) {
        // The counts before and after each request check that exactly one handler ran, and that
        // back() is the one this case reached.
        size_t before = rec_.All().size();
        CurlResult r = Curl(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args << ": " << r.output;
        EXPECT_EQ(r.output, c.output) << c.args;
        auto seen = rec_.All();
        ASSERT_EQ(seen.size(), before + 1) << c.args;
        EXPECT_EQ(seen.back().who, c.who) << c.args;
    }
}

TEST_F(HttpDispatchTest, UnknownPathsAndMissingServicesAreNotFound) {
    Start(false);
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        // Without a master service, "q9_rest" is an ordinary path.
        {"/q9_rest/a", "Fail to find service=q9_rest"},
        {"/vornel/nope", "Fail to find method=nope in service=vornel"},
        {"/a/b/c", "Fail to find service for path=/a/b/c"},
    };
    for (const auto& c : cases) {
        CurlResult r = Curl("'" + base_ + c.path + "'");
        // Each 404 body is the server's error text plus a newline, followed by curl's "|404".
        EXPECT_EQ(r.output, c.text + "\n|404") << c.path;
    }
    // No handler may run for any of the failing paths.
    EXPECT_TRUE(rec_.All().empty());
}

TEST_F(HttpDispatchTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    Start(false);
    // "--next" starts a second transfer in the same curl run. The trailing -v belongs to that
    // transfer, and its trace reports reuse only if the server kept the first connection open.
    CurlResult r =
        Curl("-d 1 '" + base_ + "/vornel/hello' --next -d 2 '" + base_ + "/vornel/hello' -v");
    EXPECT_NE(r.output.find("hello 1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("hello 2"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
}

TEST_F(HttpDispatchTest, OversizedOrMalformedRequestsCloseTheConnection) {
    Start(false);
    const int port = server_.listen_address().port;
    // The limit is read at run time, so the oversized case is always one byte above whatever the
    // settings hold.
    const int64_t max_body = GetSettings().max_body_size.load();
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"head above 8 KiB",
         "GET /vornel/hello HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"body above max_body_size", "POST /vornel/hello HTTP/1.1\r\nContent-Length: " +
                                         std::to_string(max_body + 1) + "\r\n\r\n"},
        {"chunked body", "POST /vornel/hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"two different lengths",
         "POST /vornel/hello HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n"},
        {"unknown version", "GET / HTTP/2.0\r\n\r\n"},
        {"bytes of no protocol", "XYZW"},
    };
    for (const auto& c : cases) {
        // Each case gets its own connection because each one is expected to be closed. WaitClosed
        // fails if the server keeps the connection open for its full 5 seconds.
        RawIpcClient client(port);
        client.Send(c.bytes);
        EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
    EXPECT_TRUE(rec_.All().empty());
    // A normal request after all the rejected connections shows that the server still serves.
    CurlResult r = Curl("-d ok '" + base_ + "/vornel/hello'");
    EXPECT_EQ(r.output, "hello ok|200");
}

}  // namespace
}  // namespace rpc::hadoop_test
