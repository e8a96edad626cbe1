#pragma once

// The compose calls behind the backends' archive, unarchive and restore of a directory: each
// runs its internal call (qor/call/internal/qor_storage_class_calls.h), hands its two result
// lists (work list and skip list, shared, not copied) to the response whatever the outcome,
// and returns the internal call's status unchanged.

#include "qor/call/internal/qor_internal_call.h"

class QorArchiveDirCall : public QorInnerCall<QorArchiveDirRequest, QorArchiveDirResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
};

class QorUnarchiveDirCall : public QorInnerCall<QorUnarchiveDirRequest, QorUnarchiveDirResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
};

class QorRestoreDirCall : public QorInnerCall<QorRestoreDirRequest, QorRestoreDirResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
};
