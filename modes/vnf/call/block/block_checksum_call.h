#pragma once

// clBlockChecksumCall: the checksum of one block-mode file, worked out from the chunk CRCs the
// data path stored beside the data (one checksum object per 128 MiB of file data, a 7-byte
// header and then the big-endian CRC-32C of every 512 bytes). Algorithm 1 (the default) answers
// the composite CRC-32C of the whole file, algorithm 0 the MD5 of the MD5s of each block's CRCs.
//
// `execute` runs everything on the caller's thread: the status lookup through a nested status
// call (bounded wait), the object-store access of the namespace (NamespaceStoreAccess), then the
// downloads, one checksum object at a time, each exactly once. By the time it returns the request
// holds one outcome: the encoded CltFileChecksumReply, or an error.
//
// Checksum objects are checked before use: a header other than version 1, type 2 and 512 bytes
// per CRC, or an object shorter than the CRCs its stretch of the file needs, ends the call with
// 23001 "Failed to compute checksum"; extra CRCs past the file's length are not used. Lengths are
// 64-bit, so blocks of 2 GiB and more and files past 4 GiB are computed, not refused.

#include <cstdint>
#include <memory>
#include <string>

#include "client/client_call_base.h"

class InodeInfo;
class LibVnfMain;
class QorRequestOptions;

namespace kestrun::modes::vnf {

class clBlockChecksumCall : public ClientCallBase {
  public:
    static constexpr int64_t kChecksumObjectSpan = 134217728;  // file bytes per checksum object
    static constexpr int64_t kChecksumHeaderSize = 7;

    clBlockChecksumCall(std::shared_ptr<LibVnfMain> vnfMain,
                        std::shared_ptr<ClientRequestBase> request);
    ~clBlockChecksumCall() override;

    void execute() override;

    int32_t getFileStatus();
    int32_t initQorClient();
    void computeMd5Crc();
    void computeCompositeCrc();

    StringPtr _nsName;
    StringPtr _path;
    int64_t _blockSize = kChecksumObjectSpan;
    std::shared_ptr<InodeInfo> _inodeInfo;
    std::shared_ptr<QorRequestOptions> _qorOptions;
    StringPtr _bucket;
    StringPtr _dataDir;
    std::shared_ptr<LibVnfMain> _vnfMain;

  private:
    // Downloads checksum object `index` into `object` and checks it; `crcBytes` is set to the
    // CRC bytes the file's length needs from it (they follow the header). Reports the failure
    // and returns false otherwise.
    bool fetchChecksumObject(int64_t index, std::string& object, int64_t& crcBytes);
};

}  // namespace kestrun::modes::vnf
