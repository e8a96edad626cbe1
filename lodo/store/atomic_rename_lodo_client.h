// AtomicRenameLodoClient: atomic-rename locks as rows of one lock table. A lock is taken with
// forbidOverwritePut (a write that may not overwrite a row), read with get and released with
// removeIfValue, which deletes the row only while it still holds the value the caller read or
// wrote, so no holder deletes another's live lock. Every operation runs through the key-value
// client's retry wrapper and returns a status code; nothing throws.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "lodo/store/lodo_client_impl.h"

namespace torrimo::cellvane {

class AtomicRenameLodoClient {
  public:
    AtomicRenameLodoClient(const std::shared_ptr<LodoOptions>& options, const StringPtr& tableName,
                           const std::shared_ptr<LodoCredentialSource>& credential,
                           const LodoRuntime& runtime = {});

    // Sets the client up and makes sure the lock table exists.
    bool init();
    int32_t createTable();
    int32_t deleteTable();
    int32_t get(const StringPtr& key, StringPtr& value);
    int32_t put(const StringPtr& key, const StringPtr& value);
    // 0 when this call wrote the row, 26001 when a row with the key exists.
    int32_t forbidOverwritePut(const StringPtr& key, const StringPtr& value);
    int32_t update(const StringPtr& key, const StringPtr& value);
    int32_t remove(const StringPtr& key);
    // 0 when the row held `expected` and is gone, 26001 when it is absent or holds another
    // value.
    int32_t removeIfValue(const StringPtr& key, const StringPtr& expected);
    int32_t putKeys(const LodoKeyMap& keys);
    int32_t putBatch(const std::list<StringPtr>& deletes, const LodoKeyMap& puts);
    int32_t listKeys(const StringPtr& start, const StringPtr& end, LodoKeyMap& out, uint64_t limit);
    int32_t listKeysWithBatch(const StringPtr& start, const StringPtr& end, LodoKeyMap& out,
                              uint64_t limit, StringPtr& nextKey);

    LodoClientImpl& client() { return *mClient; }

  private:
    std::shared_ptr<LodoClientImpl> mClient;
};

}  // namespace torrimo::cellvane
