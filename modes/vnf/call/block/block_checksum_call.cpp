// The file checksum call: status, object-store access, then the composite CRC or the MD5 of the
// blocks' MD5s from the stored chunk CRCs.

#include "modes/vnf/call/block/block_checksum_call.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "client/crc_util.h"
#include "common/error_msg.h"
#include "common/generated/clt_file_checksum_reply_proto.h"
#include "common/generated/clt_file_checksum_request_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/vnf/call/block/block_calls.h"
#include "modes/vnf/data_checksum.h"
#include "modes/vnf/lib_vnf_main.h"
#include "modes/vnf/namespace_store_access.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"

namespace kestrun::modes::vnf {

namespace pt = kestrun::protocol::type;
using namespace ErrorCode;

namespace {

// Only inodes of this type have checksum objects to read; getFileStatus answers any other type,
// such as a directory, with kFileNotFound.
constexpr int32_t kSumFileType = 1;
// An inode in this state is refused with kFileNotFinalized before any checksum object is
// downloaded.
constexpr int32_t kSumCreatingState = 1;
// Sent as the reply's CRC type by both algorithms and given to DataChecksum for the composite CRC.
constexpr int32_t kSumCrcType = 1;
// Data bytes covered by each 4-byte stored CRC; the MD5 path requires the block size to be a
// multiple of it so that every block owns a whole run of CRCs.
constexpr int64_t kSumBytesPerCrc = 512;
// Version 1 (2 bytes), CRC-32C in the header's numbering (type 2), 512 bytes per CRC (4 bytes).
constexpr char kChecksumHeader[] = {0x00, 0x01, 0x02, 0x00, 0x00, 0x02, 0x00};
// One text for every failure that comes from the stored CRCs themselves rather than from the
// object store.
constexpr const char* kComputeFailed = "Failed to compute checksum";

StringPtr sumText(const std::string& s) { return std::make_shared<std::string>(s); }

// CRC bytes needed for `length` bytes of data: 4 per started 512-byte chunk, none for none.
int64_t sumCrcBytesFor(int64_t length) { return length <= 0 ? 0 : DataChecksum::getChecksumSize(length); }

}  // namespace

// A null vnfMain gives the base class a null libclient main instead of being dereferenced.
clBlockChecksumCall::clBlockChecksumCall(std::shared_ptr<LibVnfMain> vnfMain,
                                         std::shared_ptr<ClientRequestBase> request)
    : ClientCallBase(vnfMain ? vnfMain->getLibclientMain() : nullptr, std::move(request)),
      _vnfMain(std::move(vnfMain)) {}

clBlockChecksumCall::~clBlockChecksumCall() = default;

// Steps run in a fixed order, and each one that fails has already called processError, so execute
// only returns; the algorithm is checked last, so an unknown algorithm still costs a status lookup
// and a namespace resolution.
void clBlockChecksumCall::execute() {
    const auto& header = _clientRequest->_requestHeader;
    _nsName = header ? header->getNsName() : nullptr;
    const StringPtr data = getRequest();
    // Missing or empty request data is never handed to fromData and ends as a decode failure.
    auto request = data && !data->empty() ? pt::CltFileChecksumRequestProto::fromData(data)
                                          : nullptr;
    if (!request) {
        KLOG(WARNING) << "Decoding and verifying CltFileChecksumRequest buffer failed";
        processError(kFlatbufferCorrupted, sumText("Failed to decode file checksum request"));
        return;
    }
    _path = request->getPath();
    // Only the MD5 path reads the block size and validates it there, so the composite path accepts
    // any value.
    _blockSize = request->getBlockSize();
    const auto algorithm = static_cast<int8_t>(request->getAlgorithm());
    if (!_path || _path->empty()) {
        processError(kInvalidArguments, sumText("File checksum request without path"));
        return;
    }
    if (getFileStatus() != 0) return;
    if (initQorClient() != 0) return;
    if (algorithm == 1) {
        computeCompositeCrc();
    } else if (algorithm == 0) {
        computeMd5Crc();
    } else {
        processError(kInvalidArguments, sumText("Invalid checksum algorithm"));
    }
}

// Runs a nested filelet-status call to completion with the caller's encoded header and the path,
// then keeps the decoded InodeInfo in _inodeInfo for both compute methods; returns -1 after
// reporting, 0 when the path is a finished file.
int32_t clBlockChecksumCall::getFileStatus() {
    auto statusRequest = std::make_shared<pt::NssFileletStatusRequestProto>();
    statusRequest->setRequestHeaderData(_clientRequest->_requestHeader->encode());
    statusRequest->setPath(_path);
    std::shared_ptr<ClientCallBase> status;
    try {
        auto inner = std::make_shared<clBlockGetFileletStatusCall>(
            _main, std::make_shared<SimpleRequest>(statusRequest));
        status = kestrun::modes::qor::clCacheCallCommon::runAndWait(inner);
    } catch (const std::exception& e) {
        processError(kInvalidArguments, sumText(std::string("Bad status request: ") + e.what()));
        return -1;
    }
    // The nested call's own error is passed through unchanged.
    if (status->getClientRequest()->_errorCode != 0) {
        processError(status);
        return -1;
    }
    const StringPtr& bytes = status->getClientRequest()->_data;
    // An empty status payload is treated like an undecodable one.
    auto record = bytes && !bytes->empty() ? pt::FileletStatusProto::fromData(bytes) : nullptr;
    _inodeInfo = record ? InodeInfo::convertFrom(record) : nullptr;
    if (!_inodeInfo) {
        KLOG(WARNING) << "Decoding and verifying FileletStatus buffer failed";
        processError(kFlatbufferCorrupted, sumText("No file status for " + *_path));
        return -1;
    }
    if (_inodeInfo->type != kSumFileType) {
        processError(kFileNotFound, sumText("Path is not a file: " + *_path));
        return -1;
    }
    if (_inodeInfo->state == kSumCreatingState) {
        processError(kFileNotFinalized, sumText("Fail to get checksum\xEF\xBC\x8C since file " + *_path +
                                             " is under construction."));
        return -1;
    }
    return 0;
}

// Resolves the namespace's object store and keeps its bucket, data directory and request options,
// which fetchChecksumObject needs for every download; returns -1 after reporting the resolver's
// code and message.
int32_t clBlockChecksumCall::initQorClient() {
    NamespaceStore store;
    std::string message;
    const int32_t code =
        NamespaceStoreAccess::resolve(_main, _nsName, _clientRequest->_requestHeader, store, message);
    if (code != 0) {
        processError(code, sumText(message));
        return -1;
    }
    _bucket = store.bucket;
    _dataDir = store.dataDir;
    _qorOptions = NamespaceStoreAccess::makeOptions(_main, store);
    return 0;
}

bool clBlockChecksumCall::fetchChecksumObject(int64_t index, std::string& object,
                                              int64_t& crcBytes) {
    // The object name comes from the file id and the object's index; the key puts it under the
    // namespace's data directory.
    auto name = CrcUtil::getChecksumFileName(_inodeInfo->fileId, static_cast<int32_t>(index));
    auto key = KestrunUtil::getQorKey(_dataDir, name);
    KVLOG(99) << "Download crc file " << *name;
    GetObjectCall call(_qorOptions);
    call.getRequest()->setBucket(_bucket);
    call.getRequest()->setObject(key);
    auto status = call.execute();
    // With no status at all the call ends with kInternalServerError; with no message the text
    // names the key.
    if (!status || status->code != 0) {
        processError(status ? status->code : kInternalServerError,
                     status && status->message ? status->message : sumText("Failed to read " + *key));
        return false;
    }
    object.clear();
    // A response without a body leaves the object empty, which then fails the header check below.
    if (auto body = call.getResponse()->getObjectData()) body->copy_to(&object);

    // The file bytes this object covers: a full span except for the last object. For a 300 MiB
    // file, index 2 covers 314572800 - 268435456 = 46137344 bytes, so crcBytes is 4 * 90112 =
    // 360448; index 0 needs 1048576.
    const int64_t covered =
        std::min(kChecksumObjectSpan, _inodeInfo->size - index * kChecksumObjectSpan);
    crcBytes = sumCrcBytesFor(covered);
    const bool headerOk = object.size() >= kChecksumHeaderSize &&
                          std::memcmp(object.data(), kChecksumHeader, kChecksumHeaderSize) == 0;
    // Objects longer than needed pass; only the first crcBytes after the header are ever read.
    if (!headerOk || static_cast<int64_t>(object.size()) - kChecksumHeaderSize < crcBytes) {
        KLOG(WARNING) << "Checksum object " << *key << " of " << object.size() << " bytes "
                      << (headerOk ? "is shorter than the " + std::to_string(crcBytes) +
                                         " CRC bytes it must hold"
                                   : std::string("has no valid header"));
        processError(kInternalServerError, sumText(kComputeFailed));
        return false;
    }
    return true;
}

void clBlockChecksumCall::computeMd5Crc() {
    // Checked here rather than in execute because only this algorithm divides the file into
    // blocks.
    if (_blockSize < 1) {
        processError(kInvalidArguments, sumText("Block size is not a positive value"));
        return;
    }
    if (_blockSize % kSumBytesPerCrc != 0) {
        processError(kInvalidArguments, sumText("Block size is not multiple of 512 bytes"));
        return;
    }
    const int64_t size = _inodeInfo->size;
    // A file with data needs its id to name checksum objects; an empty file fetches none and needs
    // no id.
    if (size > 0 && (!_inodeInfo->fileId || _inodeInfo->fileId->empty())) {
        processError(kInternalServerError, sumText(kComputeFailed));
        return;
    }
    std::stringstream digests;
    // The cursor over the checksum objects: a block may start inside one and end in the next.
    std::string object;
    int64_t position = 0;
    int64_t end = 0;
    int64_t next = 0;
    // Ceiling division: size 1000 with 512-byte blocks gives 999 / 512 + 1 = 2 blocks; size 0
    // gives none.
    const int64_t blocks = size > 0 ? (size - 1) / _blockSize + 1 : 0;
    int64_t start = 0;
    std::string crcs;
    for (int64_t i = 0; i < blocks; ++i) {
        KVLOG(99) << "Compute crc block " << i << " of totally " << blocks;
        // Only the last block may be short: in the same example the lengths are 512 and 488, and
        // both need 4 CRC bytes because a started chunk counts whole.
        const int64_t length = std::min(_blockSize, size - start);
        start += length;
        const int64_t need = sumCrcBytesFor(length);
        crcs.clear();
        crcs.reserve(static_cast<size_t>(need));
        // Blocks and checksum objects need not line up: with 192 MiB blocks, block 0 needs 1572864
        // CRC bytes, takes 1048576 from object 0 and 524288 from object 1, and block 1 goes on
        // from the middle of object 1.
        while (static_cast<int64_t>(crcs.size()) < need) {
            // position and end both start at 0, so the first pass fetches object 0; later fetches
            // happen only once the current object's needed bytes are used up, so each object is
            // downloaded once.
            if (position >= end) {
                int64_t crcBytes = 0;
                if (!fetchChecksumObject(next, object, crcBytes)) return;
                ++next;
                // The cursor skips the header and stops at the CRCs the file needs, so trailing
                // bytes are never copied.
                position = kChecksumHeaderSize;
                end = kChecksumHeaderSize + crcBytes;
            }
            const int64_t take = std::min(need - static_cast<int64_t>(crcs.size()), end - position);
            crcs.append(object, static_cast<size_t>(position), static_cast<size_t>(take));
            position += take;
        }
        KVLOG(99) << "Crc block " << i << " filled completely";
        std::shared_ptr<std::string> digest;
        // Each block contributes one MD5 of its raw CRC bytes, written to digests in block order.
        DataChecksum::computeMd5Crc(crcs.data(), need, digest);
        KVLOG(99) << "Compute md5 crc for block " << i << ", crc size " << digest->size();
        digests.write(digest->data(), static_cast<std::streamsize>(digest->size()));
    }
    std::shared_ptr<std::string> result;
    // For an empty file no digests were written and the result is built from the empty stream.
    DataChecksum::makeMd5CrcResult(digests, result);
    if (size > 0) {
        KVLOG(99) << "Finished compute md5 crc for " << *_path << ", checksum size "
                  << result->size();
    }
    pt::CltFileChecksumReplyProto reply;
    reply.setFileSize(size);
    reply.setMd5Crc(result);
    reply.setCrcType(kSumCrcType);
    // An empty file reports 0 bytes per CRC here, while the composite reply always reports 512.
    reply.setBytesPerCrc(size == 0 ? 0 : static_cast<int32_t>(kSumBytesPerCrc));
    reply.setCompositeCrc(0);
    processReply(reply.encode());
}

void clBlockChecksumCall::computeCompositeCrc() {
    const int64_t size = _inodeInfo->size;
    if (size > 0 && (!_inodeInfo->fileId || _inodeInfo->fileId->empty())) {
        processError(kInternalServerError, sumText(kComputeFailed));
        return;
    }
    // Reads the CRCs as covering 512-byte chunks, with the CRC type sent in the reply.
    DataChecksum checksum(static_cast<int32_t>(kSumBytesPerCrc), kSumCrcType);
    auto lengths = std::make_shared<std::vector<int64_t>>();
    std::string segmentCrcs;
    std::string object;
    // One segment per checksum object: a 300 MiB file yields lengths 134217728, 134217728 and
    // 46137344; an empty file runs no iteration.
    for (int64_t n = 0, left = size; left > 0; ++n, left -= kChecksumObjectSpan) {
        const int64_t length = std::min(left, kChecksumObjectSpan);
        lengths->push_back(length);
        int64_t crcBytes = 0;
        if (!fetchChecksumObject(n, object, crcBytes)) return;
        std::shared_ptr<std::string> segment;
        // The segment's CRC is built from the stored CRCs that follow the header for `length` data
        // bytes and must come back as exactly 4 bytes.
        if (checksum.computeCompositeCrc(object.data() + kChecksumHeaderSize, length, segment) != 0 ||
            !segment || segment->size() != 4) {
            processError(kInternalServerError, sumText(kComputeFailed));
            return;
        }
        // The 4-byte segment CRCs are laid end to end in object order, matching the order of
        // lengths.
        segmentCrcs += *segment;
    }
    int32_t crc = 0;
    // Combines the segment CRCs, each paired with its data length in lengths, into the single
    // 32-bit value of the reply.
    if (DataChecksum::makeCompositeCrcResult(std::numeric_limits<int64_t>::max(), segmentCrcs.data(),
                                             lengths, crc) != 0) {
        processError(kInternalServerError, sumText(kComputeFailed));
        return;
    }
    pt::CltFileChecksumReplyProto reply;
    reply.setFileSize(size);
    reply.setCompositeCrc(crc);
    reply.setCrcType(kSumCrcType);
    reply.setBytesPerCrc(static_cast<int32_t>(kSumBytesPerCrc));
    processReply(reply.encode());
}

}  // namespace kestrun::modes::vnf
