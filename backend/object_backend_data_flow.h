/*
 * DataFlow<Sdk> bundles the data operations as static functions over a backend and a request
 * record: ranged read, put, the multipart steps and the listing of open uploads. Each one parses
 * the request's URL, builds one SDK call from the backend's request options for the request's
 * context, runs it and writes the request's out holders after success; read also writes them for a
 * read at the end. A multipart upload is driven by the caller: initUpload hands out the upload id
 * that uploadPart, copyPart, completeUpload and abortUpload then carry, and the part etags return
 * to completeUpload through request.parts. No state is kept between calls.
 */
#pragma once

// The data path that the object-store and S3 backends share: ranged reads, puts and multipart
// uploads, written once over an SDK traits type (see object_backend_flow.h for the frame and the
// traits). Bodies belong to the caller and are handed to the SDK for the one synchronous call.
// Included by the backend sources only.

#include <cstdint>
#include <memory>
#include <string>

#include "backend/object_backend_flow.h"

namespace object_backend {

// Never instantiated: every member is static, so one instantiation per traits type holds no state
// and concurrent calls share nothing here.
template <class Sdk>
struct DataFlow {
    using Backend = typename Sdk::Backend;
    using Status = typename Sdk::Status;
    using StatusPtr = std::shared_ptr<Status>;
    using Parser = typename Sdk::Parser;

    // A length of 0 or less reads to the end of the object.
    static StatusPtr read(const Backend& backend, const BeReadRequest& request) {
        // Logs print displayUrl's form of the path, not the raw URL, so every log line of these
        // operations goes through it.
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "Read " << Sdk::kName << " path " << shown << " range " << request.offset
                  << "~" << request.length;
        // Started before parsing, so the time in the success line covers parsing, call setup and
        // the call itself.
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        // Each operation builds its own call, so a call object is never reused across requests.
        typename Sdk::GetCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        aimAt(req, parser);
        Sdk::setReadRange(req, request.offset, request.length);
        auto status = call.execute();
        // Checked before the status code and given the status, so the traits can turn a failed
        // call at the end of the object into a success; for example, an offset equal to the
        // object's size returns an empty buffer instead of an error.
        if (Sdk::readAtEnd(*status, call, request.offset)) {
            // A read at the end (an empty object included) gives no bytes, as a file does.
            *request.data = std::make_shared<rpc::IOBuf>();
            // A new Status is returned rather than the call's, whose code may be non-zero on this
            // path.
            return std::make_shared<Status>();
        }
        if (status->code != 0) return status;
        *request.data = sdkResponse(call).getObjectData();
        KVLOG(99) << "Successfully read " << Sdk::kName << " path " << shown << " range "
                  << request.offset << "~" << request.length << " time " << watch.elapsed2();
        return status;
    }

    static StatusPtr put(const Backend& backend, const BePutRequest& request) {
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "Write " << Sdk::kName << " path " << shown << " len " << request.size;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        typename Sdk::PutCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        aimAt(req, parser);
        // The body is declared before the call runs and outlives execute; it is released when the
        // function returns.
        rpc::IOBuf body;
        Sdk::setBody(req, body, request.buffer, request.size);
        // Put skips empty fields with isEmpty, while initUpload's usableField also skips a value
        // that starts with a NUL character.
        if (!StrUtil::isEmpty(request.storageClass)) req.setStorageClass(request.storageClass);
        if (!StrUtil::isEmpty(request.checksum)) req.setChecksum(request.checksum);
        auto status = call.execute();
        if (status->code != 0) return status;
        // A null result pointer skips taking the reply's put result; the call has already
        // succeeded either way.
        if (request.result) Sdk::takePutResult(*request.result, sdkResponse(call));
        KVLOG(99) << "Successfully write " << Sdk::kName << " path " << shown << " len "
                  << request.size << " time " << watch.elapsed2();
        return status;
    }

    static StatusPtr initUpload(const Backend& backend, const BeInitUploadRequest& request) {
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "Init upload " << Sdk::kName << " path " << shown;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        typename Sdk::InitUploadCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        aimAt(req, parser);
        if (usableField(request.storageClass)) req.setStorageClass(request.storageClass);
        if (usableField(request.checksum)) req.setCheckSum(request.checksum);
        // Taken just before the call and handed to afterUploadStart with the reply, so the hook
        // sees when the upload began.
        const int64_t startMs = KestrunTime::currentTimeMillis();
        auto status = call.execute();
        if (status->code != 0) return status;
        *request.uploadId = sdkResponse(call).getUploadId();
        Sdk::afterUploadStart(backend, request.context, parser, *request.uploadId, startMs,
                              sdkResponse(call));
        KVLOG(99) << "Successfully init upload " << Sdk::kName << " path " << shown << " upload id "
                  << uploadIdText(*request.uploadId) << " time " << watch.elapsed2();
        return status;
    }

    static StatusPtr uploadPart(const Backend& backend, const BeUploadPartRequest& request) {
        const std::string shown = displayUrl(request.path);
        const std::string uploadId = uploadIdText(request.uploadId);
        KVLOG(99) << "Upload part  " << request.partNumber << " of " << shown << ", upload id "
                  << uploadId;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        typename Sdk::UploadPartCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        // Sets bucket, key and upload id; a part sent with an upload id from another object fails
        // in the call, not here.
        aimAtUpload(req, parser, request.uploadId);
        req.setPartNum(request.partNumber);
        rpc::IOBuf body;
        Sdk::setBody(req, body, request.buffer, request.size);
        // Runs after setBody and before execute, so the hook sees the request with its body in
        // place.
        Sdk::preparePart(req);
        auto status = call.execute();
        if (status->code != 0) return status;
        *request.etag = sdkResponse(call).getEtag();
        KVLOG(99) << "Successfully upload part  " << request.partNumber << " of " << shown
                  << ", upload id " << uploadId << " time " << watch.elapsed2();
        return status;
    }

    // Copies bytes rangeStart to rangeEnd (inclusive) of the source into one part of the
    // destination's upload; the source's bucket may differ from the destination's.
    static StatusPtr copyPart(const Backend& backend, const BeCopyPartRequest& request) {
        const std::string src = displayUrl(request.path);
        const std::string dst = displayUrl(request.dstPath);
        KVLOG(99) << "Copy part " << request.partNumber << " range [" << request.rangeStart << "~"
                  << request.rangeEnd << ") from " << src << " to " << dst;
        KestrunTime watch;
        // Both URLs are parsed before any call is built, so a bad destination returns its parser
        // status without a request being sent.
        Parser source(*request.path);
        if (!source.ok()) return source.status;
        Parser target(*request.dstPath);
        if (!target.ok()) return target.status;
        typename Sdk::CopyPartCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        req.setSrcBucket(source.bucket);
        req.setSrcObject(source.objectKey);
        req.setBucket(target.bucket);
        req.setObject(target.objectKey);
        req.setUploadId(request.uploadId);
        // The part number goes through a traits hook here, whereas uploadPart sets it directly
        // with setPartNum.
        Sdk::setCopyPartNumber(req, request.partNumber);
        req.setRange(request.rangeStart, request.rangeEnd);
        auto status = call.execute();
        if (status->code != 0) return status;
        *request.etag = sdkResponse(call).getEtag();
        KVLOG(99) << "Successfully copy part " << request.partNumber << " range [ "
                  << request.rangeStart << "~" << request.rangeEnd << " ) from " << src << " to "
                  << dst << " time " << watch.elapsed2();
        return status;
    }

    static StatusPtr completeUpload(const Backend& backend,
                                    const BeCompleteUploadRequest& request) {
        const std::string shown = displayUrl(request.path);
        const std::string uploadId = uploadIdText(request.uploadId);
        KVLOG(99) << "Complete upload " << shown << " upload id " << uploadId;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        typename Sdk::CompleteUploadCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        aimAtUpload(req, parser, request.uploadId);
        // uploadParts turns the caller's parts list, built from the etags of uploadPart and
        // copyPart, into the SDK's form.
        req.setParts(Sdk::uploadParts(request.parts));
        auto status = call.execute();
        if (status->code != 0) return status;
        // As with put, a null result pointer skips taking the reply's result.
        if (request.result) Sdk::takePutResult(*request.result, sdkResponse(call));
        KVLOG(99) << "Successfully complete upload " << shown << " upload id " << uploadId
                  << " time " << watch.elapsed2();
        return status;
    }

    // Only the upload is aimed at; parts already sent are not listed or checked here.
    static StatusPtr abortUpload(const Backend& backend, const BeAbortUploadRequest& request) {
        const std::string shown = displayUrl(request.path);
        const std::string uploadId = uploadIdText(request.uploadId);
        KVLOG(99) << "Abort upload " << shown << " upload id " << uploadId;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        typename Sdk::AbortUploadCall call(backend.getRequestOptions(request.context));
        auto& req = sdkRequest(call);
        aimAtUpload(req, parser, request.uploadId);
        auto status = call.execute();
        if (status->code != 0) return status;
        KVLOG(99) << "Successfully abort upload " << shown << " upload id " << uploadId << " time "
                  << watch.elapsed2();
        return status;
    }

    // The open uploads under the path's key prefix; the caller's list is replaced on success.
    static StatusPtr listMultipartUpload(const Backend& backend,
                                         const BeListMultipartUploadRequest& request) {
        const std::string shown = displayUrl(request.path);
        KVLOG(99) << "List multi upload parts under path " << shown;
        KestrunTime watch;
        Parser parser(*request.path);
        if (!parser.ok()) return parser.status;
        // Kept in a local because the options serve both the call and setEndpoint, as in
        // getStatus.
        auto options = backend.getRequestOptions(request.context);
        typename Sdk::ListUploadsCall call(options);
        auto& req = sdkRequest(call);
        Sdk::setEndpoint(req, options);
        req.setBucket(parser.bucket);
        // The object key is used as a key prefix, so uploads of every key starting with it are
        // listed; for example, key "a/b" also lists an upload of "a/bc".
        req.setPrefix(parser.objectKey);
        auto status = call.execute();
        if (status->code != 0) return status;
        // Reached only when the call succeeded, so a failure leaves the caller's list as it was.
        Sdk::takeUploads(*request.uploads, sdkResponse(call));
        KVLOG(99) << "Successfully list multi upload parts under path " << shown << " time "
                  << watch.elapsed2();
        return status;
    }
};

}  // namespace object_backend
