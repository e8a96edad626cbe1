#pragma once

// QorRenamePathCall: what the storage backends run to rename a path. The destination lies in the
// destination bucket (unset or empty: the source bucket); a move across buckets copies the objects
// into the named bucket and then deletes the sources. A plain source is renamed by one path rename;
// an atomic one must be a file and runs under the caller's rename lock (the copy then forbids
// overwriting when the object store itself guards the rename). A glob source (see qor_glob.h; never
// atomic, 25202) is resolved and every match is checked against the destination and renamed,
// one after another; with appendName a taken destination name gets a random suffix
// ("_" and 8 hex digits, at most kMaxSuffixRounds times). A failed check or source lookup stops
// the run; a failed rename of one match does not, and every failure is reported in the status
// and in the result map.

#include "qor/call/internal/qor_internal_call.h"

class QorRenamePathCall : public QorInnerCall<QorRenamePathRequest, QorFailureMap> {
  public:
    static constexpr int kMaxSuffixRounds = 16;

    explicit QorRenamePathCall(const std::shared_ptr<QorRequestOptions>& options);
    QorStatusPtr execute();

    QorStatusPtr renameGlobChecker(const StringPtr& bucket, const StringPtr& srcKey, StringPtr& dst,
                                   bool appendName);
    QorStatusPtr resolveGlobPath(const StringPtr& path, bool ignoreHidden, StringPtrListPtr& out);
    // "_" followed by the first n characters of a random UUID's text.
    static StringPtr generateUuid(int n);

  private:
    // The bucket that receives the destination: the named one, else the source bucket.
    StringPtr dstBucket() const;
    QorStatusPtr renameGlob();
    QorStatusPtr renameOne(const StringPtr& src, const StringPtr& dst, bool forbidOverwrite,
                           bool passForbid);
    QorStatusPtr lookup(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& path,
                        bool* isDir);
    qor::QorPrefixLinkOptions prefixes_;
};
