#pragma once

// DataChecksum: the checksum parameters of block-mode data (bytes per CRC, CRC type) and the
// operations that make and consume chunk CRCs: the chunk CRCs of written data, the CRC of a block
// composed from its chunk CRCs, the composite CRC of a file composed from its block CRCs, and the
// MD5-of-MD5-of-CRC file checksum. Every block-mode user passes 512 bytes and type 1 (CRC-32C).
//
// Lengths are 64-bit throughout, so blocks of 2 GiB and more and files past 4 GiB are handled.
// Nothing here locks or throws; failures are logged and reported as -1 or a null result.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

class MallocBlockletBuffer;

class DataChecksum {
  public:
    static constexpr int32_t kBytesPerCrc = 512;

    DataChecksum(int32_t bytesPerChecksum, int32_t crcType);

    // Bytes of chunk CRCs for `length` bytes of data: 4 per started 512-byte chunk, and 4 for 0.
    static int64_t getChecksumSize(int64_t length);

    // The chunk CRCs of the data, 4 big-endian bytes per chunk, with the buffer's size set.
    // Null when the CRC routine fails, and for 0 bytes: there is no CRC of no data.
    std::shared_ptr<MallocBlockletBuffer> computeChecksum(const char* data, int64_t length) const;

    // out = the 16-byte MD5 of the data. Returns 0.
    static int32_t computeMd5Crc(const char* data, int64_t length, std::shared_ptr<std::string>& out);

    // Pads the block MD5s written into the stream with zero bytes to 32 bytes, or to the next
    // power of two at or above their length, and sets out to the MD5 of the result. Returns 0.
    static int32_t makeMd5CrcResult(std::stringstream& blockMd5s, std::shared_ptr<std::string>& out);

    // out = the CRC-32C of `dataLength` bytes of data, 4 big-endian bytes, from their chunk CRCs
    // (4 x ceil(dataLength / bytesPerChecksum) bytes at crcs); empty for 0 bytes. 0, or -1 with
    // out unchanged.
    int32_t computeCompositeCrc(const char* crcs, int64_t dataLength,
                                std::shared_ptr<std::string>& out) const;

    // out = the CRC-32C of a file from its block CRCs (4 big-endian bytes per block) and block
    // lengths; the last block is counted with at most `length` minus the other blocks. 0 for no
    // blocks. Returns 0.
    static int32_t makeCompositeCrcResult(int64_t length, const char* blockCrcs,
                                          const std::shared_ptr<std::vector<int64_t>>& blockLengths,
                                          int32_t& out);

    int32_t getBytesPerChecksum() const { return _bytesPerChecksum; }
    int32_t getCrcType() const { return _crcType; }

  private:
    int32_t _bytesPerChecksum;
    int32_t _crcType;
};
