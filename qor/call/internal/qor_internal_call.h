#pragma once

// Shared frame of the directory operations: the call base plus a plain request record and a
// plain response record (the record's endpoint is copied from the options and only carried),
// the failure map of their parallel tasks, and small status helpers.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/kestrun_log_message.h"
#include "qor/call/qor_call_base.h"
#include "qor/model/qor_inner_records.h"
#include "qor/qor_constants.h"

template <class Req, class Resp>
class QorInnerCall : public QorCallBase {
  public:
    explicit QorInnerCall(const std::shared_ptr<QorRequestOptions>& options)
        : QorCallBase(options),
          request(std::make_shared<Req>()),
          response(std::make_shared<Resp>()) {
        request->setEndpoint(options->getEndpoint());
    }
    const std::shared_ptr<Req>& getRequest() const { return request; }
    const std::shared_ptr<Resp>& getResponse() const { return response; }

    std::shared_ptr<Req> request;
    std::shared_ptr<Resp> response;
};

// An ordered map guarded by a mutex of its own; every operation takes the mutex, and none is
// held across a request. The parallel tasks of one run record their failures in one of these
// (message to code).
template <class K, class V>
class SafeOrderedMap {
  public:
    void insert(const K& key, const V& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        map_[key] = value;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_.size();
    }
    bool empty() const { return size() == 0; }
    // The first entry in key order; false when the map is empty.
    bool first(K& key, V& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (map_.empty()) return false;
        key = map_.begin()->first;
        value = map_.begin()->second;
        return true;
    }
    // Removes and returns the first entry; false when the map is empty.
    bool popFirst(K& key, V& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (map_.empty()) return false;
        key = map_.begin()->first;
        value = map_.begin()->second;
        map_.erase(map_.begin());
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::map<K, V> map_;
};

// Failure messages to codes, keyed by the message string's identity.
using QorFailureMap = SafeOrderedMap<StringPtr, int>;
using QorFailureMapPtr = std::shared_ptr<QorFailureMap>;

namespace qor {

QorStatusPtr okStatus();
QorStatusPtr makeStatus(int code, const std::string& message);
// The failure of a listing walk whose truncated page names no next position or the one it
// started from: reading on would return the same page without end, and stopping there would
// pass a partial listing off as whole.
QorStatusPtr stalledListing(const StringPtr& bucket, const StringPtr& prefix,
                            const StringPtr& marker);
// Records a failed status in the map (its message handle with its code).
void recordFailure(QorFailureMap& failures, const QorStatus& status);
// A new status from the map's first entry, or null when the map is empty.
QorStatusPtr firstFailure(QorFailureMap& failures);
// Every failure in map order: the messages joined without separator, the last entry's code;
// null when the map is empty. Empties the map.
QorStatusPtr drainFailures(QorFailureMap& failures);
// Options that send only the prefix-link destination header, with the given value, and
// otherwise talk to the same store as `options`.
std::shared_ptr<QorRequestOptions> prefixOptions(const QorRequestOptions& options,
                                                 const StringPtr& prefixValue);
// The value of a request header of the options, or null.
StringPtr optionHeader(const QorRequestOptions& options, const std::string& name);
// ", errorCode: <code>, errorMessage: <message>": the tail of a failure record.
std::string failureText(const QorStatus& status);
// A flag in a record: "1" or "0".
inline const char* flagText(bool on) { return on ? "1" : "0"; }

// The options of the prefix-link feature. Requests about the source go through `source`, which
// sends the copy-source prefix as the destination prefix header when the caller's options
// carry one; lookups of the destination go through `destination`, which sends only the
// destination prefix header when the caller's options carry it. Both fall back to the options.
struct QorPrefixLinkOptions {
    explicit QorPrefixLinkOptions(const std::shared_ptr<QorRequestOptions>& options);
    std::shared_ptr<QorRequestOptions> source;
    std::shared_ptr<QorRequestOptions> destination;
};

// The text, or "" for null.
inline std::string text(const StringPtr& s) { return s ? *s : std::string(); }
inline StringPtr newText(const std::string& s = std::string()) {
    return std::make_shared<std::string>(s);
}

}  // namespace qor

// An info record of `source` written when the verbosity is above n.
#define QOR_VLOG(source, n) \
    !(FLAGS_v > (n))        \
        ? (void)0           \
        : KestrunLogVoidify() & KestrunLogMessage(source, __LINE__, KLOG_SEVERITY_INFO).stream()

namespace qor {
// Lists every key under a prefix (no delimiter) in pages of pageSize, calling onPage with each
// page's objects in reply order. Returns the first failed listing's status (after a record
// "Failed to list path <prefix>" above 98), else success. A truncated page that names no next
// position, or the one it started from, fails the listing (stalledListing).
QorStatusPtr listFlat(const std::shared_ptr<QorRequestOptions>& options, const StringPtr& bucket,
                      const StringPtr& prefix, const char* source,
                      const std::function<void(const ObjectSummaryList&)>& onPage,
                      int pageSize = 100);
}  // namespace qor
