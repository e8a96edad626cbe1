/*
 * Combines the CRCs of consecutive pieces of data into the CRC of their concatenation, using only
 * each piece's CRC and length. A composer keeps three pieces of state between calls: the running
 * CRC of the current stripe, the position reached in that stripe, and the bytes emitted so far.
 * Each update folds one piece into the running CRC and advances the position; when a stripe fills,
 * its CRC is appended big-endian and the state resets. The factories make the stripe unbounded, so
 * only `digest` flushes the single pending value. Every CrcUtil error is caught, logged and
 * returned as -1.
 */
#include "modes/vnf/crc_composer.h"

#include <limits>
#include <stdexcept>

#include "client/bulk_crc.h"
#include "client/crc_util.h"
#include "common/kestrun_log_message.h"

namespace {
// The stripe length the factories use. No real input total reaches INT64_MAX, so the stripe never
// fills inside `update` and `digest` emits the one value.
constexpr int64_t kUnboundedStripe = std::numeric_limits<int64_t>::max();

// Writes the most significant byte first, so 0x12345678 becomes the bytes 12 34 56 78.
void appendBigEndian(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}
}  // namespace

std::shared_ptr<CrcComposer> CrcComposer::newCrcComposer(int64_t bytesPerCrcHint) {
    // The int32 cast only carries the bit pattern; the other factory casts it back to uint32
    // unchanged.
    return newCrcComposer(static_cast<int32_t>(kCrc32cPolynomial), bytesPerCrcHint);
}

std::shared_ptr<CrcComposer> CrcComposer::newCrcComposer(int32_t polynomial,
                                                         int64_t bytesPerCrcHint) {
    const auto poly = static_cast<uint32_t>(polynomial);
    uint32_t monomial = 0;
    try {
        // Computed once, so pieces whose length equals the hint skip a monomial computation of
        // their own in `update`.
        monomial = CrcUtil::getMonomial(bytesPerCrcHint, poly);
    } catch (const std::exception& e) {
        // A negative hint: no piece can match it, so the monomial is never used.
        KLOG(WARNING) << "Crc util runtime error: " << e.what();
    }
    return std::make_shared<CrcComposer>(poly, monomial, bytesPerCrcHint, kUnboundedStripe);
}

CrcComposer::CrcComposer(uint32_t polynomial, uint32_t hintMonomial, int64_t hintBytes,
                         int64_t stripeLength)
    : _polynomial(polynomial),
      _hintMonomial(hintMonomial),
      _hintBytes(hintBytes),
      _stripeLength(stripeLength) {}

int32_t CrcComposer::update(uint32_t crc, int64_t bytes) {
    try {
        if (bytes < 0) {
            // getMonomial refuses it too, but only on the compose path; refuse it for every piece.
            throw std::runtime_error("lengthBytes must be positive, got " + std::to_string(bytes));
        }
        // Written as a subtraction so that position + bytes cannot overflow near INT64_MAX.
        // Example: with a stripe of 1024 at position 1000, a 100-byte piece is refused and the
        // state stays as it was.
        if (bytes > _stripeLength - _positionInStripe) {
            KLOG(WARNING) << "Current position in stripe " << _positionInStripe
                          << " after advancing by bytesPerCrc " << bytes
                          << " exceeds stripeLength " << _stripeLength
                          << " without stripe alignment";
            return -1;
        }
        uint32_t next;
        // A zero running CRC is read as "nothing folded yet in this stripe", so the piece's own
        // CRC becomes the running value.
        if (_currentCrc == 0) {
            next = crc;
        } else if (bytes == _hintBytes) {
            next = CrcUtil::composeWithMonomial(_currentCrc, crc, _hintMonomial, _polynomial);
        } else {
            next = CrcUtil::compose(_currentCrc, crc, bytes, _polynomial);
        }
        _currentCrc = next;
        _positionInStripe += bytes;
        // The stripe is exactly full: its CRC is emitted and the next piece starts a fresh stripe.
        if (_positionInStripe == _stripeLength) {
            appendBigEndian(_digestStream, _currentCrc);
            _currentCrc = 0;
            _positionInStripe = 0;
        }
        return 0;
    } catch (const std::exception& e) {
        KLOG(WARNING) << "Crc util runtime error: " << e.what();
        return -1;
    }
}

int32_t CrcComposer::update(const char* crcs, int64_t offset, int64_t length, int64_t bytesPerCrc) {
    // A length of 0 passes and adds nothing. If a piece fails partway through, the pieces before
    // it stay folded in.
    if (length % 4 != 0 || length < 0 || offset < 0) {
        KLOG(WARNING) << "Trying to update CRC from byte array with length " << length
                      << " at offset " << offset << " which is not a multiple of " << 4;
        return -1;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(crcs);
    // Reads one 4-byte CRC per step. For example, length 12 yields pieces at offset, offset+4 and
    // offset+8, each taken as bytesPerCrc long.
    for (int64_t i = offset; i < offset + length; i += 4) {
        if (update(CrcUtil::readInt(bytes, i), bytesPerCrc) != 0) {
            return -1;
        }
    }
    return 0;
}

std::shared_ptr<std::string> CrcComposer::digest() {
    // Flushes a partly filled stripe so its CRC is not lost.
    if (_positionInStripe > 0) {
        appendBigEndian(_digestStream, _currentCrc);
        _currentCrc = 0;
        _positionInStripe = 0;
    }
    auto out = std::make_shared<std::string>(std::move(_digestStream));
    // A moved-from string is valid but unspecified, so clearing it is what makes the next call
    // start from an empty digest.
    _digestStream.clear();
    return out;
}
