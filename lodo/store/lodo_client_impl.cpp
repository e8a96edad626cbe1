/*
 * Stores byte-string keys and values as rows of one table: the key is a single binary primary-key
 * column and the value is a binary column. Each public method passes a private lodo* worker to
 * timed, which logs, measures the time, and returns 26000 without calling the worker when no
 * client is built. Workers catch every exception and turn it into 0, 26000 or 26001.
 * LodoClientImplBase owns the credential source, the LODOClient and doRefreshLodoClient2, which
 * rebuilds the client with refreshed keys after each failed attempt. init must run first. The
 * write-doubt flag is shared by pointer with the observer in each client configuration, so it
 * survives rebuilds.
 */
#include "lodo/store/lodo_client_impl.h"

#include <chrono>
#include <thread>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "lodo/coreimpl/lodo_exception.h"

namespace torrimo::cellvane {

using ErrorCode::kLodoConditionalUpdateError;
using ErrorCode::kUpdateLodoError;

namespace {

using namespace NsLodoConstants;

// A key in a log line: up to its first NUL byte.
std::string Printable(const StringPtr& key) {
    // A null key is logged as "<null>" instead of being dereferenced.
    if (!key) return "<null>";
    return std::string(key->c_str());
}

// Builds a single-column primary key whose binary value is the raw key bytes.
PrimaryKey KeyOf(const std::string& bytes) {
    PrimaryKey key;
    key.AddPrimaryKeyColumn(PK_NAME, PrimaryKeyValue(Blob(bytes)));
    return key;
}

std::string FirstValue(const Row& row) {
    // A row without columns reads as an empty string, the same as a row whose value is empty.
    if (row.GetColumns().empty()) return "";
    return row.GetColumns().front().GetValue().AsBinary().GetValue();
}

// Both key and value are dereferenced, so neither may be null.
RowPutChange PutChange(const std::string& table, const StringPtr& key, const StringPtr& value) {
    RowPutChange change(table, KeyOf(*key));
    change.AddColumn(COL_DEFAULT_NAME, ColumnValue(Blob(*value)));
    return change;
}

// Example: "my-table.v2" becomes "my_table_v2".
std::string NormalisedTableName(std::string name) {
    for (char& c : name) {
        if (c == '-' || c == '.') c = '_';
    }
    return name;
}

}  // namespace

LodoClientImplBase::LodoClientImplBase(const std::shared_ptr<LodoOptions>& options,
                                       const std::string& tableName,
                                       const std::shared_ptr<LodoCredentialSource>& credential,
                                       const LodoRuntime& runtime)
    : mOptions(options), mTableName(tableName), mCredential(credential), mRuntime(runtime) {}

bool LodoClientImplBase::init() {
    try {
        // With no credential source given, fixed keys come from the options. An unset field, or
        // null options, gives an empty string.
        if (!mCredential) {
            auto text = [](const StringPtr& s) { return s ? *s : std::string(); };
            mCredential = std::make_shared<FixedLodoCredential>(
                Credential{mOptions ? text(mOptions->accessKeyId) : "",
                           mOptions ? text(mOptions->accessKeySecret) : "", ""});
        }
        // Exceptions from initLodoClient, such as the invalid-endpoint exception thrown by
        // createLodoClient, are caught below and turned into false.
        return initLodoClient();
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Init Lodo client of table " << mTableName << " failed: " << e.what();
        return false;
    }
}

bool LodoClientImplBase::initLodoClient() {
    KLOG(INFO) << (mCredential->fixedKeys() ? "Use passwd LODO client."
                                            : "Use passwdless LODO client.");
    // initAuth must run before current(). The keys read here are kept in mKeys so that a later
    // updateAuth can be told which keys failed.
    mCredential->initAuth();
    mKeys = mCredential->current();
    return createLodoClient();
}

bool LodoClientImplBase::createLodoClient() {
    // Missing options, endpoint or instance name throws here. init or doRefreshLodoClient2 catches
    // it.
    if (!mOptions || !mOptions->endpoint || !mOptions->instanceName) {
        throw LODOClientException("Invalid LodoEndpoint.");
    }
    ClientConfiguration config = mRuntime.configuration;
    // The 10-second timeout overrides any value in the runtime configuration. The client's own
    // retry strategy is cleared, so repeats come from doRefreshLodoClient2.
    config.RequestTimeoutInMS = 10000;
    config.RetryStrategy = nullptr;
    // The runtime's sleep is used only when the configuration does not already provide one.
    if (mRuntime.sleep && !config.Sleep) config.Sleep = mRuntime.sleep;
    // The lambda captures a copy of the shared flag pointer, so every rebuilt client marks the
    // same flag. Only PutRow and DeleteRow attempts with a status below 200 (such as 0 for no
    // reply) or of 500 and above mark doubt. A 4xx refusal does not.
    config.AttemptObserver = [doubt = mWriteInDoubt](const std::string& action, int32_t status) {
        const bool write = action == kAPIPutRow || action == kAPIDeleteRow;
        if (write && (status < 200 || status >= 500)) *doubt = true;
    };
    mClient =
        std::make_shared<LODOClient>(*mOptions->endpoint, *mOptions->instanceName, mKeys, config);
    return true;
}

bool LodoClientImplBase::updateLodoClient() {
    // updateAuth receives the keys this client last used, then the new current keys are read and
    // the client is rebuilt with them.
    mCredential->updateAuth(mKeys);
    mKeys = mCredential->current();
    return createLodoClient();
}

void LodoClientImplBase::sleepMs(int64_t ms) const {
    // An injected sleep lets tests skip real waiting.
    if (mRuntime.sleep) {
        mRuntime.sleep(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// A failed attempt is always followed by a sleep and a rebuild, including the tenth, before the
// last code is returned. The sleep is n * (r % 3000 + 50) ms; for example n = 3 and r = 1000 gives
// 3 * 1050 = 3150 ms. At most it is 3049 ms per step, so ten failures can sleep up to 55 * 3049 =
// 167695 ms in total.
int32_t LodoClientImplBase::doRefreshLodoClient2(const std::function<int32_t()>& op) {
    int32_t code = kUpdateLodoError;
    for (int32_t n = 1;; ++n) {
        try {
            code = op();
        } catch (const std::exception& e) {
            KLOG(WARNING) << "Lodo operation on " << mTableName << " failed: " << e.what();
            code = kUpdateLodoError;
        }
        // 0 and 26001 end the loop at once. A refused conditional write is an answer, not a
        // failure, so it is never retried.
        if (code == 0 || code == kLodoConditionalUpdateError) return code;
        KLOG(INFO) << "Error code:" << code << ", do Lodo Client retry " << n;
        const uint32_t r = mRuntime.random ? mRuntime.random() : thread_safe_rand_uint32();
        sleepMs(static_cast<int64_t>(n) * static_cast<int64_t>(r % 3000 + 50));
        try {
            // mRefreshCount counts only rebuilds that succeed. A rebuild that throws is logged and
            // the loop goes on with the previous client.
            if (updateLodoClient()) {
                ++mRefreshCount;
                KLOG(INFO) << "Refresh Lodo Client AK and Token successfully after retry " << n;
            }
        } catch (const std::exception& e) {
            KLOG(WARNING) << "Refresh Lodo Client failed after retry " << n << ": " << e.what();
        }
        if (n >= MAX_RETRY_TIMES) {
            KLOG(WARNING) << "Failed after Lodo Client retry  " << MAX_RETRY_TIMES << " retries";
            return code;
        }
    }
}

LodoClientImpl::LodoClientImpl(const std::shared_ptr<LodoOptions>& options,
                               const std::string& tableName,
                               const std::shared_ptr<LodoCredentialSource>& credential,
                               const LodoRuntime& runtime)
    : LodoClientImplBase(options, NormalisedTableName(tableName), credential, runtime) {}

int32_t LodoClientImpl::timed(const std::string& startLine, const std::string& successLine,
                              const std::function<int32_t()>& inner) {
    KLOG(INFO) << startLine;
    KestrunTime watch;
    int32_t code = kUpdateLodoError;
    // mClient is null until createLodoClient succeeds, so calls made before init, or after a
    // failed init, return 26000.
    if (!mClient) {
        KLOG(WARNING) << startLine << " failed: the client is not set up";
    } else {
        code = inner();
    }
    // The success line is logged only for 0. Failures are logged by the worker.
    if (code == 0) KLOG(INFO) << successLine << " successfully, dur " << watch.elapsed2();
    return code;
}

int32_t LodoClientImpl::createTable() {
    const std::string line = "Create table " + mTableName;
    return timed(line, line, [this] { return lodoCreateTable(); });
}

int32_t LodoClientImpl::lodoCreateTable() {
    try {
        TableMeta meta(mTableName);
        // One binary primary-key column and no predefined value column; values are added per row
        // as the VALUE column.
        meta.AddPrimaryKeySchema(PK_NAME, PKT_BINARY);
        auto request = std::make_shared<CreateTableRequest>(meta, ReservedThroughput(0, 0),
                                                            TableOptions(-1, 100));
        mClient->CreateTable(request);
        return 0;
    } catch (const LODOException& e) {
        // 409 means the table already exists, which counts as success, so repeated createTable
        // calls are harmless.
        if (e.GetHttpStatus() == 409) return 0;
        KLOG(WARNING) << "Create table " << mTableName << " failed " << e.what();
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Create table " << mTableName << " failed " << e.what();
    }
    return kUpdateLodoError;
}

int32_t LodoClientImpl::deleteTable() {
    const std::string line = "Delete table " + mTableName;
    return timed(line, line, [this]() -> int32_t {
        try {
            // Any failure returns 26000, including when the table does not exist.
            mClient->DeleteTable(std::make_shared<DeleteTableRequest>(mTableName));
            return 0;
        } catch (const std::exception& e) {
            KLOG(WARNING) << "Delete table " << mTableName << " failed " << e.what();
            return kUpdateLodoError;
        }
    });
}

int32_t LodoClientImpl::get(const StringPtr& key, StringPtr& value) {
    const std::string line = "Get " + Printable(key) + " from " + mTableName;
    return timed(line, line, [&] { return lodoGetRow(key, value); });
}

int32_t LodoClientImpl::lodoGetRow(const StringPtr& key, StringPtr& value) {
    try {
        SingleRowQueryCriteria criteria(mTableName, KeyOf(*key));
        // Only the newest version of the row is read.
        criteria.SetMaxVersions(1);
        auto result = mClient->GetRow(std::make_shared<GetRowRequest>(criteria));
        const auto& row = result->GetRow();
        if (row) {
            // When value already points to a string, that string is overwritten in place, so every
            // other holder of the same pointer sees the new bytes.
            if (!value) value = std::make_shared<std::string>();
            *value = FirstValue(*row);
        } else {
            // A missing row gives 0 with a null value. Callers use the null pointer, not the code,
            // to tell that the row is absent.
            value.reset();
        }
        return 0;
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Cannot get " << Printable(key) << " failed " << e.what();
        return kUpdateLodoError;
    }
}

int32_t LodoClientImpl::put(const StringPtr& key, const StringPtr& value,
                            const std::shared_ptr<Condition>& condition) {
    const std::string line = "Put " + Printable(key) + " into " + mTableName;
    return timed(line, line, [&] { return lodoPutRow(key, value, condition); });
}

int32_t LodoClientImpl::update(const StringPtr& key, const StringPtr& value) {
    const std::string line = "Update " + Printable(key) + " into " + mTableName;
    return timed(line, line, [&] { return lodoPutRow(key, value, nullptr); });
}

int32_t LodoClientImpl::lodoPutRow(const StringPtr& key, const StringPtr& value,
                                   const std::shared_ptr<Condition>& condition) {
    try {
        RowPutChange change = PutChange(mTableName, key, value);
        // With EXPECT_NOT_EXIST, as forbidOverwritePut passes, the put is refused when the key
        // already has a row.
        if (condition) change.SetCondition(*condition);
        mClient->PutRow(std::make_shared<PutRowRequest>(change));
        return 0;
    } catch (const LODOException& e) {
        KLOG(WARNING) << "Cannot put  " << Printable(key) << " failed " << e.what();
        // Only the condition-check error becomes 26001, which doRefreshLodoClient2 does not retry.
        // update and unconditional puts can still get it only if the service reports that error
        // code.
        return e.GetErrorCode() == "LODOConditionCheckFail" ? kLodoConditionalUpdateError
                                                            : kUpdateLodoError;
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Cannot put  " << Printable(key) << " failed " << e.what();
        return kUpdateLodoError;
    }
}

int32_t LodoClientImpl::remove(const StringPtr& key) {
    const std::string line = "Delete " + Printable(key) + " from " + mTableName;
    return timed(line, line, [&] { return lodoRemove(key, nullptr); });
}

int32_t LodoClientImpl::removeIfValue(const StringPtr& key, const StringPtr& expected) {
    const std::string line = "Delete " + Printable(key) + " from " + mTableName;
    // The row must exist and its VALUE must equal `expected`. A null `expected` is compared as an
    // empty string.
    auto condition = std::make_shared<Condition>(
        EXPECT_EXIST, std::make_shared<SingleColumnCondition>(
                          COL_DEFAULT_NAME, SingleColumnCondition::EQUAL,
                          ColumnValue(Blob(expected ? *expected : std::string()))));
    return timed(line, line, [&] { return lodoRemove(key, condition); });
}

int32_t LodoClientImpl::lodoRemove(const StringPtr& key,
                                   const std::shared_ptr<Condition>& condition) {
    try {
        RowDeleteChange change(mTableName, KeyOf(*key));
        if (condition) change.SetCondition(*condition);
        mClient->DeleteRow(std::make_shared<DeleteRowRequest>(change));
        return 0;
    } catch (const LODOException& e) {
        KLOG(WARNING) << "Cannot delete " << Printable(key) << " failed " << e.what();
        // The condition-check error maps to 26001 only when a condition was set, so a plain remove
        // never returns 26001.
        return condition && e.GetErrorCode() == "LODOConditionCheckFail"
                   ? kLodoConditionalUpdateError
                   : kUpdateLodoError;
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Cannot delete " << Printable(key) << " failed " << e.what();
        return kUpdateLodoError;
    }
}

bool LodoClientImpl::checkBatchResultSuccessful(const std::shared_ptr<BatchWriteRowResult>& result,
                                                bool checkDeletes, bool checkPuts) {
    try {
        // Only the result lists for the kinds of rows the batch held are read. The first failed
        // row is logged and turns the result into false.
        std::list<BatchWriteRowResult::RowResult> rows;
        if (checkDeletes) {
            const auto& deletes = result->GetDeleteRowResults(mTableName);
            rows.insert(rows.end(), deletes.begin(), deletes.end());
        }
        if (checkPuts) {
            const auto& puts = result->GetPutRowResults(mTableName);
            rows.insert(rows.end(), puts.begin(), puts.end());
        }
        for (const auto& r : rows) {
            if (!r.IsSuccessful()) {
                KLOG(WARNING) << "Batch write error " << r.GetError().GetCode()
                              << ", error message " << r.GetError().GetMessage();
                return false;
            }
        }
        return true;
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Check batch result of " << mTableName << " failed " << e.what();
        return false;
    }
}

int32_t LodoClientImpl::sendBatch(const std::shared_ptr<BatchWriteRowRequest>& batch,
                                  bool checkDeletes, bool checkPuts) {
    try {
        auto result = mClient->BatchWriteRow(batch);
        // A thrown exception and a failed row both give 26000, so a caller cannot tell a partial
        // batch from a lost one.
        return checkBatchResultSuccessful(result, checkDeletes, checkPuts) ? 0 : kUpdateLodoError;
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Batch write into " << mTableName << " failed " << e.what();
        return kUpdateLodoError;
    }
}

int32_t LodoClientImpl::putKeys(const LodoKeyMap& keys) {
    const std::string line = "Put " + std::to_string(keys.size()) + " keys into " + mTableName;
    return timed(line, line, [&] { return lodoPutKeys(keys); });
}

// putKeys is a batch with no deletes.
int32_t LodoClientImpl::lodoPutKeys(const LodoKeyMap& keys) { return lodoPutBatch({}, keys); }

int32_t LodoClientImpl::putBatch(const std::list<StringPtr>& deletes, const LodoKeyMap& puts) {
    const std::string start = "Batch put " + std::to_string(puts.size()) + " keys and delete " +
                              std::to_string(deletes.size()) + " from " + mTableName;
    const std::string success = "Batch put " + std::to_string(puts.size()) + " keys, delete " +
                                std::to_string(deletes.size()) + " keys from " + mTableName;
    return timed(start, success, [&] { return lodoPutBatch(deletes, puts); });
}

// Deletes come first, then puts, packed into requests of at most MAX_BATCH_ROWS (200) rows.
// Example: 150 deletes and 100 puts give a first request of 150 deletes and 50 puts, sent when
// `remaining` reaches 0, then a second request of 50 puts sent at the end. The first failing
// request returns 26000, and no later request is sent.
int32_t LodoClientImpl::lodoPutBatch(const std::list<StringPtr>& deletes, const LodoKeyMap& puts) {
    std::shared_ptr<BatchWriteRowRequest> open;
    int32_t remaining = MAX_BATCH_ROWS;
    int32_t batches = 0;
    bool holdsDeletes = false;
    bool holdsPuts = false;
    // After sending, the request and both flags are reset, so the next row opens a fresh request.
    auto full = [&]() -> int32_t {
        ++batches;
        KLOG(INFO) << "Batch " << batches << " is full, send";
        const int32_t code = sendBatch(open, holdsDeletes, holdsPuts);
        open.reset();
        remaining = MAX_BATCH_ROWS;
        holdsDeletes = false;
        holdsPuts = false;
        return code;
    };
    for (const auto& key : deletes) {
        if (!open) open = std::make_shared<BatchWriteRowRequest>();
        open->AddRowDeleteChange(RowDeleteChange(mTableName, KeyOf(*key)));
        holdsDeletes = true;
        if (--remaining <= 0 && full() != 0) return kUpdateLodoError;
    }
    for (const auto& [key, value] : puts) {
        if (!open) open = std::make_shared<BatchWriteRowRequest>();
        open->AddRowPutChange(PutChange(mTableName, key, value));
        holdsPuts = true;
        if (--remaining <= 0 && full() != 0) return kUpdateLodoError;
    }
    // Rows left over are sent here. Empty inputs send nothing and return 0.
    if (open) {
        KLOG(INFO) << "Batch last " << batches + 1 << ", send";
        if (sendBatch(open, holdsDeletes, holdsPuts) != 0) return kUpdateLodoError;
    }
    return 0;
}

int32_t LodoClientImpl::listKeys(const StringPtr& start, const StringPtr& end, LodoKeyMap& out,
                                 uint64_t limit) {
    const std::string line =
        "List table " + mTableName + " range " + Printable(start) + " ~ " + Printable(end);
    return timed(line, line, [&] { return lodoListKeys(start, end, out, limit, nullptr); });
}

int32_t LodoClientImpl::listKeysWithBatch(const StringPtr& start, const StringPtr& end,
                                          LodoKeyMap& out, uint64_t limit, StringPtr& nextKey) {
    const std::string line =
        "List table " + mTableName + " range " + Printable(start) + " ~ " + Printable(end);
    return timed(line, line, [&] { return lodoListKeys(start, end, out, limit, &nextKey); });
}

int32_t LodoClientImpl::lodoListKeys(const StringPtr& start, const StringPtr& end, LodoKeyMap& out,
                                     uint64_t limit, StringPtr* nextKey) {
    try {
        PrimaryKey from;
        // A null or empty start begins at the smallest key. The start is inclusive and the end
        // below is exclusive; a null or empty end means no upper bound.
        if (start && !start->empty()) {
            from = KeyOf(*start);
        } else {
            from.AddPrimaryKeyColumn(PK_NAME, PrimaryKeyValue(InfMin()));
        }
        uint64_t remaining = limit;
        while (from.GetPrimaryKeyColumnsSize() > 0) {
            PrimaryKey to;
            if (end && !end->empty()) {
                to = KeyOf(*end);
            } else {
                to.AddPrimaryKeyColumn(PK_NAME, PrimaryKeyValue(InfMax()));
            }
            RangeRowQueryCriteria criteria(mTableName);
            criteria.SetInclusiveStartPrimaryKey(from);
            criteria.SetExclusiveEndPrimaryKey(to);
            criteria.SetDirection(RangeRowQueryCriteria::FORWARD);
            criteria.SetMaxVersions(1);
            // Only batch listing sets a row limit on the request, capped at INT32_MAX so it fits
            // the 32-bit field.
            if (nextKey != nullptr) {
                criteria.SetLimit(static_cast<int32_t>(
                    remaining > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : remaining));
            }
            auto result = mClient->GetRange(std::make_shared<GetRangeRequest>(criteria));
            uint64_t rows = 0;
            for (const auto& row : result->GetRows()) {
                ++rows;
                const auto& keyColumns = row->GetPrimaryKey().GetPrimaryKeyColumns();
                if (keyColumns.empty()) continue;
                // The returned key is the last primary-key column read as binary.
                auto key = std::make_shared<std::string>(
                    keyColumns.back().GetValue().AsBinary().GetValue());
                out.emplace(key, std::make_shared<std::string>(FirstValue(*row)));
            }
            const bool more = result->HasNextStartPrimaryKey();
            if (nextKey == nullptr) {
                // Without nextKey, only this page's row count is compared with limit. A page with
                // at least limit rows, or the last page, ends the scan.
                if (rows >= limit || !more) break;
            } else {
                // In batch mode, `remaining` shrinks by each page's rows. Example: limit 250 with
                // pages of 200 and 50 rows leaves remaining at 50 after the first page. The second
                // page's 50 rows reach it, so nextKey is set for resuming if more rows exist, and
                // is left unchanged otherwise.
                if (rows >= remaining) {
                    if (more) {
                        const auto& next = result->GetNextStartPrimaryKey().GetPrimaryKeyColumns();
                        if (!*nextKey) *nextKey = std::make_shared<std::string>();
                        **nextKey = next.back().GetValue().AsBinary().GetValue();
                    }
                    break;
                }
                remaining -= rows;
                if (!more) break;
            }
            // The next page starts at the key the service reports as the next start.
            from = result->GetNextStartPrimaryKey();
        }
        return 0;
    } catch (const std::exception& e) {
        KLOG(WARNING) << "List table " << mTableName << " failed " << e.what();
        return kUpdateLodoError;
    }
}

}  // namespace torrimo::cellvane
