#pragma once

// QorDeletePathCall: what the storage backends run to remove a path. A plain path goes to the
// path deletion (a file, or a directory tree when recursive; never the bucket root). A glob
// path (see qor_glob.h) is resolved first (25027 when that fails, nothing deleted), then every
// match is deleted in a parallel task of its own; every match is attempted, and the result
// carries every failure (messages joined, the last code).

#include "qor/call/internal/qor_internal_call.h"

class QorDeletePathCall : public QorInnerCall<QorDeletePathRequest, QorDeletePathResponse> {
  public:
    using QorInnerCall::QorInnerCall;
    QorStatusPtr execute();
    // The matches of a glob path; null when the resolution failed.
    StringPtrListPtr resolveGlobPath(const StringPtr& path, bool ignoreHidden);
};
