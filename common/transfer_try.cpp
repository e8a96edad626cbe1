/*
 * Implements TransferTry. Both constructors fix the address list and the clock, then startRotation
 * picks the start offset from the clock and clears the try count. nextAddress walks the list once
 * from there, and reset starts a new walk with a fresh offset.
 */
#include "common/transfer_try.h"

#include "common/kestrun_time.h"
#include "common/str_util.h"

namespace {

int64_t wallClockMillis() { return KestrunTime::currentTimeMillis(); }

}  // namespace

TransferTry::TransferTry(const TextList& addresses, Clock clock)
    : _addresses(addresses), _clock(clock ? clock : &wallClockMillis) {
    startRotation();
}

TransferTry::TransferTry(const Text& addresses, Clock clock)
    : _addresses(std::make_shared<std::vector<std::shared_ptr<std::string>>>()),
      _clock(clock ? clock : &wallClockMillis) {
    if (addresses) {
        StrUtil::splitString(*addresses, ";", *_addresses);
    }
    startRotation();
}

void TransferTry::startRotation() {
    int32_t n = getReplica();
    // Casting to unsigned before the modulo keeps the offset non-negative for any clock value;
    // with no addresses the offset is 0.
    _start = n > 0 ? static_cast<int32_t>(static_cast<uint64_t>(_clock()) % n) : 0;
    _tries = 0;
}

TransferTry::Text TransferTry::nextAddress() {
    int32_t n = getReplica();
    int32_t k = _tries;
    if (k >= n) {
        return nullptr;
    }
    ++_tries;
    // The first address handed out is the one after _start: with 3 addresses and a clock of 10,
    // _start is 1 and the order is 2, 0, 1, then null.
    return (*_addresses)[(_start + k + 1) % n];
}

void TransferTry::reset() { startRotation(); }

bool TransferTry::contains(const Text& address) const {
    // Null list entries are skipped, and the comparison is by content.
    if (!address || address->empty() || !_addresses) {
        return false;
    }
    for (const auto& entry : *_addresses) {
        if (entry && *entry == *address) {
            return true;
        }
    }
    return false;
}

int32_t TransferTry::getReplica() const {
    return _addresses ? static_cast<int32_t>(_addresses->size()) : 0;
}
