#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/string_ptr.h"

// Rotation over the replica addresses of one blocklet: hands out every address once, starting
// after a time-derived position, so that readers spread over the replicas. Belongs to one
// reader; not thread-safe.
class TransferTry {
  public:
    using Text = StringPtr;
    using TextList = StringPtrListPtr;
    // Milliseconds since the epoch; the start offset is derived from it.
    using Clock = int64_t (*)();

    // Takes the list (shared, not copied). A null clock uses the wall clock.
    explicit TransferTry(const TextList& addresses, Clock clock = nullptr);
    // Addresses separated by ";"; blanks around them and empty pieces are dropped.
    explicit TransferTry(const Text& addresses, Clock clock = nullptr);

    // The next address, or null once every address has been handed out since the last reset.
    Text nextAddress();
    void reset();
    bool contains(const Text& address) const;
    int32_t getReplica() const;

  private:
    void startRotation();

    TextList _addresses;
    int32_t _start = 0;
    int32_t _tries = 0;
    Clock _clock;
};
