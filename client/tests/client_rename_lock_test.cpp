// Atomic renames of the object-store backend under the client's rename guard lock: the object
// store's own type and the table-service type against the local Qor store and the local table
// service, and the credential adapter of the table-service lock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "backend/fs_backend.h"
#include "backend/qor_backend.h"
#include "backend/qor_op_context.h"
#include "client/client_rename_lock.h"
#include "common/inode_info.h"
#include "common/kestrun_time.h"
#include "lodo/store/atomic_rename_lodo_client.h"
#include "lodo/store/lodo_client_impl.h"
#include "qor/qor_records.h"
#include "qor/qor_status.h"
#include "testing/lodo_service/lodo_service.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

namespace cv = torrimo::cellvane;
using kestrun::protocol::type::AtomicRenameType;

// The key triple that SetUp registers with the table service; each call returns a new object.
DezevCredentialInfoPtr tableKeys() {
    return std::make_shared<DezevCredentialInfo>(S("AKID-t"), S("t-secret"), S("t-token"));
}

class ClientRenameLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rename-lock-XXXXXX").string();
        // mkdtemp replaces XXXXXX in place, which is why it gets the string's writable buffer;
        // dir_ then takes the final name.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        kestrun::testing::QorStoreServerOptions options;
        options.root = dir_ + "/root";
        store_ = std::make_unique<kestrun::testing::QorStoreServer>(options);
        // The store accepts AKID/secret with no token, matching the credentials of the operation
        // context below.
        store_->credentials().Put({"AKID", "secret", "", 0});
        std::string error;
        ASSERT_TRUE(store_->Start(&error)) << error;
        ASSERT_TRUE(table_.Start(&error)) << error;
        table_.AddCredential("AKID-t", "t-secret", "t-token");
        lodoOptions_ = std::make_shared<cv::LodoOptions>();
        lodoOptions_->endpoint = S(table_.endpoint());
        lodoOptions_->instanceName = S("inst");

        context_ = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), S("")));
        // Points the context at the local store's port, with a retry count of 1.
        context_->setEndpoint(S("127.0.0.1:" + std::to_string(store_->port())));
        context_->setUseSLD(true);
        context_->setRetryCount(1);
        BackendConf conf;
        conf.renameLockFactory = makeClientRenameLockFactory(nullptr);
        router_.setQorBackend(std::make_shared<QorBackend>(conf));
    }
    // The store server is reset before its root directory is removed.
    void TearDown() override {
        store_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The body is only pointed to by the request, not copied; the ASSERT inside this void helper
    // leaves only the helper on failure.
    void put(const std::string& key, const std::string& body) {
        auto r = std::make_shared<BePutRequest>();
        r->path = S("qor://bkt/" + key);
        r->context = context_;
        r->buffer = body.data();
        r->size = static_cast<int64_t>(body.size());
        r->result = &putResult_;
        ASSERT_EQ(router_.put(r)->code, 0);
    }
    // Any non-zero status code counts as absent, not only a missing key.
    bool exists(const std::string& key) {
        InodeInfo info;
        auto r = std::make_shared<BeGetStatusRequest>();
        r->path = S("qor://bkt/" + key);
        r->context = context_;
        r->info = &info;
        return router_.getStatus(r)->code == 0;
    }
    HandleCtxPtr rename(const std::string& from, const std::string& to,
                        QorRenameOpContextPtr renameContext) {
        auto r = std::make_shared<BeRenameRequest>();
        r->path = S("qor://bkt/" + from);
        r->dstPath = S("qor://bkt/" + to);
        r->context = context_;
        r->renameContext = std::move(renameContext);
        return router_.rename(r);
    }
    // Table-type rename context: the table service options, its keys and the lock table
    // rename_locks.
    QorRenameOpContextPtr lodoRename() {
        return std::make_shared<QorRenameOpContext>(true, AtomicRenameType::LODO, lodoOptions_,
                                                    tableKeys(), S("rename_locks"), 100000);
    }
    // A second client on the same lock table, so tests can read and write lock rows directly; a
    // failed init is reported without aborting the test.
    std::shared_ptr<cv::AtomicRenameLodoClient> lockTable() {
        auto client = std::make_shared<cv::AtomicRenameLodoClient>(
            lodoOptions_, S("rename_locks"), makeLodoCredentialSource(tableKeys()),
            cv::LodoRuntime{});
        EXPECT_TRUE(client->init());
        return client;
    }

    std::string dir_;
    std::unique_ptr<kestrun::testing::QorStoreServer> store_;
    kestrun::testing::LodoServiceServer table_;
    std::shared_ptr<cv::LodoOptions> lodoOptions_;
    QorOpContextPtr context_;
    FsBackend router_;
    QorPutResult putResult_;
};

TEST_F(ClientRenameLockTest, ObjectStoreTypeRenamesAndRefusesToOverwrite) {
    put("a/src", "payload");
    auto qorType = std::make_shared<QorRenameOpContext>(true, AtomicRenameType::QOR);
    ASSERT_EQ(rename("a/src", "a/dst", qorType)->code, 0);
    EXPECT_FALSE(exists("a/src"));
    EXPECT_TRUE(exists("a/dst"));

    // The object store's own atomic rename does not overwrite an existing destination.
    put("a/other", "x");
    // The destination now exists, so the rename fails and the source is left in place.
    EXPECT_NE(rename("a/other", "a/dst", qorType)->code, 0);
    EXPECT_TRUE(exists("a/other"));
}

TEST_F(ClientRenameLockTest, TableTypeTakesAndReleasesTheRow) {
    put("b/src", "payload");
    ASSERT_EQ(rename("b/src", "b/dst", lodoRename())->code, 0);
    EXPECT_TRUE(exists("b/dst"));
    EXPECT_FALSE(exists("b/src"));
    // The lock row was written under the destination and deleted on release.
    StringPtr row;
    // The lock row is keyed by the full destination path.
    lockTable()->get(S("qor://bkt/b/dst"), row);
    // A missing row and an empty row both count as released.
    EXPECT_TRUE(!row || row->empty());
}

TEST_F(ClientRenameLockTest, TableTypeHeldByAnotherLeavesTheSourceWhole) {
    put("c/src", "payload");
    auto table = lockTable();
    // The other holder's row holds the current time in milliseconds and is written before the
    // rename starts.
    const std::string held = std::to_string(KestrunTime::currentTimeMillis());
    ASSERT_EQ(table->put(S("qor://bkt/c/dst"), S(held)), 0);

    auto result = rename("c/src", "c/dst", lodoRename());
    EXPECT_NE(result->code, 0);
    EXPECT_TRUE(exists("c/src"));
    EXPECT_FALSE(exists("c/dst"));
    // The other holder's row is left as it was.
    StringPtr row;
    table->get(S("qor://bkt/c/dst"), row);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, held);
}

TEST(LodoCredentialAdapterTest, TokenKeysAreFixedAndCurrent) {
    // A null credential info gives no source at all.
    EXPECT_EQ(makeLodoCredentialSource(nullptr), nullptr);
    auto source = makeLodoCredentialSource(tableKeys());
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->fixedKeys());
    // initAuth runs before current is read.
    source->initAuth();
    const auto keys = source->current();
    EXPECT_EQ(keys.accessKeyId, "AKID-t");
    EXPECT_EQ(keys.accessKeySecret, "t-secret");
    EXPECT_EQ(keys.securityToken, "t-token");

    // Credential info built from an endpoint and a format, not from keys, yields a source whose
    // keys are not fixed.
    auto provider = std::make_shared<DezevCredentialInfo>(S("http://127.0.0.1:1/"), S("JSON"));
    EXPECT_FALSE(makeLodoCredentialSource(provider)->fixedKeys());
}

}  // namespace
