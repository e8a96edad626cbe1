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

// The frame the archive and unarchive twins share.
template <class Req, class Resp>
class QorClassChangeInternalCall : public QorInnerCall<Req, Resp> {
  public:
    using QorInnerCall<Req, Resp>::QorInnerCall;
    void setBucket(const StringPtr& v) { this->request->setBucket(v); }
    void setPath(const StringPtr& v) { this->request->setPath(v); }
    void setStorageClass(const StringPtr& v) { this->request->setStorageClass(v); }
};

class QorArchiveDirInternalCall
    : public QorClassChangeInternalCall<QorArchiveDirInnerRequest, QorArchiveDirInnerResponse> {
  public:
    using QorClassChangeInternalCall::QorClassChangeInternalCall;
    QorStatusPtr execute();
};

class QorUnarchiveDirInternalCall
    : public QorClassChangeInternalCall<QorUnarchiveDirInnerRequest, QorUnarchiveDirInnerResponse> {
  public:
    using QorClassChangeInternalCall::QorClassChangeInternalCall;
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
