// The administrative HTTP paths of the fake namespace service, asked with curl on the RPC port.

#include "testing/fake_services/fake_namespace_admin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/string_list_proto.h"
#include "common/string_ptr.h"
#include "testing/fake_services/tests/fake_ns_client.h"

namespace kestrun::testing {
namespace {

// A status of 0 means that no status could be read, either because popen failed or because the
// output held no newline.
struct HttpAnswer {
    int status = 0;
    std::string body;
};

// GET of `url` with curl; the status code comes after the body.
HttpAnswer adminGet(const std::string& url) {
    // The -w option makes curl print a newline and then the HTTP status after the body. 2>&1
    // brings curl's own errors into the same output.
    const std::string cmd = "curl -s --max-time 10 -w '\\n%{http_code}' '" + url + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return {};
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    // The body may contain newlines itself, so only the last newline separates it from the status.
    // For example, "Active\nnamespaces 1\n\n200" gives status 200 and the body "Active\nnamespaces
    // 1\n".
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) {
        return {0, out};
    }
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// The namespace has empty credentials. Admin paths are served over HTTP on the same address as the
// RPC service, under /q9_rest/.
class FakeBlockNamespaceAdminTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model_.addNamespace({"ns1", "qor://demo.127.0.0.1:9000/vnf",
                             protocol::type::NamespaceMode::BLOCK_MODE, "", ""});
        service_ =
            std::make_unique<FakeNamespaceService>(std::make_unique<FakeNamespaceAdmin>(model_));
        model_.install(*service_);
        base_ = "http://" + service_->address() + "/q9_rest/";
    }

    FakeBlockNamespace model_;
    std::unique_ptr<FakeNamespaceService> service_;
    std::string base_;
};

TEST_F(FakeBlockNamespaceAdminTest, PathsAnswerWhileActive) {
    FakeBlockEntry file;
    file.uri = "vnf://ns1/data";
    file.size = 42;
    // One blocklet, "x-0", of size 42 with its flag set.
    file.blocklets = {{"x-0", 42, true}};
    ASSERT_EQ(model_.put(file), 0);
    model_.setTasks("ns1", {"task 1 running", "task 2 done"});

    // Dump lines are tab-separated. The root directory appears as its own DIR line next to the
    // file.
    HttpAnswer dump = adminGet(base_ + "FileletDumpService?nsName=ns1");
    EXPECT_EQ(dump.status, 200);
    EXPECT_NE(dump.body.find("vnf://ns1/\tDIR"), std::string::npos) << dump.body;
    EXPECT_NE(dump.body.find("vnf://ns1/data\tFILE\t"), std::string::npos) << dump.body;
    EXPECT_NE(dump.body.find("\t42\tCreating\t1\n"), std::string::npos) << dump.body;

    HttpAnswer status = adminGet(base_ + "NamespaceStatusService?detailed=true");
    EXPECT_EQ(status.status, 200);
    // The detailed status counts 2 entries for ns1: the root directory and the file.
    EXPECT_EQ(status.body, "Active\nnamespaces 1\nns1\tBLOCK_MODE\tentries 2\n");
    EXPECT_EQ(adminGet(base_ + "NamespaceStatusService?detailed=false").body,
              "Active\nnamespaces 1\n");

    HttpAnswer tasks = adminGet(base_ + "TaskService?nsName=ns1");
    ASSERT_EQ(tasks.status, 200);
    // The TaskService body is an encoded StringListProto, not text, so it is decoded before the
    // task strings are checked.
    auto list = protocol::type::StringListProto::fromData(S(tasks.body));
    ASSERT_TRUE(list && list->getStrings());
    ASSERT_EQ(list->getStrings()->size(), 2u);
    EXPECT_EQ(*list->getStrings()->at(1), "task 2 done");

    HttpAnswer decommission = adminGet(base_ + "DecommissionService?hosts=10.0.0.7");
    EXPECT_EQ(decommission.status, 200);
    EXPECT_NE(decommission.body, "Not Active");
    // The host given to DecommissionService is recorded in the model.
    EXPECT_EQ(model_.decommissioned(), std::vector<std::string>{"10.0.0.7"});
}

// Every query, refused or not, must add exactly one journal entry. Any nsName is stored
// percent-decoded: '+' becomes a space and %00 stays as an embedded NUL, which is why that
// expected string is built with an explicit length of 5.
TEST_F(FakeBlockNamespaceAdminTest, OddQueriesAreRefusedAndJournalledDecoded) {
    struct Case {
        const char* query;
        int status;
        std::string decodedNs;  // the nsName the journal must hold; empty for none
    } cases[] = {
        {"FileletDumpService?nsName=..%2F..%2Fetc%2Fpasswd", 404, "../../etc/passwd"},
        {"FileletDumpService?nsName=ns1%00x", 404, std::string("ns1\0x", 5)},
        {"FileletDumpService?nsName=a+b", 404, "a b"},
        {"TaskService?nsName=%3Cscript%3E", 404, "<script>"},
        {"TaskService", 400, ""},
        {"FileletDumpService?nsName=%zz", 400, ""},
        {"NamespaceStatusService?detailed=maybe", 400, ""},
        {"DecommissionService?hosts=", 400, ""},
        {"NoSuchService", 404, ""},
    };
    for (const auto& c : cases) {
        const size_t before = model_.adminQueries().size();
        HttpAnswer a = adminGet(base_ + c.query);
        EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
        // No answer repeats what it was asked.
        EXPECT_EQ(a.body.find("passwd"), std::string::npos) << c.query;
        EXPECT_EQ(a.body.find("script"), std::string::npos) << c.query;
        auto queries = model_.adminQueries();
        ASSERT_EQ(queries.size(), before + 1) << c.query;
        // Cases with no decoded name skip the nsName check.
        if (!c.decodedNs.empty()) {
            EXPECT_EQ(queries.back().params["nsName"], c.decodedNs) << c.query;
        }
    }
    // None of the refused queries, including the empty hosts= query, may decommission anything.
    EXPECT_TRUE(model_.decommissioned().empty());
}

TEST_F(FakeBlockNamespaceAdminTest, StandbyAnswersNotActiveOnEveryPath) {
    // In standby, all four paths answer 200 with "Not Active", are still journalled, and record no
    // decommission.
    model_.setStandby(true);
    for (const char* path :
         {"FileletDumpService?nsName=ns1", "NamespaceStatusService?detailed=true",
          "TaskService?nsName=ns1", "DecommissionService?hosts=h1"}) {
        HttpAnswer a = adminGet(base_ + path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.body, "Not Active") << path;
    }
    EXPECT_TRUE(model_.decommissioned().empty());
    EXPECT_EQ(model_.adminQueries().size(), 4u);
    // The RPC side of the same port is still served (and refuses as a standby).
    nstest::NsClient client;
    ASSERT_TRUE(client.connect(service_->address()));
    EXPECT_EQ(client
                  .call(2007, nstest::pathRequest<protocol::type::NssFileletStatusRequestProto>(
                                  "vnf://ns1/"))
                  .code,
              FakeBlockNamespace::kNotActive);
}

}  // namespace
}  // namespace kestrun::testing
