#pragma once

// QorListDirInternalCall: every object and common prefix under a directory key (ending in "/",
// or "" for the whole bucket), over all pages from an optional start marker, appended to the
// response in reply order. With versions, the version listing is read instead (marker,
// delimiter and page size do not apply to it). A key without a trailing "/" is refused with -1
// before any request; nothing listed under a non-empty key is 25002.

#include "qor/call/internal/qor_internal_call.h"

class QorListDirInternalCall
    : public QorInnerCall<QorListDirInnerRequest, QorListDirInnerResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setMarker(const StringPtr& v) { request->setMarker(v); }
    void setDelimiter(const StringPtr& v) { request->setDelimiter(v); }
    void setVersions(bool v) { request->setVersions(v); }
    void setMaxKeys(int v) { request->setMaxKeys(v); }
    QorStatusPtr execute();
};
