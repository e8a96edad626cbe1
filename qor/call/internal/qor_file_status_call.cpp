/*
 * Decides whether a path is a file or a directory and fills the response with its metadata.
 * execute probes in turn: first the object itself (a head or meta request), then the directory
 * marker "<key>/", then a listing under that marker key. The first probe that finds something
 * fills the response and ends the call. A failed probe whose status gives storeAnswered() false
 * ends the call with that status; otherwise the next probe runs. When no probe finds anything, the
 * result is kFileNotFound.
 */
#include "qor/call/internal/qor_file_status_call.h"

#include "common/error_msg.h"
#include "common/kestrun_util.h"
#include "qor/call/qor_list_calls.h"

namespace {
constexpr const char* kFileStatusSource = "call/internal/QorGetFileStatusInternalCall";
// A null input becomes a new empty text; anything else becomes a new copy of the text.
StringPtr copyOrEmpty(const StringPtr& s) { return qor::newText(qor::text(s)); }
}  // namespace

QorStatusPtr QorGetFileStatusInternalCall::execute() {
    const StringPtr path = request->getPath();
    const StringPtr bucket = request->getBucket();
    // Null, empty and "/" name the bucket root, which is always a folder; no request is sent.
    if (!path || path->empty() || *path == "/") {
        response->setName(path);
        response->setIsFolder(true);
        return qor::okStatus();
    }
    const StringPtr key = KestrunUtil::pathToQorPath(path);
    QorStatusPtr status;
    // A key already ending in "/" can only be a directory, so the object probe is skipped.
    if (!KestrunUtil::hasTrailingSlash(key)) {
        if (probeFile(bucket, key, status)) return status;
        if (!status->storeAnswered()) return status;
    }
    const StringPtr dirKey = KestrunUtil::maybeAddTrailingSlash(key);
    if (probeMarker(bucket, dirKey, status)) return status;
    if (!status->storeAnswered()) return status;
    return probeListing(bucket, key, dirKey);
}

bool QorGetFileStatusInternalCall::probeFile(const StringPtr& bucket, const StringPtr& key,
                                             QorStatusPtr& status) {
    // The extended variant uses a head request and records storage class and restore status; the
    // plain one uses a meta request and records the version id instead.
    if (request->isLsExtended()) {
        HeadObjectCall head(options_);
        head.getRequest()->setBucket(bucket);
        head.getRequest()->setObject(key);
        status = head.execute();
        // On failure, status keeps the request's error, and false lets execute decide whether to
        // go on.
        if (status->code != 0) return false;
        const auto& r = head.getResponse();
        response->setRequestId(r->getRequestId());
        response->setName(key);
        response->setIsFolder(false);
        response->setEtag(copyOrEmpty(r->getEtag()));
        response->setModifyTime(r->getModifyTime());
        response->setStorageClass(copyOrEmpty(r->getStorageClass()));
        response->setSize(r->getSize());
        response->setRestoreStatus(r->getRestoreStatus());
        return true;
    }
    GetObjectMetaCall meta(options_);
    meta.getRequest()->setBucket(bucket);
    meta.getRequest()->setObject(key);
    status = meta.execute();
    if (status->code != 0) return false;
    const auto& r = meta.getResponse();
    response->setRequestId(r->getRequestId());
    response->setName(key);
    response->setIsFolder(false);
    response->setEtag(copyOrEmpty(r->getEtag()));
    response->setVersionId(copyOrEmpty(r->getVersionId()));
    response->setModifyTime(r->getModifyTime());
    response->setSize(r->getSize());
    return true;
}

bool QorGetFileStatusInternalCall::probeMarker(const StringPtr& bucket, const StringPtr& dirKey,
                                               QorStatusPtr& status) {
    GetObjectMetaCall meta(options_);
    meta.getRequest()->setBucket(bucket);
    meta.getRequest()->setObject(dirKey);
    status = meta.execute();
    if (status->code != 0) return false;
    response->setRequestId(meta.getResponse()->getRequestId());
    // A folder found by its marker carries the marker's modify time; a folder found by listing
    // gets none set here.
    response->setModifyTime(meta.getResponse()->getModifyTime());
    response->setName(dirKey);
    response->setIsFolder(true);
    return true;
}

QorStatusPtr QorGetFileStatusInternalCall::probeListing(const StringPtr& bucket,
                                                        const StringPtr& key,
                                                        const StringPtr& dirKey) {
    const bool versions = request->isVersions();
    // The record names the directory key for a version listing, the object key otherwise.
    const StringPtr& shown = versions ? dirKey : key;
    StringPtr marker = qor::newText(), keyMarker = qor::newText(), versionMarker = qor::newText();
    // An empty delimiter lists every key under the prefix, not only the direct children.
    const StringPtr delimiter = qor::newText();
    QorStatusPtr status;
    for (int page = 1;; ++page) {
        bool truncated = false;
        size_t entries = 0;
        StringPtr requestId;
        // The positions are saved before the request, so a page that hands them back unchanged can
        // be detected.
        const std::string previousMarker = qor::text(versions ? keyMarker : marker);
        const std::string previousVersion = qor::text(versionMarker);
        if (versions) {
            ListObjectVersionsCall list(options_);
            auto& r = list.getRequest();
            r->setBucket(bucket);
            r->setPrefix(dirKey);
            r->setDelimiter(delimiter);
            r->setKeyMarker(keyMarker);
            r->setVersionIdMarker(versionMarker);
            status = list.execute();
            if (status->code == 0) {
                entries = list.getResponse()->getSize();
                truncated = list.getResponse()->getIsTruncated();
                keyMarker = list.getResponse()->getNextKeyMarker();
                versionMarker = list.getResponse()->getNextVersionIdMarker();
                requestId = list.getResponse()->getRequestId();
            }
        } else {
            ListObjectsCall list(options_);
            auto& r = list.getRequest();
            r->setBucket(bucket);
            r->setPrefix(dirKey);
            // The first page asks for one key, which is enough to show the prefix holds something;
            // later pages take 100.
            r->setMaxKeys(page == 1 ? 1 : 100);
            r->setDelimter(delimiter);
            r->setMarker(marker);
            status = list.execute();
            if (status->code == 0) {
                entries = list.getResponse()->getSize();
                truncated = list.getResponse()->getIsTruncated();
                marker = list.getResponse()->getNextMarker();
                requestId = list.getResponse()->getRequestId();
            }
        }
        if (status->code != 0) {
            QOR_VLOG(kFileStatusSource, 0)
                << "Failed to list objects with prefix " << qor::show(shown) << " in bucket "
                << qor::show(bucket);
            // A 404 from the listing ends the search as not found; any other error is returned.
            if (status->code != 404) return status;
            break;
        }
        response->setRequestId(requestId);
        if (entries > 0) {
            QOR_VLOG(kFileStatusSource, 98)
                << "Find path " << qor::show(shown) << " in bucket " << qor::show(bucket);
            // The name is the key without its trailing slash, unlike the marker probe, which uses
            // the directory key.
            response->setName(key);
            response->setIsFolder(true);
            return status;
        }
        // A complete listing that found nothing ends the search as not found.
        if (!truncated) break;
        // A truncated empty page without a continuation would list the same page forever.
        if (versions ? qor::text(keyMarker).empty() && qor::text(versionMarker).empty()
                     : qor::text(marker).empty()) {
            break;
        }
        // One that names the position it started from would too.
        if (versions ? qor::text(keyMarker) == previousMarker &&
                           qor::text(versionMarker) == previousVersion
                     : qor::text(marker) == previousMarker) {
            return qor::stalledListing(bucket, dirKey, qor::newText(previousMarker));
        }
        // Next positions may come back null; they become empty text for the next request and for
        // the comparisons above.
        if (!marker) marker = qor::newText();
        if (!keyMarker) keyMarker = qor::newText();
        if (!versionMarker) versionMarker = qor::newText();
    }
    // The last listing's status object, with code 0 or 404, is rewritten into the not-found
    // result.
    status->code = ErrorCode::kFileNotFound;
    status->message =
        qor::newText("File not found: " + qor::text(key) + " in bucket " + qor::text(bucket));
    return status;
}
