#pragma once

// What the S3 backend's flow needs from the S3 SDK: the call of each operation and the hooks where
// S3 differs from the Qor store (options from the backend's defaults, a read at the object's end
// answered 416, parts and upload lists in the S3 SDK's own records, no restore states).
// Included by the backend's sources only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend_url_parser.h"
#include "backend/s3_backend.h"
#include "backend/s3_request_options_builder.h"
#include "common/inode_info.h"
#include "common/str_util.h"
#include "qor/qor_records.h"
#include "rpc/iobuf.h"
#include "s3/call/base/s3_multipart_calls.h"
#include "s3/call/base/s3_object_calls.h"
#include "s3/call/compose/s3_list_path_call.h"
#include "s3/call/compose/s3_path_change_calls.h"
#include "s3/call/internal/s3_dir_change_calls.h"
#include "s3/call/internal/s3_file_status_call.h"
#include "s3/common/s3_utils.h"

struct S3Sdk {
    using Backend = S3Backend;
    using Status = S3Status;
    using Parser = S3UrlParser;
    static constexpr const char* kName = "s3";

    using StatusCall = S3GetFileStatusInternalCall;
    using MetaCall = S3HeadObjectCall;
    using ListCall = S3ListPathCall;
    using MkdirCall = S3CreateDirInternalCall;
    using DeleteCall = S3DeletePathCall;
    using CopyCall = S3CopyObjectCall;
    using HeadCall = S3HeadObjectCall;
    using GetCall = S3GetObjectCall;
    using PutCall = S3PutObjectCall;
    using InitUploadCall = S3CreateMultipartUploadCall;
    using UploadPartCall = S3UploadPartCall;
    using CopyPartCall = S3UploadPartCopyCall;
    using CompleteUploadCall = S3CompleteMultipartUploadCall;
    using AbortUploadCall = S3AbortMultipartUploadCall;
    using ListUploadsCall = S3ListAllMultipartUploadsCall;

    // The bucket itself is named by the parser's (empty) key.
    static StringPtr bucketRootName(const Parser& parser) {
        return std::make_shared<std::string>(*parser.objectKey);
    }

    // The endpoint is part of the options already.
    template <class Request, class Options>
    static void setEndpoint(Request&, const Options&) {}

    static auto storagePolicy(const StringPtr& name) { return S3Utils::getStoragePolicy(name); }

    template <class Reply>
    static void takeRestoreStatus(InodeInfo&, const Reply&) {}

    static bool metaNotFound(const std::string& message) {
        return StrUtil::containsNoCase(message, "404 not found");
    }

    template <class Reply>
    static void takeMetaVersion(InodeInfo&, const Reply&) {}

    static void setReadRange(S3GetObjectRequest& request, int64_t offset, int64_t length) {
        setS3ReadRange(request, offset, offset + length - 1);
    }

    // A read starting at the object's end is answered 416; the reply tells where the end is.
    static bool readAtEnd(const S3Status& status, const S3GetObjectCall& call, int64_t offset) {
        return s3ReadAtEnd(status, *call.response, offset);
    }

    template <class Request>
    static void setBody(Request& request, rpc::IOBuf&, const char* data, int64_t size) {
        request.setBody(data, static_cast<size_t>(size));
    }

    template <class Request>
    static void preparePart(Request&) {}

    template <class Request>
    static void setCopyPartNumber(Request& request, int32_t number) {
        request.setPartNum(number);
    }

    template <class Reply>
    static void takePutResult(QorPutResult& result, const Reply& reply) {
        result.setEtag(reply.getEtag());
    }

    static std::shared_ptr<S3PartInfoList> uploadParts(
        const std::shared_ptr<QorPartInfoList>& parts) {
        auto out = std::make_shared<S3PartInfoList>();
        if (!parts) return out;
        for (const auto& part : *parts) {
            auto s3Part = std::make_shared<S3PartInfo>();
            s3Part->setPartNum(part->getPartNum());
            s3Part->setPartEtag(part->getPartEtag());
            s3Part->setPartSize(part->getPartSize());
            out->push_back(std::move(s3Part));
        }
        return out;
    }

    template <class Reply>
    static void takeUploads(std::vector<QorListUploadInfo>& out, const Reply& reply) {
        out.clear();
        for (const auto& upload : reply.getUploadList()) {
            QorListUploadInfo info;
            info.setKey(upload.getKey());
            info.setUploadId(upload.getUploadId());
            out.push_back(std::move(info));
        }
    }

    template <class Reply>
    static void afterUploadStart(const Backend&, const QorOpContextPtr&, const Parser&,
                                 const StringPtr&, int64_t, const Reply&) {}
};
