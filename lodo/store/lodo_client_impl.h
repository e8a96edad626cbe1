// LodoClientImpl: byte-string keys and values kept as rows of one table of the table service
// (key column "PK_FILE_IDENTIFIER", value column "VALUE", both binary). Every operation logs,
// times itself, never throws and returns 0, kUpdateLodoError (26000) or
// kLodoConditionalUpdateError (26001, a refused conditional write). doRefreshLodoClient2 runs an
// operation up to ten times with growing random sleeps and a credential refresh after each
// failure. One owner, one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/string_ptr.h"
#include "lodo/coreimpl/lodo_client.h"
#include "lodo/coreimpl/lodo_condition.h"

namespace NsLodoConstants {
inline constexpr char PK_NAME[] = "PK_FILE_IDENTIFIER";
inline constexpr char COL_DEFAULT_NAME[] = "VALUE";
inline constexpr int32_t MAX_BATCH_ROWS = 200;
inline constexpr int32_t MAX_RETRY_TIMES = 10;
}  // namespace NsLodoConstants

namespace torrimo::cellvane {

// Table-service options of an atomic rename; an unset field is an empty pointer.
struct LodoOptions {
    StringPtr instanceName;
    StringPtr endpoint;
    StringPtr accessKeyId;
    StringPtr accessKeySecret;
    StringPtr extra;
};

// Where the keys that sign the requests come from (the process's credential manager in the
// daemon). `fixedKeys` credentials are never refreshed.
class LodoCredentialSource {
  public:
    virtual ~LodoCredentialSource() = default;
    virtual bool fixedKeys() const = 0;
    // Fetches the current keys (first use).
    virtual void initAuth() = 0;
    // Refreshes after a failure; `seen` are the keys the caller used, so a refresh that another
    // caller already made is not repeated.
    virtual void updateAuth(const Credential& seen) = 0;
    virtual Credential current() const = 0;
};

// Fixed keys, as given.
class FixedLodoCredential : public LodoCredentialSource {
  public:
    explicit FixedLodoCredential(const Credential& keys) : mKeys(keys) {}
    bool fixedKeys() const override { return true; }
    void initAuth() override {}
    void updateAuth(const Credential&) override {}
    Credential current() const override { return mKeys; }

  private:
    Credential mKeys;
};

// What the client needs of its process: sleeps, random numbers and the client settings.
struct LodoRuntime {
    std::function<void(int64_t milliseconds)> sleep;  // null: the thread sleeps
    std::function<uint32_t()> random;                 // null: thread_safe_rand_uint32
    ClientConfiguration configuration;                // RequestTimeoutInMS is set to 10000
};

using LodoKeyMap = StringPtrMap;

class LodoClientImplBase {
  public:
    LodoClientImplBase(const std::shared_ptr<LodoOptions>& options, const std::string& tableName,
                       const std::shared_ptr<LodoCredentialSource>& credential,
                       const LodoRuntime& runtime);
    virtual ~LodoClientImplBase() = default;

    // Resolves the credential and builds the client; false (logged) when that fails.
    virtual bool init();
    bool initLodoClient();
    bool createLodoClient();
    bool updateLodoClient();
    // Runs `op` until it returns 0 or 26001, at most ten times, sleeping and refreshing the
    // credential after each failure. An exception of `op` or of the refresh counts as 26000.
    int32_t doRefreshLodoClient2(const std::function<int32_t()>& op);

    const std::string& tableName() const { return mTableName; }
    // True once a write attempt since the last clearWriteDoubt ended without a reply or with a
    // server failure: it may have been applied although the caller saw no success.
    bool writeInDoubt() const { return *mWriteInDoubt; }
    void clearWriteDoubt() { *mWriteInDoubt = false; }
    // Number of client rebuilds after failures (for tests and logs).
    int32_t refreshCount() const { return mRefreshCount; }

  protected:
    void sleepMs(int64_t ms) const;

    std::shared_ptr<LodoOptions> mOptions;
    std::shared_ptr<LODOClient> mClient;
    std::string mTableName;
    Credential mKeys;
    std::shared_ptr<LodoCredentialSource> mCredential;
    LodoRuntime mRuntime;
    int32_t mRefreshCount = 0;
    std::shared_ptr<bool> mWriteInDoubt = std::make_shared<bool>(false);
};

class LodoClientImpl : public LodoClientImplBase {
  public:
    // '-' and '.' in the table name become '_'.
    LodoClientImpl(const std::shared_ptr<LodoOptions>& options, const std::string& tableName,
                   const std::shared_ptr<LodoCredentialSource>& credential,
                   const LodoRuntime& runtime = {});

    int32_t createTable();
    int32_t deleteTable();
    int32_t get(const StringPtr& key, StringPtr& value);
    int32_t put(const StringPtr& key, const StringPtr& value,
                const std::shared_ptr<Condition>& condition);
    int32_t update(const StringPtr& key, const StringPtr& value);
    int32_t remove(const StringPtr& key);
    // Deletes the row only while it exists and its value equals `expected`.
    int32_t removeIfValue(const StringPtr& key, const StringPtr& expected);
    int32_t putKeys(const LodoKeyMap& keys);
    int32_t putBatch(const std::list<StringPtr>& deletes, const LodoKeyMap& puts);
    int32_t listKeys(const StringPtr& start, const StringPtr& end, LodoKeyMap& out, uint64_t limit);
    int32_t listKeysWithBatch(const StringPtr& start, const StringPtr& end, LodoKeyMap& out,
                              uint64_t limit, StringPtr& nextKey);

    bool checkBatchResultSuccessful(const std::shared_ptr<BatchWriteRowResult>& result,
                                    bool checkDeletes, bool checkPuts);

  private:
    int32_t lodoCreateTable();
    int32_t lodoGetRow(const StringPtr& key, StringPtr& value);
    int32_t lodoPutRow(const StringPtr& key, const StringPtr& value,
                       const std::shared_ptr<Condition>& condition);
    int32_t lodoRemove(const StringPtr& key, const std::shared_ptr<Condition>& condition);
    int32_t lodoPutKeys(const LodoKeyMap& keys);
    int32_t lodoPutBatch(const std::list<StringPtr>& deletes, const LodoKeyMap& puts);
    int32_t lodoListKeys(const StringPtr& start, const StringPtr& end, LodoKeyMap& out,
                         uint64_t limit, StringPtr* nextKey);
    int32_t sendBatch(const std::shared_ptr<BatchWriteRowRequest>& batch, bool checkDeletes,
                      bool checkPuts);
    int32_t timed(const std::string& startLine, const std::string& successLine,
                  const std::function<int32_t()>& inner);
};

}  // namespace torrimo::cellvane
