#pragma once

// What the object-backend tests share: the local Qor store in a folder of its own with a context
// signed for it, a bucket of its own on moto_server with a context for it, and requests built on
// one URL base and sent through the router.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/fs_backend.h"
#include "backend/s3_backend.h"
#include "qor/qor_records.h"
#include "rpc/iobuf.h"
#include "s3/call/base/s3_call_base.h"
#include "s3/call/s3_client_factory.h"
#include "s3/common/s3_http_client.h"
#include "s3/model/s3_abstract_http_request.h"
#include "s3/model/s3_abstract_http_response.h"
#include "testing/qor_store/qor_store_server.h"

namespace backend_test {

// The local Qor store on port 0 over a new temporary folder, which goes with the object.
class QorStorePeer {
  public:
    ~QorStorePeer() {
        server_.reset();
        if (dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts the store and makes a context for it (one attempt per request); false with `error`
    // set when it cannot.
    bool start(std::string* error) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qor-backend-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            *error = "no temporary folder";
            return false;
        }
        dir_ = tmpl;
        kestrun::testing::QorStoreServerOptions options;
        options.root = dir_ + "/root";
        server_ = std::make_unique<kestrun::testing::QorStoreServer>(options);
        server_->credentials().Put({"AKID", "secret", "", 0});
        if (!server_->Start(error)) return false;
        context_ = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), S("")));
        context_->setEndpoint(S("127.0.0.1:" + std::to_string(server_->port())));
        context_->setUseSLD(true);
        context_->setRetryCount(1);
        return true;
    }

    kestrun::testing::QorStoreServer& server() { return *server_; }
    const QorOpContextPtr& context() const { return context_; }

  private:
    std::string dir_;
    std::unique_ptr<kestrun::testing::QorStoreServer> server_;
    QorOpContextPtr context_;
};

// A context for the moto_server at `address`. A second attempt absorbs moto's occasional 500 on
// concurrent writes.
inline QorOpContextPtr motoContext(const std::string& address) {
    auto context = std::make_shared<QorOpContext>(
        std::make_shared<DezevCredentialInfo>(S("AKIDBACKEND"), S("secret"), S("")));
    context->setEndpoint(S(address));
    context->setUseSLD(true);
    context->setRetryCount(2);
    return context;
}

// Creates `bucket` with a plain S3 PUT; the status of the reply.
inline int makeS3Bucket(const S3Backend& backend, const QorOpContextPtr& context,
                        const std::string& bucket) {
    auto options = backend.getRequestOptions(context);
    auto request = std::make_shared<S3AbstractHttpRequest>();
    s3call::applyOptions(*options, *request);
    request->setBucket(S(bucket));
    request->setMethod(S3_PUT);
    auto reply = std::make_shared<S3AbstractHttpResponse>();
    S3ClientFactory::getInstance()->getHttpClient(options)->sendS3Request(request, reply);
    return reply->getStatus()->code;
}

// A bucket name of the running test: its name up to a parameter, lower case, behind `prefix`.
inline std::string testBucket(const std::string& prefix) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = name.substr(0, name.find('/'));
    for (char& c : name) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    return prefix + name.substr(0, 40);
}

// Requests for keys below one URL base ("qor://bkt/"), sent through a router.
struct RouterRequests {
    FsBackend router;
    QorOpContextPtr context;
    std::string base;
    QorPutResult putResult;

    StringPtr url(const std::string& key) const { return S(base + key); }

    template <class Req>
    std::shared_ptr<Req> req(const std::string& key) const {
        auto r = std::make_shared<Req>();
        r->path = url(key);
        r->context = context;
        return r;
    }

    // Puts `body` under `key`; the reply's ETag and version land in putResult.
    HandleCtxPtr put(const std::string& key, const std::string& body,
                     const std::string& storageClass = "", const std::string& checksum = "") {
        auto r = req<BePutRequest>(key);
        r->buffer = body.data();
        r->size = static_cast<int64_t>(body.size());
        r->result = &putResult;
        if (!storageClass.empty()) r->storageClass = S(storageClass);
        if (!checksum.empty()) r->checksum = S(checksum);
        return router.put(r);
    }

    // The whole object through an input stream, or "<code N>" for a failed read.
    std::string readAll(const std::string& key) {
        BackendFileInputStreamPtr stream;
        EXPECT_EQ(router.open(req<BeOpenRequest>(key), stream)->code, 0);
        IOBufPtr chain;
        auto r = stream->readFully(chain);
        return r->code == 0 ? chain->to_string() : "<code " + std::to_string(r->code) + ">";
    }
};

}  // namespace backend_test
