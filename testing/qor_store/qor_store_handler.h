// Turns one parsed request into one reply: addressing, signature check, test controls and the
// object-store operations.
#pragma once

#include <string>

#include "testing/qor_store/credential_store.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_request.h"
#include "testing/qor_store/qor_store_server.h"

namespace kestrun::testing {

// An ETag as the store sends it, in double quotes.
inline std::string Quoted(const std::string& etag) { return "\"" + etag + "\""; }

class QorStoreHandler {
  public:
    QorStoreHandler(const QorStoreServerOptions& options, ObjectStore& store,
                    CredentialStore& credentials, QorStoreControls& controls);

    // Fills bucket and key of the request from its Host header and path, then answers it.
    StoreReply Handle(StoreRequest& req, StoreRequestBody& body);
    // The reply to a request that could not be parsed at all.
    StoreReply BadRequest(const std::string& code, const std::string& message);

  private:
    StoreReply Dispatch(StoreRequest& req, StoreRequestBody& body, JournalEntry& entry);
    StoreError Address(StoreRequest& req);
    StoreError Authenticate(const StoreRequest& req, std::string* string_to_sign);

    StoreReply Error(const StoreError& err, const StoreRequest* req,
                     const std::string& extra_xml = std::string());
    StoreReply Xml(int status, const std::string& xml);
    StoreError ReadXmlBody(const StoreRequest& req, StoreRequestBody& body, bool need_md5,
                           std::string* out);

    // Object operations.
    StoreReply GetObject(const StoreRequest& req, bool head);
    StoreReply PutObject(const StoreRequest& req, StoreRequestBody& body);
    StoreReply CopyObject(const StoreRequest& req);
    StoreReply DeleteObject(const StoreRequest& req);
    StoreReply RestoreObject(const StoreRequest& req);
    StoreReply SymlinkObject(const StoreRequest& req);
    void AddObjectHeaders(const ObjectMeta& meta, StoreReply* reply);

    // Bucket operations.
    StoreReply ListBuckets();
    StoreReply ListObjects(const StoreRequest& req, bool versions);
    StoreReply DeleteMultiple(const StoreRequest& req, StoreRequestBody& body, JournalEntry& entry);
    StoreReply BatchCopy(const StoreRequest& req, StoreRequestBody& body, JournalEntry& entry);

    // Multipart operations.
    StoreReply InitiateUpload(const StoreRequest& req);
    StoreReply UploadPart(const StoreRequest& req, StoreRequestBody& body);
    StoreReply CopyPart(const StoreRequest& req);
    StoreReply CompleteUpload(const StoreRequest& req, StoreRequestBody& body, JournalEntry& entry);
    StoreReply AbortUpload(const StoreRequest& req);
    StoreReply ListUploads(const StoreRequest& req);

    StoreError ParseCopySource(const StoreRequest& req, std::string* bucket, std::string* key);
    WriteAttributes AttributesOf(const StoreRequest& req);
    // Streams the request body into `writer` and checks it against Content-MD5 when one is sent.
    StoreError StreamBody(const StoreRequest& req, StoreRequestBody& body, ObjectWriter& writer);

    const QorStoreServerOptions& options_;
    ObjectStore& store_;
    CredentialStore& credentials_;
    QorStoreControls& controls_;
};

}  // namespace kestrun::testing
