/*
 * Wraps one LodoClientImpl and sends every operation through its doRefreshLodoClient2 retry loop,
 * so each call may run several attempts with sleeps and client rebuilds in between. Most methods
 * pass their work straight through. The two conditional writes, forbidOverwritePut and
 * removeIfValue, also check the row afterwards. A retry can repeat a write whose earlier attempt
 * was applied but got no reply, so a 26001 refusal after such an attempt is checked against the
 * row's current state. The only state they share is the inner client's write-doubt flag: it is
 * cleared before the conditional call and read after it.
 */
#include "lodo/store/atomic_rename_lodo_client.h"

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"

namespace torrimo::cellvane {

using ErrorCode::kLodoConditionalUpdateError;
using ErrorCode::kUpdateLodoError;

// A null tableName becomes an empty name. LodoClientImpl then replaces '-' and '.' in the name
// with '_'.
AtomicRenameLodoClient::AtomicRenameLodoClient(
    const std::shared_ptr<LodoOptions>& options, const StringPtr& tableName,
    const std::shared_ptr<LodoCredentialSource>& credential, const LodoRuntime& runtime)
    : mClient(std::make_shared<LodoClientImpl>(options, tableName ? *tableName : std::string(),
                                               credential, runtime)) {}

bool AtomicRenameLodoClient::init() {
    // The client is built first, because createTable needs it and its timed wrapper returns 26000
    // while no client exists.
    if (!mClient->init()) return false;
    // createTable also returns 0 when the table already exists (HTTP 409), so init succeeds
    // against an existing lock table.
    const int32_t code = mClient->doRefreshLodoClient2([this] { return mClient->createTable(); });
    if (code != 0) return false;
    KLOG(INFO) << "init AtomicRenameLodoClient successful";
    return true;
}

int32_t AtomicRenameLodoClient::createTable() {
    return mClient->doRefreshLodoClient2([this] { return mClient->createTable(); });
}

int32_t AtomicRenameLodoClient::deleteTable() {
    return mClient->doRefreshLodoClient2([this] { return mClient->deleteTable(); });
}

int32_t AtomicRenameLodoClient::get(const StringPtr& key, StringPtr& value) {
    return mClient->doRefreshLodoClient2([&] { return mClient->get(key, value); });
}

int32_t AtomicRenameLodoClient::put(const StringPtr& key, const StringPtr& value) {
    return mClient->doRefreshLodoClient2([&] { return mClient->put(key, value, nullptr); });
}

int32_t AtomicRenameLodoClient::forbidOverwritePut(const StringPtr& key, const StringPtr& value) {
    // An attempt that failed may still have written the row (its reply was lost); a refusal
    // after it is then our own row, which the read-back tells.
    mClient->clearWriteDoubt();
    // Each attempt that ends without a reply or with a 5xx status sets the doubt flag through the
    // observer installed in the client configuration.
    const int32_t code = mClient->doRefreshLodoClient2(
        [&] { return mClient->put(key, value, std::make_shared<Condition>(EXPECT_NOT_EXIST)); });
    // The code is returned unchanged on success, on any error other than 26001, or on 26001 when
    // no attempt was in doubt. Example: attempt 1 times out after the server stored the row, so
    // doubt is set; attempt 2 is refused with 26001; the read-back below then decides.
    if (code != kLodoConditionalUpdateError || !mClient->writeInDoubt()) return code;
    StringPtr current;
    const int32_t read = mClient->doRefreshLodoClient2([&] { return mClient->get(key, current); });
    // Only a successful read that finds a row holding exactly `value` turns the refusal into 0. A
    // failed read, an absent row or a different value keeps 26001.
    if (read == 0 && current && value && *current == *value) {
        KLOG(INFO) << "Lock row written by an attempt whose reply was lost";
        return 0;
    }
    return kLodoConditionalUpdateError;
}

int32_t AtomicRenameLodoClient::update(const StringPtr& key, const StringPtr& value) {
    return mClient->doRefreshLodoClient2([&] { return mClient->update(key, value); });
}

int32_t AtomicRenameLodoClient::remove(const StringPtr& key) {
    return mClient->doRefreshLodoClient2([&] { return mClient->remove(key); });
}

int32_t AtomicRenameLodoClient::removeIfValue(const StringPtr& key, const StringPtr& expected) {
    // A failed attempt may have deleted the row already; a refusal after it means "gone" only
    // when the row is absent now.
    mClient->clearWriteDoubt();
    const int32_t code =
        mClient->doRefreshLodoClient2([&] { return mClient->removeIfValue(key, expected); });
    // Same gate as in forbidOverwritePut: only a refused attempt that followed a doubtful one is
    // checked again.
    if (code != kLodoConditionalUpdateError || !mClient->writeInDoubt()) return code;
    StringPtr current;
    const int32_t read = mClient->doRefreshLodoClient2([&] { return mClient->get(key, current); });
    // lodoGetRow resets `current` to null when no row exists, so a successful read with a null
    // result means the row is gone and the removal counts as done. A failed read keeps 26001.
    return read == 0 && !current ? 0 : kLodoConditionalUpdateError;
}

int32_t AtomicRenameLodoClient::putKeys(const LodoKeyMap& keys) {
    return mClient->doRefreshLodoClient2([&] { return mClient->putKeys(keys); });
}

int32_t AtomicRenameLodoClient::putBatch(const std::list<StringPtr>& deletes,
                                         const LodoKeyMap& puts) {
    return mClient->doRefreshLodoClient2([&] { return mClient->putBatch(deletes, puts); });
}

int32_t AtomicRenameLodoClient::listKeys(const StringPtr& start, const StringPtr& end,
                                         LodoKeyMap& out, uint64_t limit) {
    return mClient->doRefreshLodoClient2([&] { return mClient->listKeys(start, end, out, limit); });
}

int32_t AtomicRenameLodoClient::listKeysWithBatch(const StringPtr& start, const StringPtr& end,
                                                  LodoKeyMap& out, uint64_t limit,
                                                  StringPtr& nextKey) {
    return mClient->doRefreshLodoClient2(
        [&] { return mClient->listKeysWithBatch(start, end, out, limit, nextKey); });
}

}  // namespace torrimo::cellvane
