#pragma once

// What the object-store backend's flow needs from the Qor SDK: the call of each operation and the
// hooks where the Qor store differs from S3 (composed calls name the endpoint, bodies are lent to
// the request without a copy, replies carry restore states and version ids, a retried upload start
// cleans up after itself). Included by the backend's sources only.

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend_url_parser.h"
#include "backend/qor_backend.h"
#include "common/inode_info.h"
#include "common/str_util.h"
#include "qor/call/compose/qor_delete_path_call.h"
#include "qor/call/compose/qor_path_calls.h"
#include "qor/call/qor_multipart_calls.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_records.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"
#include "qor/qor_utils.h"
#include "rpc/iobuf.h"

struct QorSdk {
    using Backend = QorBackend;
    using Status = QorStatus;
    using Parser = QorUrlParser;
    static constexpr const char* kName = "qor";

    using StatusCall = QorGetFileStatusCall;
    using MetaCall = GetObjectMetaCall;
    using ListCall = QorListPathCall;
    using MkdirCall = QorCreateDirCall;
    using DeleteCall = QorDeletePathCall;
    using CopyCall = CopyObjectCall;
    using HeadCall = HeadObjectCall;
    using GetCall = GetObjectCall;
    using PutCall = PutObjectCall;
    using InitUploadCall = InitiateMultipartUploadCall;
    using UploadPartCall = ::UploadPartCall;
    using CopyPartCall = UploadPartCopyCall;
    using CompleteUploadCall = CompleteMultipartUploadCall;
    using AbortUploadCall = AbortMultipartUploadCall;
    using ListUploadsCall = QorListAllMultipartUploadsCall;

    // The bucket itself is named by the empty path.
    static StringPtr bucketRootName(const Parser&) { return std::make_shared<std::string>(); }

    // Composed calls resolve the store's endpoint themselves and are told it.
    template <class Request>
    static void setEndpoint(Request& request, const std::shared_ptr<QorRequestOptions>& options) {
        request.setEndpoint(options->getEndpoint());
    }

    static auto storagePolicy(const StringPtr& name) { return QorUtils::getStoragePolicy(name); }

    template <class Reply>
    static void takeRestoreStatus(InodeInfo& info, const Reply& reply) {
        info.restoreStatus = QorUtils::getRestoreStatus(reply.getRestoreStatus());
    }

    // Any failure naming 404 is a missing object.
    static bool metaNotFound(const std::string& message) {
        return message.find("404") != std::string::npos;
    }

    template <class Reply>
    static void takeMetaVersion(InodeInfo& info, const Reply& reply) {
        if (!StrUtil::isEmpty(reply.getVersionId())) info.versionId = reply.getVersionId();
    }

    // A length of 0 or less asks for the open range to the end of the object.
    template <class Request>
    static void setReadRange(Request& request, int64_t offset, int64_t length) {
        request.setRange(offset, length > 0 ? offset + length - 1 : -1);
    }

    template <class Call>
    static bool readAtEnd(const Status&, const Call&, int64_t) {
        return false;
    }

    // Hands the caller's bytes to the request without copying them: `holder` refers to them for
    // the synchronous call, which returns before the caller's buffer may go. Empty, negative and
    // over-2-GiB sizes go through setBody, which sends nothing or refuses them as before.
    static void setBody(QorAbstractHttpRequest& request, rpc::IOBuf& holder, const char* data,
                        int64_t size) {
        if (data == nullptr || size <= 0 || size > INT32_MAX) {
            request.setBody(data, static_cast<uint64_t>(size));
            return;
        }
        holder.append_user_data(const_cast<char*>(data), static_cast<size_t>(size), nullptr);
        request.setPortal(&holder);
    }

    template <class Request>
    static void preparePart(Request& request) {
        request.setEncodingType(std::make_shared<std::string>("url"));
    }

    template <class Request>
    static void setCopyPartNumber(Request& request, int32_t number) {
        request.setPartNumber(number);
    }

    template <class Reply>
    static void takePutResult(QorPutResult& result, const Reply& reply) {
        result.setVersionId(reply.getVersionId());
        result.setEtag(reply.getEtag());
    }

    static std::shared_ptr<QorPartInfoList> uploadParts(
        const std::shared_ptr<QorPartInfoList>& parts) {
        return parts ? parts : std::make_shared<QorPartInfoList>();
    }

    static void takeUploads(std::vector<QorListUploadInfo>& out,
                            const QorListAllMultipartUploadsResponse& reply) {
        out = reply.getUploadList();
    }

    // An upload start that needed more than one attempt may have left uploads of its own behind
    // in the store; they are aborted (qor_backend_data.cpp).
    static void afterUploadStart(const Backend& backend, const QorOpContextPtr& context,
                                 const Parser& parser, const StringPtr& uploadId, int64_t startMs,
                                 const QorInitiateMultipartUploadResponse& reply);
};
