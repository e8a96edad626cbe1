#pragma once

// The compose calls behind the backend's remove and rename:
//  - S3DeletePathCall: deletes one path, or every entry that a wildcard path resolves to, each
//    as a parallel task; every match is attempted and failures are gathered into one result.
//  - S3RenamePathCall: renames one path, or every match of a wildcard source one after another,
//    each checked against the destination first; with appendName an existing destination gets
//    a random suffix (a bounded number of tries).

#include <string>

#include "s3/call/internal/s3_internal_call.h"

class S3DeletePathCall : public S3InnerCall<S3DeletePathRequest, S3DeletePathResponse> {
  public:
    using S3InnerCall::S3InnerCall;
    std::shared_ptr<S3Status> execute();
};

class S3RenamePathCall : public S3InnerCall<S3RenamePathRequest, S3EtagRecord> {
  public:
    // Suffixes tried for one match before the rename gives up with 25015.
    static constexpr int kMaxSuffixRounds = 16;

    using S3InnerCall::S3InnerCall;
    std::shared_ptr<S3Status> execute();

    std::shared_ptr<S3Status> renameGlobChecker(const StringPtr& bucket, const StringPtr& src,
                                                StringPtr& dst, bool appendName);
    // "_" followed by the first `length` characters of a random UUID's text.
    static std::string generateUuid(int length);
};
