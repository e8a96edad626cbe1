// The decrypting block-mode reader.

#include "modes/vnf/block_crypto_reader.h"

#include <memory>
#include <new>
#include <string>

#include "client/blocklet_stream_calls.h"
#include "client/client_call_base.h"
#include "client/crypto_key_service.h"
#include "client/libclient_read_context.h"
#include "common/error_msg.h"
#include "common/generated/crypto_policy_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "crypto/crypto_buffer.h"
#include "crypto/crypto_codec.h"
#include "crypto/crypto_key_provider.h"
#include "crypto/crypto_stream.h"
#include "modes/vnf/lib_vnf_main.h"

namespace {

// The IV length that init requires of the policy and that the log line reports when the policy's
// IV does not match it.
constexpr size_t kCryptoIvLength = 16;

StringPtr cryptoText(const std::string& s) { return std::make_shared<std::string>(s); }

// Marks the open as refused on the handle. A null handle is left alone, and the caller still
// returns -1 itself.
void refuse(const std::shared_ptr<HandleCtx>& handle, const std::string& text) {
    if (!handle) return;
    handle->code = -1;
    handle->message = cryptoText(text);
}

}  // namespace

// Holds one reader's state: the inner reader, the data key and IV resolved at init, and the
// sequential stream, whose file offset is tracked in nextPosition.
class BlockCryptoReader::Impl {
  public:
    // The key provider is looked up once, here. A missing main or key service leaves it null; init
    // refuses that case, so the constructor itself never fails.
    Impl(std::shared_ptr<LibVnfMain> vnfMain, std::shared_ptr<BlockAbstractReader> inner)
        : libVnfMain(std::move(vnfMain)), blockReader(std::move(inner)) {
        libclientMain = libVnfMain ? libVnfMain->getLibclientMain() : nullptr;
        auto service = libVnfMain ? libVnfMain->getCryptoKeyService() : nullptr;
        keyProvider = service ? service->getCryptoKeyProvider() : nullptr;
    }

    // The checks run in order and stop at the first failure, so the inner reader is initialised
    // only after the key is unwrapped and the stream is ready. A null inode counts as a file
    // without a policy.
    int init(std::shared_ptr<LibclientReadContext> context, std::shared_ptr<HandleCtx> handle) {
        readContext = std::move(context);
        inodeInfo = readContext ? readContext->inode : nullptr;
        if (!readContext || !readContext->requestHeader) {
            // Every inner read call is built on the open's request header.
            KLOG(WARNING) << "Read context without request header";
            refuse(handle, "Read context has no request header");
            return -1;
        }
        auto policy = inodeInfo ? inodeInfo->cryptoPolicy : nullptr;
        if (!policy) {
            KLOG(WARNING) << "File has no crypto policy";
            refuse(handle, "File has no crypto policy");
            return -1;
        }
        // The suite is checked before CryptoCodec::forSuite is asked for a codec, so only 0 and 1
        // reach it. A null codec from it is refused once the stream has been built.
        const int suite = policy->getCipherSuite();
        if (suite != 0 && suite != 1) {
            KLOG(WARNING) << "cipher suite invalid";
            refuse(handle, "Invalid cipher suite");
            return -1;
        }
        codec = CryptoCodec::forSuite(static_cast<uint8_t>(suite));
        const StringPtr& policyIv = policy->getIv();
        if (!policyIv || policyIv->size() != kCryptoIvLength) {
            KLOG(WARNING) << "Crypto policy has no " << kCryptoIvLength << "-byte IV";
            refuse(handle, "Crypto policy has no IV");
            return -1;
        }
        if (!keyProvider) {
            KLOG(WARNING) << "No crypto key service to unwrap the data key";
            refuse(handle, "No crypto key service");
            return -1;
        }
        dataKey = keyProvider->decryptEncryptedKey(policy);
        if (!dataKey) {
            KLOG(WARNING) << "Failed to get encrypted key.";
            refuse(handle, "Failed to get encrypted key");
            return -1;
        }
        // The IV is copied into a string the reader owns, and that copy is reused for every later
        // re-positioning of the stream.
        iv = cryptoText(*policyIv);
        // The stream starts at offset 0, matching nextPosition's initial 0, so a first read at
        // offset 0 needs no re-positioning.
        inputStream = std::make_shared<CryptoInputStream>(codec);
        if (!codec || inputStream->init(0, dataKey, iv) != 0) {
            KLOG(WARNING) << "Failed to initialise the decrypting stream";
            refuse(handle, "Failed to initialise the decrypting stream");
            return -1;
        }
        return blockReader->init(readContext, handle);
    }

    // The inner call of a read of `call`'s range into `destination`, completed and waited for.
    std::shared_ptr<BlockletReaderReadCall> inner(
        const std::shared_ptr<BlockletReaderReadCall>& call, char* destination, bool random) {
        // The inner request carries only the open's request header; offset, length, buffer and
        // read kind are taken from the caller's call. Because of the wait, the returned call has
        // completed, and callers check its error code directly.
        auto request = std::make_shared<SimpleRequest>();
        request->_requestHeader = readContext->requestHeader;
        auto innerCall = std::make_shared<BlockletReaderReadCall>(libclientMain, request);
        innerCall->offset = call->offset;
        innerCall->length = call->length;
        innerCall->destination = destination;
        innerCall->randomRead = random;
        if (random) {
            blockReader->randomRead(innerCall);
        } else {
            blockReader->read(innerCall);
        }
        innerCall->_waiter.wait();
        return innerCall;
    }

    void read(const std::shared_ptr<BlockletReaderReadCall>& call) {
        auto done = inner(call, call->destination, false);
        if (done->getClientRequest()->_errorCode != 0) {
            call->processError(done);
            return;
        }
        KVLOG(99) << "Crypto reader start to read at position " << call->offset << ", length "
                  << call->length;
        // Example: a read at 0 for 4096 bytes followed by a read at 4096 keeps the stream running,
        // while a read at 10000 after that re-initialises it at 10000. A failed decrypt sets
        // nextPosition to -1, so the next read at any non-negative offset re-positions.
        if (call->offset != nextPosition) {
            KVLOG(99) << "Crypto reader seeked, init crypto stream at position " << call->offset;
            if (inputStream->init(static_cast<uint64_t>(call->offset), dataKey, iv) != 0) {
                call->processError(ErrorCode::kInternalServerError,
                                   cryptoText("Failed to position the decrypting stream"));
                return;
            }
            nextPosition = call->offset;
        }
        // A zero-length read skips decryption but still moves nextPosition to its own offset.
        if (call->length > 0 &&
            inputStream->decrypt(reinterpret_cast<uint8_t*>(call->destination),
                                 static_cast<uint64_t>(call->length), -1) != 0) {
            // The stream re-positions itself at the next read.
            nextPosition = -1;
            call->processError(ErrorCode::kInternalServerError, cryptoText("Failed to decrypt"));
            return;
        }
        // Advancing by the length just read keeps the stream and nextPosition in step for the next
        // sequential read.
        nextPosition = call->offset + call->length;
        call->processReply(cryptoText(""));
    }

    void randomRead(const std::shared_ptr<BlockletReaderReadCall>& call) {
        const int64_t length = call->length;
        // The stored bytes land in a temporary buffer rather than the caller's. Nothrow new turns
        // an allocation failure into a failed call instead of an exception, and a zero length
        // allocates nothing.
        std::unique_ptr<char[]> stored(length > 0 ? new (std::nothrow) char[length] : nullptr);
        if (length > 0 && !stored) {
            KLOG(WARNING) << "Failed to allocate " << length << " bytes for a random read";
            call->processError(ErrorCode::kInternalServerError,
                               cryptoText("Failed to allocate memory buffer"));
            return;
        }
        auto done = inner(call, stored.get(), true);
        if (done->getClientRequest()->_errorCode != 0) {
            call->processError(done);
            return;
        }
        if (length > 0) {
            // A local stream, positioned at the call's offset, decrypts from the temporary buffer
            // into the caller's buffer. Because inputStream is never touched here, a later
            // sequential read continues from where it stood.
            CryptoInputStream stream(codec);
            CryptoBuffer in{reinterpret_cast<uint8_t*>(stored.get()), 0, length};
            CryptoBuffer out{reinterpret_cast<uint8_t*>(call->destination), 0, length};
            if (stream.init(static_cast<uint64_t>(call->offset), dataKey, iv) != 0 ||
                stream.decrypt(&in, &out, -1) != 0) {
                call->processError(ErrorCode::kInternalServerError,
                                   cryptoText("Failed to decrypt"));
                return;
            }
        }
        call->processReply(cryptoText(""));
    }

    std::shared_ptr<LibclientReadContext> readContext;
    std::shared_ptr<LibVnfMain> libVnfMain;
    std::shared_ptr<LibclientMain> libclientMain;
    std::shared_ptr<InodeInfo> inodeInfo;
    std::shared_ptr<BlockAbstractReader> blockReader;
    std::shared_ptr<CryptoKeyProvider> keyProvider;
    std::shared_ptr<CryptoCodec> codec;
    std::shared_ptr<CryptoInputStream> inputStream;
    StringPtr dataKey;
    StringPtr iv;
    int64_t nextPosition = 0;
};

BlockCryptoReader::BlockCryptoReader(std::shared_ptr<LibVnfMain> vnfMain,
                                     std::shared_ptr<BlockAbstractReader> inner)
    : impl(std::make_shared<Impl>(std::move(vnfMain), std::move(inner))) {}

BlockCryptoReader::~BlockCryptoReader() = default;

int BlockCryptoReader::init(std::shared_ptr<LibclientReadContext> context,
                            std::shared_ptr<HandleCtx> handle) {
    return impl->init(std::move(context), std::move(handle));
}
void BlockCryptoReader::randomRead(std::shared_ptr<BlockletReaderReadCall> call) {
    impl->randomRead(call);
}
void BlockCryptoReader::read(std::shared_ptr<BlockletReaderReadCall> call) { impl->read(call); }
// Closing only closes the inner reader; the key, IV and stream position are not reset.
void BlockCryptoReader::close() { impl->blockReader->close(); }
// Reads -1 after a failed decryption, until the next successful sequential read.
int64_t BlockCryptoReader::nextPosition() const { return impl->nextPosition; }
