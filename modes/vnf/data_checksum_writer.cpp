// The checksum files of block-mode files being written.

#include "modes/vnf/data_checksum_writer.h"

#include <chrono>
#include <vector>

#include "client/blocklet_buffer.h"
#include "client/blocklet_writer.h"
#include "client/client_call_base.h"
#include "client/crc_util.h"
#include "client/libclient_options.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"
#include "common/str_util.h"
#include "modes/vnf/block_staging.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/data_checksum.h"
#include "modes/vnf/lib_vnf_main.h"
#include "modes/vnf/namespace_store_access.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_status.h"

namespace {

// Version 1, CRC-32C, 512 bytes per checksum.
constexpr char kChecksumHeader[7] = {0x00, 0x01, 0x02, 0x00, 0x00, 0x02, 0x00};
// The span of file bytes each CRC covers. It matches the 512 bytes per CRC given to DataChecksum
// in open, so write only hands computeChecksum whole multiples of it, and every CRC lines up with
// a 512-byte chunk of the file.
constexpr int64_t kChecksumChunk = 512;

}  // namespace

// Only gathers what later steps need, and nothing here fails. The namespace name, the file id and
// the data dirs each stay null when their source is missing, and open reports a missing file id.
// The serial goes into every staging name this writer makes, beside the checksum file name.
DataChecksumWriter::DataChecksumWriter(std::shared_ptr<LibVnfMain> vnfMain,
                                       std::shared_ptr<LibclientWriteContext> context)
    : libMain(std::move(vnfMain)),
      writeContext(std::move(context)),
      serial(kestrun::modes::vnf::nextBlockStagingSerial()) {
    if (writeContext && writeContext->requestHeader) {
        nsName = writeContext->requestHeader->getNsName();
    }
    if (auto block = std::dynamic_pointer_cast<BlockModeWriteContext>(writeContext)) {
        if (block->inode) fileId = block->inode->fileId;
    }
    if (auto options = libMain ? libMain->getLibclientOptions() : nullptr) {
        dataDirs = options->getDataDirs();
    }
    // The first data dir is chosen from the clock in milliseconds modulo the dir count. For
    // example, 3 dirs and a time of 1000 ms give dir 1. With no dirs the index stays 0.
    const size_t n = dataDirs ? dataDirs->size() : 0;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    dirIndex = n ? static_cast<size_t>(now) % n : 0;
}

DataChecksumWriter::~DataChecksumWriter() { cleanUp(); }

// Must succeed before write. Write refuses while checksum or requestOptions is null, so after a
// failed open every write completes its call with kFailureCode.
int DataChecksumWriter::open() {
    KVLOG(99) << "Open data checksum writer for " << StrUtil::orNull(fileId);
    checksum = std::make_shared<DataChecksum>(DataChecksum::kBytesPerCrc, 1);
    // The file id is built into the staging and object names. A '/' would add a path level to
    // those names, so such ids are refused along with empty ones.
    if (StrUtil::isEmpty(fileId) || fileId->find('/') != std::string::npos) {
        KLOG(WARNING) << "No usable file id for the checksum files of "
                      << StrUtil::orNull(writeContext ? writeContext->path : nullptr);
        return -1;
    }
    kestrun::modes::vnf::NamespaceStore store;
    std::string message;
    auto runtime = libMain ? libMain->getLibclientMain() : nullptr;
    if (!writeContext || kestrun::modes::vnf::NamespaceStoreAccess::resolve(
                             runtime, nsName, writeContext->requestHeader, store, message) != 0) {
        KLOG(WARNING) << "Cannot find namespace " << StrUtil::orNull(nsName) << ": " << message;
        return -1;
    }
    if (StrUtil::isEmpty(store.bucket) || StrUtil::isEmpty(store.dataDir)) {
        KLOG(WARNING) << "Invalid read path found being not able to parse "
                      << StrUtil::orNull(nsName);
        return -1;
    }
    bucket = store.bucket;
    rootPath = store.dataDir;
    requestOptions = kestrun::modes::vnf::NamespaceStoreAccess::makeOptions(runtime, store);
    KLOG(INFO) << "Successfully open data checksum writer for " << *fileId;
    // The success line is logged even when makeOptions gives null; only the return value tells the
    // caller.
    return requestOptions ? 0 : -1;
}

// Completes the caller's call, if there is one, and returns -1, so each failure path can return
// its result directly.
int DataChecksumWriter::fail(const std::shared_ptr<ClientCallBase>& call,
                             const std::string& message) {
    if (call) call->processError(kFailureCode, std::make_shared<std::string>(message));
    return -1;
}

int DataChecksumWriter::initChecksumWriter() {
    // The number is taken before the increment, so checksum files are numbered from 0. A file
    // whose open fails still uses up its number.
    const int32_t n = fileIndex++;
    checksumFileName = CrcUtil::getChecksumFileName(fileId, n);
    const std::string name = kestrun::modes::vnf::blockStagingName("vnf" + std::to_string(serial) +
                                                                   "-" + *checksumFileName);
    std::shared_ptr<BlockletWriter> writer;
    StringPtr path;
    // Returns the index of the dir it used, or a negative value. The used index becomes the
    // starting dir for the next checksum file.
    const long used =
        kestrun::modes::vnf::openBlockStagingFile(dataDirs, dirIndex, name, writer, path);
    if (used < 0) {
        KLOG(WARNING) << "Failed to init checksum writer after try all dirs";
        return -1;
    }
    dirIndex = static_cast<size_t>(used);
    if (writer->write(kChecksumHeader, sizeof(kChecksumHeader)) != 0) {
        KLOG(WARNING) << "Failed to write checksum header for filelet " << *fileId;
        // A file without its header never serves as a checksum file.
        writer->closeDelete();
        return -1;
    }
    localWriter = std::move(writer);
    localPath = std::move(path);
    // A new checksum file covers a fresh 128 MiB, so the byte count and the partial chunk start
    // again.
    writtenBytes = 0;
    pendingChunk.clear();
    return 0;
}

int DataChecksumWriter::appendCrcs(const char* data, int64_t length,
                                   const std::shared_ptr<ClientCallBase>& call) {
    // computeChecksum gives null for 0 bytes. The guard keeps an empty call from being reported as
    // a failure, which write relies on when a write holds no whole chunk.
    if (length <= 0) return 0;
    auto crcs = checksum->computeChecksum(data, length);
    if (!crcs || !crcs->data) {
        KLOG(WARNING) << "Failed to compute checksum for filelet " << *fileId;
        return fail(call, "Failed to compute checksum");
    }
    if (localWriter->write(crcs->data, static_cast<uint64_t>(crcs->size)) != 0) {
        KLOG(WARNING) << "Failed to write checksum file for filelet " << *fileId;
        return fail(call, "Failed to write checksum file " + StrUtil::orNull(localPath));
    }
    return 0;
}

int DataChecksumWriter::write(const char* data, int64_t length,
                              const std::shared_ptr<ClientCallBase>& call) {
    if (!checksum || !requestOptions) return fail(call, "Checksum writer is not open");
    while (length > 0) {
        if (!localWriter && initChecksumWriter() != 0) {
            return fail(call, "Failed to initialize checksum file under all data dirs");
        }
        // The part of this write that the current checksum file covers.
        int64_t take = std::min(length, kBlockSize - writtenBytes);
        const char* at = data;
        int64_t left = take;
        // The chunk left by the previous write is completed first, so CRCs follow file offsets.
        // For example, with 300 bytes pending, a 1000-byte write adds 212 bytes here, then sends
        // 512 as one whole chunk, and leaves 276 pending.
        if (!pendingChunk.empty()) {
            const int64_t fill = std::min<int64_t>(left, kChecksumChunk - pendingChunk.size());
            pendingChunk.append(at, static_cast<size_t>(fill));
            at += fill;
            left -= fill;
            if (static_cast<int64_t>(pendingChunk.size()) == kChecksumChunk) {
                if (appendCrcs(pendingChunk.data(), kChecksumChunk, call) != 0) return -1;
                pendingChunk.clear();
            }
        }
        const int64_t whole = left / kChecksumChunk * kChecksumChunk;
        if (appendCrcs(at, whole, call) != 0) return -1;
        pendingChunk.append(at + whole, static_cast<size_t>(left - whole));
        writtenBytes += take;
        data += take;
        length -= take;
        // At exactly 128 MiB the checksum file is stored at once. The next pass, if any bytes
        // remain, opens the next file.
        if (writtenBytes == kBlockSize && uploadQor(call) != 0) return -1;
    }
    return 0;
}

int DataChecksumWriter::uploadQor(const std::shared_ptr<ClientCallBase>& call) {
    // The tail gets a CRC of its own, shorter than 512 bytes. At a 128 MiB boundary the tail is
    // always empty, because 128 MiB is a multiple of 512. So a short CRC appears only when close
    // ends the file.
    if (!pendingChunk.empty()) {
        if (appendCrcs(pendingChunk.data(), static_cast<int64_t>(pendingChunk.size()), call) != 0) {
            return -1;
        }
        pendingChunk.clear();
    }
    const int64_t size = localWriter->getCurrentSize();
    // The whole staging file, header included, is read into memory as one PUT body. For 128 MiB of
    // data that is 7 + 4 x 262144 = 1048583 bytes.
    std::vector<char> body(static_cast<size_t>(size));
    if (localWriter->read(body.data(), 0, size) != 0) {
        KLOG(WARNING) << "Failed to read checksum file for filelet " << *fileId;
        return fail(call, "Failed to read checksum file for upload " + StrUtil::orNull(localPath));
    }
    // The staging file is removed before the PUT. After a failed upload, the next write opens a
    // new checksum file with the next number.
    localWriter->closeDelete();
    localWriter.reset();
    writtenBytes = 0;
    PutObjectCall put(requestOptions);
    put.getRequest()->setBucket(bucket);
    put.getRequest()->setObject(KestrunUtil::getQorKey(rootPath, checksumFileName));
    put.getRequest()->setBody(body.data(), body.size());
    const QorStatusPtr status = put.execute();
    if (!status || status->code != 0) {
        KLOG(WARNING) << "Failed to upload checksum file for " << *checksumFileName;
        return fail(call, "Failed to upload checksum file to QOR: " +
                              StrUtil::orNull(status ? status->message : nullptr));
    }
    return 0;
}

int DataChecksumWriter::close(const std::shared_ptr<ClientCallBase>& call) {
    // Nothing is stored when no checksum file is open. This happens, for example, when the last
    // write ended exactly on a 128 MiB boundary, because that file was stored already.
    if (!localWriter) return 0;
    return uploadQor(call);
}

void DataChecksumWriter::cleanUp() {
    // Also run by the destructor. After close or a stored file, localWriter is null, so only a
    // checksum file that was never stored is dropped.
    if (!localWriter) return;
    KVLOG(99) << "Cleanup checksum writer for " << StrUtil::orNull(fileId);
    localWriter->closeDelete();
    localWriter.reset();
    pendingChunk.clear();
}
