/*
 * Produces the checksums of data: arrays of per-chunk CRCs through the pipelined bulk_crc routine,
 * MD5 digests through OpenSSL, an MD5 over block MD5s padded to a power of two, and composite CRCs
 * that fold many chunk or block CRCs into one value with CrcComposer. The methods share no state
 * beyond the chunk size and CRC type given to the constructor. computeCompositeCrc folds a CRC
 * array of one value per chunk, while makeCompositeCrcResult folds one CRC per block using the
 * block lengths passed in.
 */
#include "modes/vnf/data_checksum.h"

#include <openssl/evp.h>

#include "client/blocklet_buffer.h"
#include "client/bulk_crc.h"
#include "client/crc_util.h"
#include "common/kestrun_log_message.h"
#include "modes/vnf/crc_composer.h"

DataChecksum::DataChecksum(int32_t bytesPerChecksum, int32_t crcType)
    : _bytesPerChecksum(bytesPerChecksum), _crcType(crcType) {}

// Four bytes per kBytesPerCrc-sized chunk, rounded up: a length of exactly kBytesPerCrc gives 4,
// and one byte more gives 8. Lengths of 0 or below never reach it from computeChecksum.
int64_t DataChecksum::getChecksumSize(int64_t length) {
    return ((length - 1) / kBytesPerCrc) * 4 + 4;
}

std::shared_ptr<MallocBlockletBuffer> DataChecksum::computeChecksum(const char* data,
                                                                    int64_t length) const {
    if (length <= 0) {
        return nullptr;
    }
    const int64_t size = getChecksumSize(length);
    // The buffer is created with size 0; its size is set only once bulk_crc has succeeded.
    auto buffer = std::make_shared<MallocBlockletBuffer>(0, size);
    if (buffer->data == nullptr) {
        KLOG(WARNING) << "Failed to allocate " << size << " bytes of chunk checksums";
        return nullptr;
    }
    // The pipelined routine takes 64-bit lengths; CrcUtil's wrapper would cap them at 2 GiB.
    const int32_t ret = bulk_crc(reinterpret_cast<const uint8_t*>(data),
                                 static_cast<uint64_t>(length),
                                 reinterpret_cast<uint32_t*>(buffer->data), _crcType,
                                 _bytesPerChecksum, nullptr);
    if (ret != 0) {
        KLOG(WARNING) << "Bad response code " << ret;
        return nullptr;
    }
    // Reached only on success, so a caller never gets a buffer whose size claims CRCs that were
    // not written.
    buffer->size = size;
    return buffer;
}

// A one-shot MD5 through EVP_Digest. It returns 0 without checking EVP_Digest's result, and `out`
// receives digestLength bytes.
int32_t DataChecksum::computeMd5Crc(const char* data, int64_t length,
                                    std::shared_ptr<std::string>& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(data, static_cast<size_t>(length), digest, &digestLength, EVP_md5(), nullptr);
    out = std::make_shared<std::string>(reinterpret_cast<const char*>(digest), digestLength);
    return 0;
}

int32_t DataChecksum::makeMd5CrcResult(std::stringstream& blockMd5s,
                                       std::shared_ptr<std::string>& out) {
    std::string bytes = blockMd5s.str();
    const int64_t size = static_cast<int64_t>(bytes.size());
    // The padded length is the smallest power of two that is at least 32 and not below the input
    // size. Three 16-byte MD5s (48 bytes) pad to 64, and an empty stream pads to 32 zero bytes.
    int64_t target = 32;
    while (target < size) {
        target <<= 1;
    }
    if (target > size) {
        const std::string zeros(static_cast<size_t>(target - size), '\0');
        // The zeros go into the caller's stream as well as the local copy, so the stream ends up
        // holding exactly the bytes that were hashed.
        blockMd5s.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        bytes.append(zeros);
    }
    computeMd5Crc(bytes.data(), static_cast<int64_t>(bytes.size()), out);
    KVLOG(99) << "Successfully compute md5 crc result, size " << out->size();
    return 0;
}

// Refuses a negative length and a non-positive chunk size, since the chunk size is used as a
// divisor below.
int32_t DataChecksum::computeCompositeCrc(const char* crcs, int64_t dataLength,
                                          std::shared_ptr<std::string>& out) const {
    if (dataLength < 0 || _bytesPerChecksum <= 0) {
        return -1;
    }
    auto composer = CrcComposer::newCrcComposer(_bytesPerChecksum);
    // Whole chunks each contribute one CRC of _bytesPerChecksum bytes. For example, 1300 bytes at
    // 512 per chunk gives 2 full chunks (8 CRC bytes) and a 276-byte tail whose CRC is read at
    // offset 8.
    const int64_t full = dataLength / _bytesPerChecksum;
    if (composer->update(crcs, 0, full * 4, _bytesPerChecksum) != 0) {
        return -1;
    }
    const int64_t rest = dataLength % _bytesPerChecksum;
    // The tail is folded with its true length, because a CRC composed with the full chunk length
    // would describe different data. A dataLength of 0 adds nothing, so the digest comes back
    // empty.
    if (rest > 0) {
        const uint32_t last = CrcUtil::readInt(reinterpret_cast<const uint8_t*>(crcs), full * 4);
        if (composer->update(last, rest) != 0) {
            return -1;
        }
    }
    out = composer->digest();
    return 0;
}

int32_t DataChecksum::makeCompositeCrcResult(
    int64_t length, const char* blockCrcs,
    const std::shared_ptr<std::vector<int64_t>>& blockLengths, int32_t& out) {
    // With no blocks the result is 0, and the call still reports success.
    if (!blockLengths || blockLengths->empty()) {
        out = 0;
        return 0;
    }
    const auto* crcs = reinterpret_cast<const uint8_t*>(blockCrcs);
    const size_t count = blockLengths->size();
    // The first block's length becomes the hint, so equal-sized blocks reuse one precomputed
    // monomial.
    auto composer = CrcComposer::newCrcComposer((*blockLengths)[0]);
    int64_t sum = 0;
    // Every block but the last is folded with its reported length, and `sum` totals those lengths.
    // The return values of these updates are not checked.
    for (size_t i = 0; i + 1 < count; ++i) {
        sum += (*blockLengths)[i];
        composer->update(CrcUtil::readInt(crcs, static_cast<int64_t>(4 * i)), (*blockLengths)[i]);
    }
    // With a single block, `length` already stands for that block, so nothing is subtracted.
    if (count > 1) {
        length -= sum;
    }
    int64_t lastLength = (*blockLengths)[count - 1];
    // Caps the last block at what remains of the total. For example, blocks of 100, 100 and 100
    // with a total of 250 leave 50, so the last CRC is folded as 50 bytes.
    if (length < lastLength) {
        KLOG(WARNING) << "Last block length " << length << " is less than reportedLastBlockSize "
                      << lastLength;
        lastLength = length;
    }
    composer->update(CrcUtil::readInt(crcs, static_cast<int64_t>(4 * (count - 1))), lastLength);
    auto digest = composer->digest();
    // The first 4 digest bytes, read as one value; if the digest is shorter than 4 bytes, the
    // result is 0.
    out = digest->size() >= 4
              ? static_cast<int32_t>(CrcUtil::readInt(
                    reinterpret_cast<const uint8_t*>(digest->data()), 0))
              : 0;
    return 0;
}
