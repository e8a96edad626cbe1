// The encrypting block-mode writer.

#include "modes/vnf/block_crypto_writer.h"

#include <new>
#include <string>
#include <vector>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_call_base.h"
#include "client/crypto_key_service.h"
#include "common/error_msg.h"
#include "common/generated/crypto_policy_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "crypto/crypto_buffer.h"
#include "crypto/crypto_codec.h"
#include "crypto/crypto_key_provider.h"
#include "crypto/crypto_stream.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/lib_vnf_main.h"

namespace {

constexpr size_t kWriterIvLength = 16;

// Marks the refusal on the handle when there is one, and yields the -1 that init returns.
int refuseWriterInit(const std::shared_ptr<HandleCtx>& handle, const std::string& text) {
    if (handle) {
        handle->code = -1;
        handle->message = std::make_shared<std::string>(text);
    }
    return -1;
}

}  // namespace

// Holds the inner writer, the encrypting stream built at init, a reusable ciphertext buffer, and
// written, the file offset at which the next write is encrypted.
class BlockCryptoWriter::Impl {
  public:
    Impl(std::shared_ptr<LibVnfMain> vnfMain, std::shared_ptr<BlockAbstractWriter> inner)
        : libVnfMain(std::move(vnfMain)), blockWriter(std::move(inner)) {
        libclientMain = libVnfMain ? libVnfMain->getLibclientMain() : nullptr;
        auto service = libVnfMain ? libVnfMain->getCryptoKeyService() : nullptr;
        keyProvider = service ? service->getCryptoKeyProvider() : nullptr;
    }

    int init(const std::shared_ptr<LibclientWriteContext>& context,
             const std::shared_ptr<HandleCtx>& handle) {
        // The cast makes a context that is not a BlockModeWriteContext fail in the same way as one
        // without a header or inode.
        auto block = std::dynamic_pointer_cast<BlockModeWriteContext>(context);
        inodeInfo = block ? block->inode : nullptr;
        if (!block || !block->requestHeader || !inodeInfo) {
            KLOG(WARNING) << "Write context of no block-mode file";
            return refuseWriterInit(handle, "Write context of no block-mode file");
        }
        auto policy = inodeInfo->cryptoPolicy;
        if (!policy) {
            KLOG(WARNING) << "File has no crypto policy";
            return refuseWriterInit(handle, "File has no crypto policy");
        }
        const int suite = policy->getCipherSuite();
        // The suite is checked before CryptoCodec::forSuite is consulted. A null codec from it is
        // refused once the stream has been built.
        if (suite != 0 && suite != 1) {
            KLOG(WARNING) << "cipher suite invalid";
            return refuseWriterInit(handle, "Invalid cipher suite");
        }
        codec = CryptoCodec::forSuite(static_cast<uint8_t>(suite));
        const StringPtr& iv = policy->getIv();
        if (!iv || iv->size() != kWriterIvLength) {
            KLOG(WARNING) << "Crypto policy has no " << kWriterIvLength << "-byte IV";
            return refuseWriterInit(handle, "Crypto policy has no IV");
        }
        if (!keyProvider) {
            KLOG(WARNING) << "No crypto key service to unwrap the data key";
            return refuseWriterInit(handle, "No crypto key service");
        }
        // The unwrapped key is held only within this call; after init, writes encrypt through
        // outputStream alone.
        StringPtr dataKey = keyProvider->decryptEncryptedKey(policy);
        if (!dataKey) {
            KLOG(WARNING) << "Failed to get encrypted key.";
            return refuseWriterInit(handle, "Failed to get encrypted key");
        }
        // outputStream is set only from this point on, so a writer whose init stopped earlier
        // fails every write with kLocalFileWriteError.
        outputStream = std::make_shared<CryptoOutputStream>(codec);
        if (!codec || outputStream->init(0, dataKey, iv) != 0) {
            KLOG(WARNING) << "Failed to initialise the encrypting stream";
            return refuseWriterInit(handle, "Failed to initialise the encrypting stream");
        }
        return blockWriter->init(context, handle);
    }

    void write(const std::shared_ptr<BlockletWriterWriteCall>& call) {
        if (!outputStream) {
            call->processError(ErrorCode::kLocalFileWriteError,
                               std::make_shared<std::string>("Writer has been closed or failed"));
            return;
        }
        const auto& request = call->getClientRequest();
        const char* data = nullptr;
        // A call without a client request is treated as an empty write, and it is still passed on
        // to the inner writer with no buffer and no header.
        const uint64_t length = request ? request->getWriteBuffer(data) : 0;
        if (length > 0) {
            try {
                // The ciphertext buffer only grows: after a 1 MiB write, a smaller write reuses it
                // without allocating. A failed growth fails the call before anything is encrypted
                // or handed on.
                if (cipher.size() < length) cipher.resize(length);
            } catch (const std::bad_alloc&) {
                call->processError(
                    ErrorCode::kInternalServerError,
                    std::make_shared<std::string>("Failed to allocate memory buffer"));
                return;
            }
            CryptoBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(data)), 0,
                            static_cast<int64_t>(length)};
            CryptoBuffer out{reinterpret_cast<uint8_t*>(cipher.data()), 0,
                             static_cast<int64_t>(length)};
            // Example: writes of 100 and 50 bytes are encrypted at offsets 0 and 100, and the next
            // write at 150. Had the 50-byte write failed in the inner writer, a resend would again
            // be encrypted at 100.
            if (outputStream->encrypt(&in, &out, written) != 0) {
                call->processError(ErrorCode::kInternalServerError,
                                   std::make_shared<std::string>("Failed to encrypt"));
                return;
            }
        }
        auto innerRequest = std::make_shared<SimpleRequest>();
        // The inner request reuses the caller's request object when it is a SimpleRequest, along
        // with the header, but its buffer and length point at the ciphertext.
        if (auto simple = std::dynamic_pointer_cast<SimpleRequest>(request)) {
            innerRequest->_request = simple->_request;
        }
        innerRequest->_requestHeader = request ? request->_requestHeader : nullptr;
        innerRequest->_buffer = length > 0 ? cipher.data() : nullptr;
        innerRequest->_bufferLength = length;
        auto inner = std::make_shared<BlockletWriterWriteCall>(libclientMain, innerRequest);
        blockWriter->write(inner);
        // Waiting for the inner call means the next write cannot resize or overwrite cipher before
        // the inner writer has completed with it.
        inner->_waiter.wait();
        if (innerRequest->_errorCode != 0) {
            // The caller's call takes on the inner call's error, and written stays where it was.
            call->processError(inner);
            return;
        }
        written += static_cast<int64_t>(length);
        call->processReply(std::make_shared<std::string>());
    }

    std::shared_ptr<LibVnfMain> libVnfMain;
    std::shared_ptr<LibclientMain> libclientMain;
    std::shared_ptr<InodeInfo> inodeInfo;
    std::shared_ptr<BlockAbstractWriter> blockWriter;
    std::shared_ptr<CryptoKeyProvider> keyProvider;
    std::shared_ptr<CryptoCodec> codec;
    std::shared_ptr<CryptoOutputStream> outputStream;
    std::vector<char> cipher;
    int64_t written = 0;
};

BlockCryptoWriter::BlockCryptoWriter(std::shared_ptr<LibVnfMain> vnfMain,
                                     std::shared_ptr<BlockAbstractWriter> inner)
    : impl(std::make_shared<Impl>(std::move(vnfMain), std::move(inner))) {}

BlockCryptoWriter::~BlockCryptoWriter() = default;

int BlockCryptoWriter::init(const std::shared_ptr<LibclientWriteContext>& context,
                            const std::shared_ptr<HandleCtx>& handle) {
    return impl->init(context, handle);
}

void BlockCryptoWriter::write(const std::shared_ptr<BlockletWriterWriteCall>& call) {
    impl->write(call);
}

void BlockCryptoWriter::flush(const std::shared_ptr<BlockletWriterFlushCall>& call) {
    impl->blockWriter->flush(call);
}

void BlockCryptoWriter::close(const std::shared_ptr<BlockletWriterFinalizeCall>& call) {
    impl->blockWriter->close(call);
}

void BlockCryptoWriter::cleanUp() { impl->blockWriter->cleanUp(); }

// Equals the total length of the writes the inner writer accepted, counted from 0 at construction.
int64_t BlockCryptoWriter::position() const { return impl->written; }
