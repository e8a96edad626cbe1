/*
 * Thin wrappers over crc_gf for joining reflected 32-bit CRCs, plus big-endian word packing,
 * checksum file naming and a logging front end to bulk_crc. compose works out the monomial from
 * the length of B and hands it to composeWithMonomial, which multiplies crcA by it and XORs in
 * crcB. A caller joining many pieces of the same length can compute the monomial once with
 * getMonomial and then call composeWithMonomial directly.
 */
#include "client/crc_util.h"

#include <stdexcept>

#include "client/crc_gf.h"
#include "common/kestrun_log_message.h"

uint32_t CrcUtil::galoisFieldMultiply(uint32_t p, uint32_t q, uint32_t m) {
    return crc_gf::multiply(p, q, m);
}

uint32_t CrcUtil::getMonomial(int64_t lengthBytes, uint32_t m) {
    // Only negative lengths are rejected. A length of 0 passes and yields 0x80000000, the
    // polynomial 1.
    if (lengthBytes < 0) {
        throw std::runtime_error("lengthBytes must be positive, got " +
                                 std::to_string(lengthBytes));
    }
    return crc_gf::monomial(lengthBytes, m);
}

uint32_t CrcUtil::composeWithMonomial(uint32_t crcA, uint32_t crcB, uint32_t monomial, uint32_t m) {
    // Multiplying crcA by x^(8·len B) advances its register over as many zero bytes as B holds,
    // and XOR with crcB then gives the CRC of A followed by B. With a length of 0 the monomial is
    // 1, so the result is crcA ^ crcB.
    return galoisFieldMultiply(crcA, monomial, m) ^ crcB;
}

uint32_t CrcUtil::compose(uint32_t crcA, uint32_t crcB, int64_t lengthB, uint32_t m) {
    return composeWithMonomial(crcA, crcB, getMonomial(lengthB, m), m);
}

uint32_t CrcUtil::readInt(const uint8_t* buf, int64_t offset) {
    const uint8_t* p = buf + offset;
    // The bytes 0x12 0x34 0x56 0x78 read as 0x12345678, and intToBytes writes them back in the
    // same order. There is no bounds check, so four bytes from offset must exist.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

std::shared_ptr<std::string> CrcUtil::intToBytes(uint32_t value) {
    auto out = std::make_shared<std::string>(4, '\0');
    (*out)[0] = static_cast<char>(value >> 24);
    (*out)[1] = static_cast<char>(value >> 16);
    (*out)[2] = static_cast<char>(value >> 8);
    (*out)[3] = static_cast<char>(value);
    return out;
}

std::shared_ptr<std::string> CrcUtil::getChecksumFileName(const std::shared_ptr<std::string>& path,
                                                          int32_t index) {
    // A path of "a" with index 3 gives "a.meta.3".
    return std::make_shared<std::string>(*path + ".meta." + std::to_string(index));
}

int32_t CrcUtil::computeChunkedSums(int32_t bytesPerChecksum, int32_t checksumType, uint32_t* sums,
                                    const uint8_t* data, int32_t dataLength, bool verify) {
    if (checksumType == kChecksumTypeInvalid) {
        KLOG(WARNING) << "Invalid CRC type " << checksumType;
        return -1;
    }
    // A negative length would be read as a huge unsigned one.
    if (dataLength < 0) {
        KLOG(WARNING) << "Invalid data length " << dataLength;
        return -1;
    }
    const auto length = static_cast<uint64_t>(dataLength);
    int32_t ret;
    // An error record is passed only when verifying, so that the failing chunk's offset (the chunk
    // pointer minus data) and both sums can be logged.
    if (verify) {
        crc32_error error{};
        ret = bulk_crc(data, length, sums, checksumType, bytesPerChecksum, &error);
        if (ret == -1) {
            KLOG(WARNING) << "Verify checksum failed for data start from position"
                          << (error.failedChunk - data) << ", expected crc " << error.storedSum
                          << ", got crc " << error.computedSum;
            return -1;
        }
    } else {
        ret = bulk_crc(data, length, sums, checksumType, bytesPerChecksum, nullptr);
    }
    // Any other non-zero code from bulk_crc, in either mode, is also reduced to -1.
    if (ret != 0) {
        KLOG(WARNING) << "Bad response code " << ret;
        return -1;
    }
    return 0;
}
