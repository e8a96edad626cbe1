/*
 * Reads a directory listing page by page, using either object listing or version listing, and
 * appends each page's objects and common prefixes to the response. It stops at the first failed
 * request, at a page that cannot advance, or when a reply is no longer truncated. An empty result
 * under a non-empty path then turns into a not-found status.
 */
#include "qor/call/internal/qor_list_dir_call.h"

#include "common/error_msg.h"
#include "qor/call/qor_list_calls.h"

namespace {
constexpr const char* kListDirSource = "call/internal/QorListDirInternalCall";

// A key of a directory: empty, or its last "/" is its last character.
bool isDirKey(const std::string& key) { return key.empty() || key.back() == '/'; }
}  // namespace

QorStatusPtr QorListDirInternalCall::execute() {
    // A null path counts as "", the whole bucket, which passes the directory-key test.
    const StringPtr path = request->getPath() ? request->getPath() : qor::newText();
    const StringPtr bucket = request->getBucket();
    // Example: "a/b" is refused with -1 before any request, while "a/b/" and "" go on.
    if (!isDirKey(*path)) return qor::makeStatus(-1, "directory path should endswith /");
    // A null or empty marker becomes a fresh empty string, so the first page starts from the
    // beginning.
    StringPtr marker =
        qor::text(request->getMarker()).empty() ? qor::newText() : request->getMarker();
    StringPtr keyMarker = qor::newText(), versionMarker = qor::newText();
    const StringPtr delimiter = request->getDelimiter();
    auto& objects = *response->getObjectList();
    auto& prefixes = *response->getCommonPrefix();
    // The status of the last listing is kept and returned; the not-found case below overwrites it
    // in place.
    QorStatusPtr status = qor::okStatus();
    bool truncated = true;
    while (truncated) {
        std::shared_ptr<ObjectSummaryList> pageObjects;
        StringPtrListPtr pagePrefixes;
        if (!request->isVersions()) {
            ListObjectsCall list(options_);
            auto& r = list.getRequest();
            r->setBucket(bucket);
            r->setPrefix(path);
            r->setDelimter(delimiter);
            r->setMarker(marker);
            r->setMaxKeys(request->getMaxKeys());
            status = list.execute();
            if (status->code != 0) {
                QOR_VLOG(kListDirSource, 0) << "Failed to list objects with prefix " << *path
                                            << " in bucket " << qor::show(bucket);
                return status;
            }
            const auto& page = list.getResponse();
            const StringPtr previous = marker;
            // A missing next marker becomes "" so the stall test can compare texts.
            marker = qor::newText(qor::text(page->getNextMarker()));
            truncated = page->getIsTruncated();
            pageObjects = page->getObjectList();
            pagePrefixes = page->getCommonPrefix();
            // A truncated page that names no next position would be listed again forever.
            if (truncated && (marker->empty() || *marker == *previous)) {
                // Pages read earlier stay appended to the response; this page's entries are not
                // added.
                return qor::stalledListing(bucket, path, previous);
            }
        } else {
            // Version listing starts both markers empty and sends no delimiter or page size.
            ListObjectVersionsCall list(options_);
            auto& r = list.getRequest();
            r->setBucket(bucket);
            r->setPrefix(path);
            r->setKeyMarker(keyMarker);
            r->setVersionIdMarker(versionMarker);
            status = list.execute();
            // Fails without a log record, unlike the object branch.
            if (status->code != 0) return status;
            const auto& page = list.getResponse();
            truncated = page->getIsTruncated();
            const StringPtr previousKey = keyMarker, previousVersion = versionMarker;
            keyMarker = qor::newText(qor::text(page->getNextKeyMarker()));
            versionMarker = qor::newText(qor::text(page->getNextVersionIdMarker()));
            pageObjects = page->getObjectList();
            pagePrefixes = page->getCommonPrefix();
            // Stalled only when both markers are empty or both are unchanged; a new key marker
            // with the same version marker still counts as progress.
            if (truncated && ((keyMarker->empty() && versionMarker->empty()) ||
                              (*keyMarker == *previousKey && *versionMarker == *previousVersion))) {
                return qor::stalledListing(bucket, path, previousKey);
            }
        }
        if (pageObjects && !pageObjects->empty()) {
            QOR_VLOG(kListDirSource, 98)
                << "Find path " << *path << " in bucket " << qor::show(bucket);
            objects.insert(objects.end(), pageObjects->begin(), pageObjects->end());
        }
        if (pagePrefixes && !pagePrefixes->empty()) {
            QOR_VLOG(kListDirSource, 98)
                << "Find path " << *path << " in bucket " << qor::show(bucket);
            prefixes.insert(prefixes.end(), pagePrefixes->begin(), pagePrefixes->end());
        }
    }
    // The bucket root with nothing in it stays a success with empty lists.
    if (objects.empty() && prefixes.empty() && !path->empty()) {
        status->code = ErrorCode::kFileNotFound;
        status->message =
            qor::newText("File not found: " + *path + " in bucket " + qor::text(bucket));
    }
    return status;
}
