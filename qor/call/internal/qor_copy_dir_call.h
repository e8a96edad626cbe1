#pragma once

// QorCopyDirInternalCall: copies every object under a source directory key to the same relative
// key under a destination directory key, in the same bucket or in the destination bucket when one
// is set. The source is listed in full first (so a destination inside the source is never copied
// again), then copied in parallel tasks: one batch-copy request per batch of pairs (pairs the
// reply lists as failed are retried once each with a single copy), or one copy per object when
// the batch size is 0 or the copy crosses buckets (a batch copy names one bucket). Both keys must
// end with "/" (or be empty), else -1. The pairs stay in the response's copy result list; one
// recorded failure is returned. Nothing is rolled back.

#include "qor/call/internal/qor_internal_call.h"

class QorCopyDirInternalCall
    : public QorInnerCall<QorCopyDirInnerRequest, QorCopyDirInnerResponse> {
  public:
    explicit QorCopyDirInternalCall(const std::shared_ptr<QorRequestOptions>& options);
    void setBucket(const StringPtr& v) { request->setBucket(v); }
    // The bucket that receives the copies; unset or empty: the listed bucket.
    void setDstBucket(const StringPtr& v) { dstBucket_ = v; }
    void setSrcPath(const StringPtr& v) { request->setSrcPath(v); }
    void setDstPath(const StringPtr& v) { request->setDstPath(v); }
    void setBatchSize(int v) { request->setBatchSize(v); }
    QorStatusPtr execute();

  private:
    // The source is listed through prefixes_.source.
    qor::QorPrefixLinkOptions prefixes_;
    StringPtr dstBucket_;
};

namespace qor {
// One object copy inside or across buckets; identical source and target succeed untouched.
QorStatusPtr copyObject(const std::shared_ptr<QorRequestOptions>& options,
                        const StringPtr& srcBucket, const StringPtr& srcKey,
                        const StringPtr& dstBucket, const StringPtr& dstKey,
                        bool forbidOverwrite = false);
}  // namespace qor
