/*
 * Takes and releases one rename lock row through an AtomicRenameLodoClient. takeRenameLockRow
 * initialises the store, then tries a put that may not overwrite, using the caller's clock as the
 * value. If that put is refused, it reads the row, works out its age, and deletes a row that is
 * too old only while the row still holds the text it read. It still reports the refusal.
 * releaseRenameLockRow performs the same conditional delete with the value the holder got back
 * from the take.
 */
#include "lodo/store/rename_lock_row.h"

#include <cerrno>
#include <cstdlib>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"

namespace torrimo::cellvane {

namespace {

// Accepts only a whole decimal string. "12x" stops at 'x' and is rejected, an empty string is
// rejected, and an out-of-range number sets errno and is rejected. On any rejection `out` is left
// untouched.
bool ParseMillis(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    // strtoll sets errno only on failure, so it is cleared first; a stale errno would otherwise
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    *out = v;
    return true;
}

// A null key logs as an empty name instead of being dereferenced.
std::string KeyText(const StringPtr& key) { return key ? *key : std::string(); }

}  // namespace

RenameLockRowResult takeRenameLockRow(AtomicRenameLodoClient& store, const std::string& tableName,
                                      const StringPtr& key, int64_t nowMs, int64_t timeoutMs) {
    RenameLockRowResult result;
    if (!store.init()) {
        result.errorCode = ErrorCode::kUpdateLodoError;
        result.errorMessage = "failed init LodoClient.";
        return result;
    }
    // The same shared string is written and handed back in `value`, so the release can condition
    // its delete on exactly this text.
    auto value = std::make_shared<std::string>(std::to_string(nowMs));
    const int32_t code = store.forbidOverwritePut(key, value);
    if (code == 0) {
        result.locked = true;
        result.value = value;
        KLOG(INFO) << "Successfully write " << KeyText(key) << " row to table " << tableName;
        return result;
    }
    // Any refusal or failure of the put leaves `locked` false with this code, even when a
    // left-behind row is deleted below.
    result.errorCode = code;
    result.errorMessage = "failed write " + KeyText(key) + " row to table " + tableName;

    StringPtr seen;
    // The return code of get is ignored; only whether `seen` is null or empty decides what
    // follows.
    store.get(key, seen);
    if (!seen || seen->empty()) {
        KLOG(ERROR) << "Failed to get write time of key: " << KeyText(key);
    }
    if (!seen) return result;  // no row left to judge
    int64_t writtenMs = 0;
    // Unparsable or empty text counts as time 0, so its age equals `nowMs` and exceeds any shorter
    // time-out.
    if (!ParseMillis(*seen, &writtenMs)) {
        KLOG(ERROR) << "Failed to parse write time of key: " << KeyText(key);
        writtenMs = 0;
    }
    KLOG(INFO) << "Atomic rename timeout is: " << timeoutMs;
    // Only a strictly greater age deletes. With a row at 1000 and a 30000 time-out, now 31000
    // gives age 30000 and keeps the row, while 31001 deletes it. A row dated in the future gives a
    // negative age and is kept.
    const int64_t age = nowMs - writtenMs;
    if (age <= timeoutMs) return result;
    KLOG(INFO) << "rename lock has been existing " << age
               << " milliseconds, atomic rename is timeout, start to delete key" << KeyText(key)
               << " from table " << tableName;
    // Conditioning on `seen` keeps a lock that another client wrote after the read.
    const int32_t removed = store.removeIfValue(key, seen);
    if (removed == 0) {
        KLOG(INFO) << "Successfully delete " << KeyText(key) << " from table " << tableName;
    } else if (removed == ErrorCode::kLodoConditionalUpdateError) {
        KLOG(INFO) << "Left-behind lock " << KeyText(key) << " of table " << tableName
                   << " was taken over meanwhile; kept";
    } else {
        // Only a failure other than a changed row replaces the put's error code.
        result.errorCode = removed;
        result.errorMessage = "failed delete " + KeyText(key) + " from table " + tableName;
    }
    return result;
}

int32_t releaseRenameLockRow(AtomicRenameLodoClient& store, const std::string& tableName,
                             const StringPtr& key, const StringPtr& value,
                             std::string* errorMessage) {
    // With another holder's value, the condition fails and the row stays.
    const int32_t code = store.removeIfValue(key, value);
    if (code == 0) {
        KLOG(INFO) << "Successfully delete " << KeyText(key) << " from table " << tableName;
    } else if (errorMessage != nullptr) {
        *errorMessage = "failed delete " + KeyText(key) + " from table " + tableName;
    }
    return code;
}

}  // namespace torrimo::cellvane
