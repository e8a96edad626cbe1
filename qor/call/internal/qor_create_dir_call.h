#pragma once

// QorCreateDirInternalCall: a recursive mkdir. Looks the directory and then each ancestor up
// (deepest first) until one exists, then writes the marker objects ("<key>/", empty) from the
// highest missing level down to the directory itself. A level that is a file refuses the call
// with 25000 before anything is written; a lookup that fails with anything but "not found"
// (25002) fails the call with that status, so nothing is written on a transient error. A
// directory known only by keys under it gets its marker too. The path is an object key (a
// leading "/" is ignored); the bucket root succeeds without a request.

#include "qor/call/internal/qor_internal_call.h"

class QorCreateDirInternalCall
    : public QorInnerCall<QorCreateDirInnerRequest, QorCreateDirInnerResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    QorStatusPtr execute();
};
