#pragma once

// Deletions of a bucket's objects:
//  - QorDeleteFilesInternalCall: a list of objects, 1000 keys per multi-object delete; a longer
//    list goes out as parallel batches. Keys a reply reports as not deleted are retried once,
//    each with a single delete in a task of its own. Every batch is attempted; one recorded
//    failure is returned.
//  - QorDeleteDirInternalCall: everything under a directory key (ending in "/"), listed page by
//    page (or every version and delete marker) and handed to the bulk deletion; the first pass
//    comes after 100 pages or at the end of the listing, then one pass per page. The bucket
//    root (the empty key) is refused with 25008.
//  - QorDeletePathInternalCall: a file, or a directory with everything under it (only when
//    empty unless recursive, 25009); never the bucket root (25008). The parent's marker is
//    written first so that the parent outlives its last child.

#include "qor/call/internal/qor_internal_call.h"

class QorDeleteFilesInternalCall
    : public QorInnerCall<QorDeleteFilesInnerRequest, QorDeleteFilesInnerResponse> {
  public:
    static constexpr size_t kBatch = 1000;

    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setObjects(const std::shared_ptr<ObjectSummaryList>& v) { request->setObjects(v); }
    void setDeleteVersions(bool v) { request->setDeleteVersions(v); }
    QorStatusPtr execute();
};

class QorDeleteDirInternalCall
    : public QorInnerCall<QorDeleteDirInnerRequest, QorDeleteDirInnerResponse> {
  public:
    static constexpr int kPagesBeforeFirstDelete = 100;

    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setDeleteWithVersions(bool v) { request->setDeleteWithVersions(v); }
    QorStatusPtr execute();
    // One bulk deletion of the pending list, which is replaced by a new empty list.
    QorStatusPtr deleteFiles(std::shared_ptr<ObjectSummaryList>& pending);
};

class QorDeletePathInternalCall
    : public QorInnerCall<QorDeletePathInnerRequest, QorDeletePathInnerResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setRecursive(bool v) { request->setRecursive(v); }
    void setDeleteWithVersions(bool v) { request->setDeleteWithVersions(v); }
    void setIgnoreHidden(bool v) { request->setIgnoreHidden(v); }
    QorStatusPtr execute();
};
