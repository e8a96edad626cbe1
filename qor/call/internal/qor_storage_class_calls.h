#pragma once

// Storage-class changes of every object under a directory (the path gets a trailing "/" in
// place; the empty path is the whole bucket). The prefix is listed in full and each object is
// sorted into a work list or a skip list before anything is sent; directory markers go in
// neither. Then one parallel task per work-list object sends its request; every object is
// attempted and one recorded failure is returned.
//  - QorArchiveDirInternalCall: objects of a lower class than the target are copied onto
//    themselves with the target class; an archived object (Archive, ColdArchive) only once its
//    restore has completed.
//  - QorUnarchiveDirInternalCall: the same for objects of a higher class than the target.
//  - QorRestoreDirInternalCall: a restore is started for every Archive or ColdArchive object
//    that has none yet.

#include "qor/call/internal/qor_internal_call.h"

class QorArchiveDirInternalCall
    : public QorInnerCall<QorArchiveDirInnerRequest, QorArchiveDirInnerResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setStorageClass(const StringPtr& v) { request->setStorageClass(v); }
    QorStatusPtr execute();
};

class QorUnarchiveDirInternalCall
    : public QorInnerCall<QorUnarchiveDirInnerRequest, QorUnarchiveDirInnerResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setStorageClass(const StringPtr& v) { request->setStorageClass(v); }
    QorStatusPtr execute();
};

class QorRestoreDirInternalCall
    : public QorInnerCall<QorRestoreDirInnerRequest, QorRestoreDirInnerResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    QorStatusPtr execute();
};
