#pragma once

// The flow that the object-store and S3 backends share, written once over an SDK traits type.
// Each operation logs its begin line, parses the request's URL with the SDK's parser, builds the
// SDK call made for it alone with fresh request options, runs it once and writes the request's
// out holders only on success; the success line carries the time taken. A parser failure or a
// failed call is returned unchanged unless the traits map it (a missing object, a refused
// overwrite).
//
// A traits type `Sdk` names the backend, the status and parser types, the call type of each
// operation and the few hooks where the two SDKs truly differ (which endpoint a composed call
// takes, how a body is handed over, what a reply carries beyond the common fields). Included by
// the backend sources only: it reaches the SDK types through the traits, so the public backend
// headers stay free of them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/backend_url_parser.h"
#include "backend/object_backend_common.h"
#include "common/error_msg.h"
#include "common/generated/message_enums.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"
#include "rpc/iobuf.h"

namespace object_backend {

// The request record of an SDK call, whichever way the call hands it out (a getter, a public
// member, or setters on the call itself).
template <class Call>
auto& sdkRequest(Call& call) {
    if constexpr (requires { call.getRequest(); }) {
        return *call.getRequest();
    } else if constexpr (requires { call.request; }) {
        return *call.request;
    } else {
        return call;
    }
}

// The reply record of an SDK call, after execute().
template <class Call>
auto& sdkResponse(Call& call) {
    if constexpr (requires { call.getResponse(); }) {
        return *call.getResponse();
    } else {
        return *call.response;
    }
}

// Present, not empty and not starting with a NUL character.
inline bool usableField(const StringPtr& s) { return !StrUtil::isEmpty(s) && (*s)[0] != '\0'; }

inline std::string uploadIdText(const StringPtr& id) { return id ? *id : ""; }

// Points an object request at the parsed bucket and key.
template <class Request, class Parser>
void aimAt(Request& request, const Parser& parser) {
    request.setBucket(parser.bucket);
    request.setObject(parser.objectKey);
}

// The same for a request on one upload of the object.
template <class Request, class Parser>
void aimAtUpload(Request& request, const Parser& parser, const StringPtr& uploadId) {
    aimAt(request, parser);
    request.setUploadId(uploadId);
}

// Points a path request (status, listing, directory change) at the parsed bucket and key.
template <class Request, class Parser>
void aimAtPath(Request& request, const Parser& parser) {
    request.setBucket(parser.bucket);
    request.setPath(parser.objectKey);
}

template <class Sdk>
struct Flow {
    using Backend = typename Sdk::Backend;
    using Status = typename Sdk::Status;
    using StatusPtr = std::shared_ptr<Status>;
    using Parser = typename Sdk::Parser;

    static StatusPtr getStatus(const Backend& backend, const BeGetStatusRequest& request) {
        using kestrun::protocol::type::FileletType;
        using kestrun::protocol::type::FsState;
        using kestrun::protocol::type::StoragePolicy;
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "Get " << Sdk::kName << " status " << shown << ", lsExtended "
                  << request.lsExtended;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        InodeInfo& info = *request.info;
        if (parser.isBucketRoot()) {
            fillBucketRoot(info, Sdk::bucketRootName(parser));
            return std::make_shared<Status>();
        }
        auto options = backend.getRequestOptions(request.context);
        typename Sdk::StatusCall call(options);
        auto& req = sdkRequest(call);
        Sdk::setEndpoint(req, options);
        aimAtPath(req, parser);
        req.setLsExtended(request.lsExtended);
        auto status = call.execute();
        if (status->code != 0) return status;
        const auto& response = sdkResponse(call);
        info.type = static_cast<int32_t>(response.getIsFolder() ? FileletType::Directory
                                                                : FileletType::File);
        info.size = response.getSize();
        info.mtime = response.getModifyTime();
        info.state = static_cast<int32_t>(FsState::Finalized);
        info.etag = response.getEtag();
        info.storagePolicy =
            static_cast<int32_t>(!StrUtil::isEmpty(response.getStorageClass())
                                     ? Sdk::storagePolicy(response.getStorageClass())
                                     : StoragePolicy::WARM);
        Sdk::takeRestoreStatus(info, response);
        info.dcLoaded = true;
        if (!StrUtil::isEmpty(response.getVersionId())) info.versionId = response.getVersionId();
        KVLOG(99) << "Finish get " << Sdk::kName << " status " << shown << " extend "
                  << request.lsExtended << " " << printed(info) << " time " << watch.elapsed2();
        return status;
    }

    // A missing object is 25002 with the path in its message.
    static StatusPtr getMeta(const Backend& backend, const BeGetStatusRequest& request) {
        using kestrun::protocol::type::FileletType;
        using kestrun::protocol::type::FsState;
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "Get " << Sdk::kName << " metadata " << shown;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        InodeInfo& info = *request.info;
        if (parser.isBucketRoot()) {
            fillBucketRoot(info, request.path);
            return std::make_shared<Status>();
        }
        typename Sdk::MetaCall call(backend.getRequestOptions(request.context));
        aimAt(sdkRequest(call), parser);
        auto status = call.execute();
        if (status->code != 0) {
            if (status->message && Sdk::metaNotFound(*status->message)) {
                status->code = ErrorCode::kFileNotFound;
                status->message = std::make_shared<std::string>("File not found: " + shown);
            }
            return status;
        }
        KVLOG(99) << "Find path " << shown << " in bucket " << *parser.bucket;
        const auto& response = sdkResponse(call);
        info.type = static_cast<int32_t>(FileletType::File);
        info.fileName = request.path;
        info.size = response.getSize();
        info.mtime = response.getModifyTime();
        info.state = static_cast<int32_t>(FsState::Finalized);
        info.etag = std::make_shared<std::string>(response.getEtag() ? *response.getEtag() : "");
        if (!StrUtil::isEmpty(response.getStorageClass())) {
            info.storagePolicy =
                static_cast<int32_t>(Sdk::storagePolicy(response.getStorageClass()));
        }
        Sdk::takeMetaVersion(info, response);
        KVLOG(99) << "Successfully get " << Sdk::kName << " metadata " << shown << " "
                  << printed(info) << " time " << watch.elapsed2();
        return status;
    }

    static StatusPtr list(const Backend& backend, const BeListRequest& request) {
        using kestrun::protocol::type::FileletType;
        using kestrun::protocol::type::FsState;
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "List " << Sdk::kName << " path " << shown << " recursive "
                  << request.recursive << " summary " << request.summary;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        typename Sdk::ListCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        aimAtPath(req, parser);
        req.setRecursive(request.recursive);
        req.setSummary(request.summary);
        req.setMaxKeys(request.maxKeys);
        if (request.marker) req.setMarker(request.marker);
        auto status = call.execute();
        if (status->code != 0) return status;
        const auto& objects = *sdkResponse(call).getObjectList();
        // Built in place: a record copied into the list costs a dozen shared-pointer copies, and
        // a growing list copies every record again.
        request.entries->reserve(request.entries->size() + objects.size());
        for (const auto& summary : objects) {
            InodeInfo& entry = request.entries->emplace_back();
            entry.type =
                static_cast<int32_t>(summary->isDir() ? FileletType::Directory : FileletType::File);
            entry.fileName = entryName(request.path, parser.objectKey, summary->getKey());
            entry.size = summary->getSize();
            entry.mtime = summary->getLastModified();
            entry.state = static_cast<int32_t>(FsState::Finalized);
            entry.etag = summary->getEtag();
            entry.storagePolicy =
                static_cast<int32_t>(Sdk::storagePolicy(summary->getStorageClass()));
            Sdk::takeRestoreStatus(entry, *summary);
        }
        KVLOG(99) << "Successfully list " << Sdk::kName << " path " << shown << " recursive "
                  << request.recursive << " summary " << request.summary << " time "
                  << watch.elapsed2();
        return status;
    }

    static StatusPtr listPath(const Backend& backend, const BeListPathRequest& request) {
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "List " << Sdk::kName << " path " << shown << " recursive "
                  << request.recursive << " only paths ";
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        typename Sdk::ListCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        aimAtPath(req, parser);
        req.setRecursive(request.recursive);
        auto status = call.execute();
        if (status->code != 0) {
            KVLOG(1) << "Failed to list path " << shown << " recursive " << request.recursive;
            return status;
        }
        for (const auto& summary : *sdkResponse(call).getObjectList()) {
            request.paths->push_back(entryName(request.path, parser.objectKey, summary->getKey()));
        }
        KVLOG(99) << "Successfully list " << Sdk::kName << " path with only paths for " << shown
                  << " recursive " << request.recursive << ", time " << watch.elapsed2();
        return status;
    }

    static StatusPtr mkdir(const Backend& backend, const BeMkdirRequest& request) {
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "Create " << Sdk::kName << " directory " << shown;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        auto options = backend.getRequestOptions(request.context);
        typename Sdk::MkdirCall call(options);
        auto& req = sdkRequest(call);
        Sdk::setEndpoint(req, options);
        aimAtPath(req, parser);
        auto status = call.execute();
        if (status->code == 0) {
            KVLOG(99) << "Successfully create " << Sdk::kName << " directory " << shown << " time "
                      << watch.elapsed2();
        }
        return status;
    }

    static StatusPtr remove(const Backend& backend, const BeRemoveRequest& request) {
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "Remove " << Sdk::kName << " path " << shown << " recursive "
                  << request.recursive << " ignoreHidden " << request.ignoreHidden;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        auto options = backend.getRequestOptions(request.context);
        typename Sdk::DeleteCall call(options);
        auto& req = sdkRequest(call);
        Sdk::setEndpoint(req, options);
        aimAtPath(req, parser);
        req.setRecursive(request.recursive);
        req.setIgnoreHidden(request.ignoreHidden);
        req.setDeleteWithVersions(request.deleteWithVersions);
        auto status = call.execute();
        if (status->code != 0) {
            KVLOG(1) << "Failed to delete path " << shown;
            return status;
        }
        KVLOG(99) << "Successfully remove " << Sdk::kName << " path " << shown << " recursive "
                  << request.recursive << " ignoreHidden " << request.ignoreHidden << " time "
                  << watch.elapsed2();
        return status;
    }

    // Copies one object; the source stays. An existing destination (409) is 25000.
    static StatusPtr renameFile(const Backend& backend, const BeRenameRequest& request) {
        const std::string src = displayUrl(request.path);
        const std::string dst = displayUrl(request.dstPath);
        KVLOG(99) << "Rename " << Sdk::kName << " path " << src << " to " << dst;
        KestrunTime watch;
        Parser source(*request.path);
        if (!source.ok()) return source.status;
        Parser target(*request.dstPath);
        if (!target.ok()) return target.status;
        typename Sdk::CopyCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        req.setSrcBucket(source.bucket);
        req.setSrcObject(source.objectKey);
        req.setDstBucket(target.bucket);
        req.setDstObject(target.objectKey);
        auto status = call.execute();
        if (status->code == 409) {
            status->code = ErrorCode::kFileExistsAsFile;
            status->message = std::make_shared<std::string>("File already exists: " + dst);
            return status;
        }
        if (status->code == 0) {
            KVLOG(99) << "Successfully rename file " << src << " to " << dst << " time "
                      << watch.elapsed2();
        }
        return status;
    }

    // The head of the object behind the request's path; `pick` chooses what is handed out (an
    // absent value hands out an empty string).
    template <class Pick>
    static StatusPtr headChecksum(const Backend& backend, const BeChecksumRequest& request,
                                  const char* entry, const char* success, Pick pick) {
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << entry << shown;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        typename Sdk::HeadCall call(backend.getRequestOptions(request.context));
        aimAt(sdkRequest(call), parser);
        auto status = call.execute();
        if (status->code != 0) return status;
        StringPtr checksum = pick(sdkResponse(call));
        *request.checksum = checksum ? checksum : std::make_shared<std::string>();
        KVLOG(99) << "Successfully get file " << shown << success << **request.checksum << " time "
                  << watch.elapsed2();
        return status;
    }
};

}  // namespace object_backend
