/*
 * Runs the compose path calls by handing each request to an internal call and copying what comes
 * back into the compose response. Every execute builds its inner call from the request, returns
 * that call's failure status unchanged, and fills the response only on success. QorListPathCall
 * chains three steps: a status lookup of the path, a QorListDirCall of the directory, and one
 * HeadObjectCall per subdirectory entry. QorListAllMultipartUploadsCall pages through
 * ListMultipartUploadsCall, carrying the key and upload-id markers from each page into the next,
 * until a page is not truncated.
 */
#include "qor/call/compose/qor_path_calls.h"

#include "common/error_msg.h"
#include "common/kestrun_time.h"
#include "common/kestrun_util.h"
#include "qor/call/internal/qor_create_dir_call.h"
#include "qor/call/internal/qor_file_status_call.h"
#include "qor/call/internal/qor_list_dir_call.h"
#include "qor/call/qor_multipart_calls.h"

using qor::show;

QorStatusPtr QorGetFileStatusCall::execute() {
    constexpr const char* kSource = "call/compose/QorGetFileStatusCall";
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath();
    QOR_VLOG(kSource, 2) << "GetFileStatus " << show(path) << " from bucket " << show(bucket)
                         << " versions " << qor::flagText(request->isVersions()) << " lsExtend "
                         << qor::flagText(request->isLsExtended());
    KestrunTime watch;
    QorGetFileStatusInternalCall call(options_);
    call.setBucket(bucket);
    call.setPath(path);
    call.setVersions(request->isVersions());
    call.setLsExtended(request->isLsExtended());
    auto status = call.execute();
    if (status->code != 0) {
        QOR_VLOG(kSource, 1) << "Failed to GetFileStatus " << show(path) << " files from bucket "
                             << show(bucket) << qor::failureText(*status);
        return status;
    }
    const auto& inner = call.getResponse();
    response->setRequestId(inner->getRequestId());
    // The name is the request path as given, not the name held by the inner response.
    response->setName(path);
    response->setIsFolder(inner->getIsFolder());
    response->setEtag(qor::newText(qor::text(inner->getEtag())));
    response->setVersionId(inner->getVersionId());
    response->setModifyTime(inner->getModifyTime());
    response->setStorageClass(qor::newText(qor::text(inner->getStorageClass())));
    response->setSize(inner->getSize());
    response->setRestoreStatus(inner->getRestoreStatus());
    QOR_VLOG(kSource, 2) << "Successfully GetFileStatus " << show(path) << " from bucket "
                         << show(bucket) << " etag " << show(response->getEtag()) << " versionId "
                         << show(response->getVersionId()) << " modifyTime "
                         << response->getModifyTime() << " size " << response->getSize()
                         << " isFolder " << qor::flagText(response->getIsFolder())
                         << " storageClass " << show(response->getStorageClass())
                         << " restoreStatus " << response->getRestoreStatus() << " dur "
                         << watch.elapsed2();
    return status;
}

QorStatusPtr QorListDirCall::execute() {
    constexpr const char* kSource = "call/compose/QorListDirCall";
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath();
    const bool recursive = request->isRecursive();
    QOR_VLOG(kSource, 2) << "List dir objects with prefix " << show(path) << " in bucket "
                         << show(bucket) << " recursive " << qor::flagText(recursive);
    KestrunTime watch;
    auto& out = *response->getObjectList();
    QorListDirInternalCall call(options_);
    call.setBucket(bucket);
    call.setPath(path);
    // An empty delimiter lists every key under the prefix flatly. A "/" delimiter returns only
    // direct children and folds deeper keys into common prefixes, which are turned into entries
    // below.
    call.setDelimiter(qor::newText(recursive ? "" : "/"));
    call.setVersions(request->isVersions());
    call.setMaxKeys(request->getMaxKeys());
    call.setMarker(request->getMarker());
    auto status = call.execute();
    if (status->code != 0) {
        QOR_VLOG(kSource, 1) << "Failed list dir with prefix " << show(path) << " in bucket "
                             << show(bucket) << qor::failureText(*status);
        return status;
    }
    const auto& inner = call.getResponse();
    // Object entries come first, in the inner call's order, and the common-prefix entries follow
    // them. The entries are appended to whatever list the response already holds.
    out.insert(out.end(), inner->getObjectList()->begin(), inner->getObjectList()->end());
    // Only the key of each prefix entry is set; size, etag and time stay at their defaults.
    for (const auto& prefix : *inner->getCommonPrefix()) {
        auto entry = std::make_shared<ObjectSummary>();
        entry->setKey(prefix);
        out.push_back(entry);
    }
    QOR_VLOG(kSource, 2) << "Successfully list dir with prefix " << show(path) << " in bucket "
                         << show(bucket) << " recursive " << qor::flagText(recursive) << " result "
                         << out.size() << " dur " << watch.elapsed2();
    // A fresh ok status is returned rather than the inner one.
    return qor::okStatus();
}

QorStatusPtr QorListPathCall::execute() {
    constexpr const char* kSource = "call/compose/QorListPathCall";
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath();
    const bool recursive = request->isRecursive();
    const bool summary = request->isSummary();
    QOR_VLOG(kSource, 2) << "List qor path " << show(path) << " recursive "
                         << qor::flagText(recursive) << " summary " << qor::flagText(summary);
    auto& out = *response->getObjectList();
    // The lookup and the file case both use the legalised path. The directory key below is derived
    // from that same path.
    const StringPtr legal = KestrunUtil::pathToLegalPath(path);
    QorGetFileStatusInternalCall lookup(options_);
    lookup.setBucket(bucket);
    lookup.setPath(legal);
    lookup.setVersions(request->isVersions());
    auto status = lookup.execute();
    // A failed lookup, including a not-found path, is returned without a log line.
    if (status->code != 0) return status;
    const auto& found = lookup.getResponse();
    // A file gives one entry built from its status, named by the status name rather than the
    // request path.
    if (!found->getIsFolder()) {
        auto entry = std::make_shared<ObjectSummary>();
        entry->setKey(found->getName());
        entry->setSize(found->getSize());
        entry->setEtag(found->getEtag());
        entry->setVersionId(found->getVersionId());
        entry->setLastModified(found->getModifyTime());
        out.push_back(entry);
        return status;
    }
    // Timing starts here, so the logged duration leaves out the status lookup.
    KestrunTime watch;
    // The directory key; the bucket root lists from the empty key.
    const StringPtr dirKey = KestrunUtil::maybeAddTrailingSlash(KestrunUtil::pathToQorPath(legal));
    QorListDirCall dir(options_);
    dir.getRequest()->setBucket(bucket);
    dir.getRequest()->setPath(dirKey);
    dir.getRequest()->setRecursive(recursive);
    dir.getRequest()->setVersions(request->isVersions());
    // No marker is passed, so the listing always starts at the beginning of the directory.
    dir.getRequest()->setMaxKeys(request->getMaxKeys());
    status = dir.execute();
    if (status->code != 0) {
        QOR_VLOG(kSource, 1) << "Failed list objects with prefix " << show(path) << " in bucket "
                             << show(bucket) << qor::failureText(*status);
        return status;
    }
    for (const auto& entry : *dir.getResponse()->getObjectList()) {
        const std::string key = qor::text(entry->getKey());
        QOR_VLOG(kSource, 4) << key << " isDir " << qor::flagText(entry->isDir()) << " qorKey "
                             << show(path);
        // The directory's own marker object, listed under exactly the directory key, is left out.
        // For example, listing "a/" skips "a/" itself but keeps "a/b".
        if (key == *dirKey) {
            QOR_VLOG(kSource, 4) << "Skip qor key itself " << show(path);
            continue;
        }
        // With summary set, subdirectory entries are kept as listed and no extra request is made.
        if (!summary && entry->isDir()) {
            HeadObjectCall head(options_);
            head.getRequest()->setBucket(bucket);
            // A subdirectory entry's key, such as "a/b/", names its marker object, whose head
            // supplies the etag, storage class and time.
            head.getRequest()->setObject(entry->getKey());
            auto st = head.execute();
            if (st->code == 0) {
                entry->setEtag(head.getResponse()->getEtag());
                entry->setStorageClass(head.getResponse()->getStorageClass());
                entry->setLastModified(head.getResponse()->getModifyTime());
            } else if (st->code != 404 && qor::text(st->message).find("404") == std::string::npos) {
                QOR_VLOG(kSource, 1)
                    << "Failed list objects with prefix " << show(path) << " in bucket "
                    << show(bucket) << " object " << key << " not found" << qor::failureText(*st);
                return st;
            }
        }
        out.push_back(entry);
    }
    QOR_VLOG(kSource, 2) << "Successfully list objects with prefix " << show(path) << " in bucket "
                         << show(bucket) << " recursive " << qor::flagText(recursive) << " result "
                         << out.size() << " dur " << watch.elapsed2();
    return qor::okStatus();
}

// The inner status is returned whether or not it failed; only the log line differs.
QorStatusPtr QorCreateDirCall::execute() {
    constexpr const char* kSource = "call/compose/QorCreateDirCall";
    const StringPtr bucket = request->getBucket();
    const StringPtr path = request->getPath();
    QOR_VLOG(kSource, 2) << "Create dir " << show(path) << " from bucket " << show(bucket);
    KestrunTime watch;
    QorCreateDirInternalCall call(options_);
    call.setBucket(bucket);
    call.setPath(path);
    auto status = call.execute();
    if (status->code != 0) {
        QOR_VLOG(kSource, 1) << "Failed to Create dir " << show(path) << " from bucket "
                             << show(bucket) << qor::failureText(*status);
    } else {
        QOR_VLOG(kSource, 2) << "Successfully Create dir " << show(path) << " from bucket "
                             << show(bucket) << " etag " << show(response->getEtag()) << " dur "
                             << watch.elapsed2();
    }
    return status;
}

QorStatusPtr QorListAllMultipartUploadsCall::execute() {
    constexpr const char* kSource = "call/compose/QorListAllMultipartUploadsCall";
    const StringPtr bucket = request->getBucket();
    const StringPtr prefix = request->getPrefix();
    QOR_VLOG(kSource, 2) << "List multipart uploads with prefix" << show(prefix) << " from bucket "
                         << show(bucket);
    KestrunTime watch;
    // Both markers start empty, so the first request begins at the start of the listing.
    StringPtr keyMarker = qor::newText(), uploadMarker = qor::newText();
    // The empty delimiter keeps uploads from being grouped under common prefixes.
    const StringPtr delimiter = qor::newText();
    std::vector<QorListUploadInfo> all;
    for (;;) {
        ListMultipartUploadsCall call(options_);
        call.getRequest()->setBucket(bucket);
        call.getRequest()->setPrefix(prefix);
        call.getRequest()->setDelimiter(delimiter);
        // At most 1000 uploads are asked for per page; the loop gathers every page.
        call.getRequest()->setMaxUploads(1000);
        call.getRequest()->setKeyMarker(keyMarker);
        call.getRequest()->setUploadIdMarker(uploadMarker);
        auto status = call.execute();
        if (status->code != 0) {
            QOR_VLOG(kSource, 1) << "Failed list multipart uploads with prefix " << show(prefix)
                                 << " in bucket " << show(bucket) << qor::failureText(*status);
            // A failed page discards the pages already gathered, because the response list is set
            // only at the end.
            return status;
        }
        const auto page = call.getResponse()->getUploadList();
        all.insert(all.end(), page.begin(), page.end());
        // The sent markers are saved before being replaced, so that progress can be checked.
        const std::string previousKey = *keyMarker, previousUpload = *uploadMarker;
        keyMarker = qor::newText(qor::text(call.getResponse()->getNextKeyMarker()));
        uploadMarker = qor::newText(qor::text(call.getResponse()->getNextUploadIdMarker()));
        // A truncated page whose next markers equal the ones just sent, for example "k1"/"u1" sent
        // and "k1"/"u1" returned, would request the same page again forever.
        if (call.getResponse()->isTruncated() && *keyMarker == previousKey &&
            *uploadMarker == previousUpload) {
            // The same page again would loop forever; the uploads after it are unknown.
            return qor::makeStatus(ErrorCode::kQorOpError,
                                   "Upload listing of " + show(prefix) + " did not advance");
        }
        // Only a page that is not truncated ends the loop; the whole gathered list is stored at
        // once.
        if (!call.getResponse()->isTruncated()) {
            response->setUploadList(all);
            QOR_VLOG(kSource, 2) << "Successfully List multipart uploads with prefix "
                                 << show(prefix) << " from bucket " << show(bucket)
                                 << " resultSize " << all.size() << " dur " << watch.elapsed2();
            return qor::okStatus();
        }
    }
}
