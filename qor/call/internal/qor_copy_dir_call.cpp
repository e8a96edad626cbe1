/*
 * Copies every object listed under a source directory key to the same relative key under a
 * destination directory key. execute first lists the whole source through qor::listFlat. Each
 * source/target pair is recorded in the response's copy result list and in a local vector in
 * listing order, and only then does copying start in a tbb task group. Pairs go out either as
 * batch-copy requests of up to the batch size, with a single-copy retry for each pair a reply
 * reports as failed, or as one copyObject task per pair. All tasks record into a shared failure
 * map, which is read only after group.wait().
 */
#include "qor/call/internal/qor_copy_dir_call.h"

#include <tbb/task_group.h>

#include "qor/call/qor_list_calls.h"

namespace {
constexpr const char* kCopyDirSource = "call/internal/QorCopyDirInternalCall";

// A null or empty key counts as a directory key, so an empty source or destination names the
// bucket root.
bool isDirKey(const StringPtr& key) { return !key || key->empty() || key->back() == '/'; }

// Two null pointers are equal; a null and a non-null pointer never are.
bool sameText(const StringPtr& a, const StringPtr& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}
}  // namespace

namespace qor {
QorStatusPtr copyObject(const std::shared_ptr<QorRequestOptions>& options,
                        const StringPtr& srcBucket, const StringPtr& srcKey,
                        const StringPtr& dstBucket, const StringPtr& dstKey, bool forbidOverwrite) {
    // Copying an object onto itself sends no request and is reported as success.
    if (sameText(srcKey, dstKey) && sameText(srcBucket, dstBucket)) {
        QOR_VLOG(kCopyDirSource, 98)
            << "Src " << show(srcKey) << " and " << show(srcBucket) << " are equals.";
        return okStatus();
    }
    CopyObjectCall copy(options);
    copy.getRequest()->setSrcBucket(srcBucket);
    copy.getRequest()->setSrcObject(srcKey);
    copy.getRequest()->setDstBucket(dstBucket);
    copy.getRequest()->setDstObject(dstKey);
    copy.getRequest()->setQorForbidOverwrite(forbidOverwrite);
    return copy.execute();
}
}  // namespace qor

QorCopyDirInternalCall::QorCopyDirInternalCall(const std::shared_ptr<QorRequestOptions>& options)
    : QorInnerCall(options), prefixes_(options) {}

QorStatusPtr QorCopyDirInternalCall::execute() {
    const StringPtr src = request->getSrcDir() ? request->getSrcDir() : qor::newText();
    const StringPtr dst = request->getDstDir() ? request->getDstDir() : qor::newText();
    const StringPtr bucket = request->getBucket();
    // An empty destination bucket falls back to the listed bucket, just as an unset one does.
    const StringPtr toBucket = dstBucket_ && !dstBucket_->empty() ? dstBucket_ : bucket;
    if (!isDirKey(src)) return qor::makeStatus(-1, "src should endswith /" + *src);
    if (!isDirKey(dst)) return qor::makeStatus(-1, "dst should endswith /");
    auto pairs = response->getCopyResultList();
    // Listing order, kept for the batches.
    std::vector<std::pair<StringPtr, StringPtr>> ordered;
    auto listed = qor::listFlat(
        prefixes_.source, bucket, src, kCopyDirSource, [&](const ObjectSummaryList& page) {
            for (const auto& o : page) {
                const StringPtr key = o->getKey() ? o->getKey() : qor::newText();
                // Every listed key begins with the prefix.
                const std::string rest = key->size() >= src->size() ? key->substr(src->size()) : "";
                // Example: src "a/", dst "b/" and key "a/x/y" give rest "x/y" and target "b/x/y";
                // a key shorter than the prefix maps to dst itself.
                const StringPtr target = qor::newText(*dst + rest);
                QOR_VLOG(kCopyDirSource, 98)
                    << "Copy srcFilePath:" << *key << ",last:" << rest << ",dstPath:" << *target;
                // A key already present in the result list is not queued again, so a key listed
                // twice is copied once.
                if (pairs->emplace(key, target).second) ordered.emplace_back(key, target);
            }
        });
    // A failed listing returns before any copy starts; the pairs gathered so far stay in the
    // response.
    if (listed->code != 0) return listed;
    if (ordered.empty()) return qor::okStatus();

    auto failures = std::make_shared<QorFailureMap>();
    const auto options = options_;
    const int batchSize = request->getBatchSize();
    tbb::task_group group;
    // Batching needs one bucket on both sides; otherwise, or with a batch size of 0 or less, each
    // pair is copied on its own.
    if (batchSize > 0 && sameText(bucket, toBucket)) {
        // Example: 250 pairs with batch size 100 give batches of 100, 100 and 50.
        for (size_t i = 0; i < ordered.size(); i += static_cast<size_t>(batchSize)) {
            const size_t end = std::min(ordered.size(), i + static_cast<size_t>(batchSize));
            auto batch = std::make_shared<StringPtrPairMap>(end - i);
            for (size_t j = i; j < end; ++j) batch->emplace(ordered[j].first, ordered[j].second);
            group.run([options, bucket, batch, failures] {
                BatchCopyCall call(options);
                call.getRequest()->setBucket(bucket);
                call.getRequest()->setBatchCopyObjects(batch);
                auto status = call.execute();
                // A batch that fails as a whole is recorded once, and none of its pairs are
                // retried.
                if (status->code != 0) {
                    qor::recordFailure(*failures, *status);
                    return;
                }
                const auto failed = call.getResponse()->getCopyFailedResult();
                if (failed.empty()) return;
                KestrunLogMessage(kCopyDirSource, __LINE__, KLOG_SEVERITY_WARNING).stream()
                    << "[ RequestId : " << qor::show(call.getResponse()->getRequestId()) << " ] "
                    << "Failed to copy part of files from bucket " << qor::show(bucket)
                    << ", the size of files to copy is: " << batch->size() << " but "
                    << failed.size() << " files failed to copy, will retry to copy them.";
                // The retries run in a nested group that is waited for here, so the batch task
                // ends only after its retries.
                tbb::task_group retries;
                for (const auto& f : failed) {
                    retries.run([options, bucket, f, failures] {
                        auto st = qor::copyObject(options, bucket, f.getSourceKey(), bucket,
                                                  f.getTargetKey());
                        if (st->code != 0) qor::recordFailure(*failures, *st);
                    });
                }
                retries.wait();
            });
        }
    } else {
        for (const auto& [from, to] : ordered) {
            group.run([options, bucket, toBucket, from = from, to = to, failures] {
                auto st = qor::copyObject(options, bucket, from, toBucket, to);
                if (st->code != 0) qor::recordFailure(*failures, *st);
            });
        }
    }
    // Every task must finish before the shared failure map is read.
    group.wait();
    if (auto failed = qor::firstFailure(*failures)) {
        QOR_VLOG(kCopyDirSource, 0)
            << "Failed to copy files " << failures->size() << " failures, first: " << failed->code
            << " " << qor::show(failed->message);
        return failed;
    }
    return qor::okStatus();
}
