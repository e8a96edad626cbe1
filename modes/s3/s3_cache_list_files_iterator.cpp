// The S3 listing walk: the object-store walk over the S3 listing calls.

#include "modes/s3/s3_cache_list_files_iterator.h"

#include <stdexcept>
#include <utility>

#include "client/client_call_base.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "modes/qor/cache_list_files_iterator.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/s3/call/s3_ns_calls.h"
#include "modes/s3/lib_s3_main.h"

namespace pt = kestrun::protocol::type;
namespace mq = kestrun::modes::qor;

namespace {

// Runs `call`, waits for it and takes the FileletStatusList it handed to its request.
int takeListing(const std::shared_ptr<ClientCallBase>& call,
                CacheListFilesIterator::EntryList& entries) {
    // runAndWait returns the finished call, and a nonzero error code on its request is returned
    // unchanged. Bytes that do not decode as a FileletStatusList give kBadRequestCode. A list
    // without files leaves `entries` as it was and still gives 0.
    auto done = mq::clCacheCallCommon::runAndWait(call);
    const auto& request = done->getClientRequest();
    if (request->_errorCode != 0) return request->_errorCode;
    auto list = pt::FileletStatusListProto::fromData(request->_data);
    if (!list) return mq::kBadRequestCode;
    if (const auto& files = list->getFiles()) entries.assign(files->begin(), files->end());
    return 0;
}

// The listing calls read both the encoded message and the header object from the request, so both
// are set.
std::shared_ptr<SimpleRequest> requestOf(const std::shared_ptr<pt::RequestHeaderProto>& header,
                                         const StringPtr& encoded) {
    auto request = std::make_shared<SimpleRequest>();
    request->_request = encoded;
    request->_requestHeader = header;
    return request;
}

}  // namespace

class S3CacheListFilesIterator::Impl {
  public:
    // Both listing steps capture a copy of the S3 root and ignore the LibQorMain the walk passes
    // them. The root therefore lives as long as the steps.
    Impl(std::shared_ptr<LibS3Main> s3Root, StringPtr path, RequestHeaderPtr header, bool fromNss)
        : root(std::move(s3Root)) {
        auto self = root;
        CacheListFilesIterator::Listing listing;
        listing.objectStoreFailure = "clS3ListObjectCall failed";
        listing.objectStore = [self](const std::shared_ptr<LibQorMain>&, const RequestHeaderPtr& h,
                                     const StringPtr& dir,
                                     CacheListFilesIterator::EntryList& entries) {
            // Each directory is asked for non-recursively and without a summary, so only its
            // direct entries come back. The header travels twice: encoded inside the message and
            // as the request's header object.
            auto message = std::make_shared<pt::CltListRequestProto>();
            message->setRequestHeaderData(h->encode());
            message->setPath(dir);
            message->setRecursive(false);
            message->setSummary(false);
            // The call's constructor may throw invalid_argument. That is turned into -1 here
            // instead of leaving the walk.
            try {
                auto call = std::make_shared<kestrun::modes::s3::clS3ListObjectCall>(
                    self, requestOf(h, message->encode()));
                return takeListing(call, entries);
            } catch (const std::invalid_argument&) {
                return -1;  // a root that has not run
            }
        };
        listing.namespaceService = [self](const std::shared_ptr<LibQorMain>&,
                                          const RequestHeaderPtr& h, const StringPtr& dir,
                                          CacheListFilesIterator::EntryList& entries) {
            // Also non-recursive, with attribute flag 5 set as given, so each namespace-service
            // reply covers one directory.
            auto message = std::make_shared<pt::NssFileletListRequestProto>();
            message->setRequestHeaderData(h->encode());
            message->setPath(dir);
            message->setRecursive(false);
            message->setAttrFlag5(true);
            // This call is built on the client runtime rather than the S3 root, so a root with no
            // runtime returns -1 before anything is sent.
            auto main = self->getLibclientMain();
            if (!main) return -1;
            auto call = std::make_shared<kestrun::modes::s3::clS3ListFileletCall>(
                main, requestOf(h, message->encode()));
            // The method id is set on the call explicitly, as kNssCacheListFilelet, before it
            // runs.
            call->setMethodId(mq::kNssCacheListFilelet);
            return takeListing(call, entries);
        };
        // The walk is made last, once both steps exist. It holds the root, path, header, fromNss
        // flag and both listing steps.
        walk = std::make_unique<CacheListFilesIterator>(root, std::move(path), std::move(header),
                                                        fromNss, std::move(listing));
    }

    std::shared_ptr<LibS3Main> root;
    std::unique_ptr<CacheListFilesIterator> walk;
};

S3CacheListFilesIterator::S3CacheListFilesIterator(std::shared_ptr<LibS3Main> root, StringPtr path,
                                                   RequestHeaderPtr requestHeader, bool fromNss) {
    // Rejecting a null root, path or header here means impl and its walk always exist. That lets
    // hasNext and nextBatch dereference them without checks.
    if (!root || !path || !requestHeader) {
        throw std::invalid_argument("S3CacheListFilesIterator needs a root, a path and a header");
    }
    impl =
        std::make_shared<Impl>(std::move(root), std::move(path), std::move(requestHeader), fromNss);
}

// Both methods forward to the one walk. Copies of this iterator share impl, so any of them
// advances the same walk.
bool S3CacheListFilesIterator::hasNext() const { return impl->walk->hasNext(); }

int32_t S3CacheListFilesIterator::nextBatch(int32_t batchSize, EntryListPtr& batch) {
    return impl->walk->nextBatch(batchSize, batch);
}
