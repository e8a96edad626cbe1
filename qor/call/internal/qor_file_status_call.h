#pragma once

// QorGetFileStatusInternalCall: whether a path of a bucket is a file (an object with exactly
// that key), a directory (its marker object "<key>/", or at least one key under that prefix) or
// nothing. Sent on the caller's thread, one probe after the other, stopping at the first that
// decides: the object (metadata, or a full HEAD with ls-extended), the marker, then a listing of
// the prefix. The bucket root ("", "/" or no path) is a directory without a request.
// Code 0: found, the response describes it; 25002: not found; any other code: the listing
// failed and nothing is known.

#include "qor/call/internal/qor_internal_call.h"

class QorGetFileStatusInternalCall
    : public QorInnerCall<QorGetFileStatusInnerRequest, QorGetFileStatusInnerResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    void setPath(const StringPtr& v) { request->setPath(v); }
    void setVersions(bool v) { request->setVersions(v); }
    void setLsExtended(bool v) { request->setLsExtended(v); }
    QorStatusPtr execute();

  private:
    bool probeFile(const StringPtr& bucket, const StringPtr& key, QorStatusPtr& status);
    bool probeMarker(const StringPtr& bucket, const StringPtr& dirKey, QorStatusPtr& status);
    QorStatusPtr probeListing(const StringPtr& bucket, const StringPtr& key,
                              const StringPtr& dirKey);
};
