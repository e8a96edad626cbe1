#pragma once

// The object-store writers' side of the staging sweep (common/staging_owner.h): the text of an
// upload record, and the sweep a starting process runs over the temporary data directories to
// remove the part files of processes that no longer run and abort the multipart uploads they had
// started. Records hold the backend URL (without user info), the endpoint, the addressing flags,
// the access key id and the upload id; never a secret. The secret of the key id comes from the
// caller, who holds the keys of its buckets.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/staging_owner.h"

class FsBackend;
class QorOpContext;

// The record of one started upload.
std::string uploadRecordText(const std::string& url, const std::string& uploadId,
                             const QorOpContext& context);

struct UploadRecord {
    std::string url;
    std::string endpoint;
    bool useSLD = false;
    bool https = false;
    std::string keyId;
    std::string uploadId;
};
// False when the text is not a complete record.
bool parseUploadRecord(const std::string& text, UploadRecord* record);

// The secret of a key id, or false when the caller knows none.
using StagingSecretLookup = std::function<bool(const std::string& keyId, std::string* secret)>;

// Sweeps `dirs` and aborts each recorded upload of an ended process through `backend` with the
// key the lookup gives; a record whose upload the store no longer knows counts as settled.
StagingSweepResult sweepStagingLeftovers(const std::vector<std::string>& dirs,
                                         const std::shared_ptr<FsBackend>& backend,
                                         const StagingSecretLookup& lookup);
