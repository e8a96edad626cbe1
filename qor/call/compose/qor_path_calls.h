#pragma once

// The compose calls the storage backends run to look at and create paths:
//  - QorGetFileStatusCall: the status of a path (file, directory or not found, 25002);
//  - QorListDirCall: a directory's entries, one level ("/" delimiter) or the whole subtree;
//    common prefixes come back as entries keyed by the prefix (size 0, so isDir());
//  - QorListPathCall: a path's entries: a file gives itself, a directory its entries without
//    its own marker; without the summary flag each subdirectory entry is completed from its
//    marker object (a subdirectory known only by a prefix stays as listed);
//  - QorCreateDirCall: a directory with its missing ancestors (25000 when a file is in the way);
//  - QorListAllMultipartUploadsCall: every in-progress upload under a prefix, all pages.
// Construct from the options, fill getRequest(), run execute() once, read getResponse() when
// the code is 0. Failures are the inner calls' statuses, unchanged.

#include "qor/call/internal/qor_internal_call.h"

class QorGetFileStatusCall
    : public QorInnerCall<QorGetFileStatusRequest, QorGetFileStatusResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
};

class QorListDirCall : public QorInnerCall<QorListDirRequest, QorListDirResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
};

class QorListPathCall : public QorInnerCall<QorListPathRequest, QorListPathResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
};

class QorCreateDirCall : public QorInnerCall<QorCreateDirRequest, QorCreateDirResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
};

class QorListAllMultipartUploadsCall
    : public QorInnerCall<QorListAllMultipartUploadsRequest, QorListAllMultipartUploadsResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
};
