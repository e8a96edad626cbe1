/*
 * Positions a counter-mode cipher at any byte offset of a stream and keeps it in step as bytes
 * pass through. Each transform first calls prepare, which repositions when the caller names
 * another offset or an earlier step failed. position derives the block's IV from the initial IV,
 * then skips keystream up to the offset within that block. The input and output subclasses only
 * choose whether the cipher decrypts or encrypts.
 */
#include "crypto/crypto_stream.h"

#include "common/kestrun_log_message.h"

CryptoStream::CryptoStream(const std::shared_ptr<CryptoCodec>& codec)
    : codec_(codec), blockSize_(codec ? codec->getCipherSuite()->getAlgorithmBlockSize() : 16) {
    if (blockSize_ <= 0) {
        blockSize_ = 16;
    }
    scratch_ = std::make_shared<std::string>(static_cast<size_t>(blockSize_), '\0');
}

CryptoStream::~CryptoStream() = default;

void CryptoStream::calculateIV(CryptoBuffer initIv, uint64_t counter, CryptoBuffer* output) const {
    if (initIv.limit != blockSize_ || initIv.data == nullptr) {
        KLOG(WARNING) << "invalid init iv length " << initIv.limit << ", expect " << blockSize_;
        return;
    }
    if (output == nullptr || output->limit != blockSize_ || output->data == nullptr) {
        KLOG(WARNING) << "invalid output iv length " << (output ? output->limit : 0) << ", expect "
                      << blockSize_;
        return;
    }
    // Adds the block counter to the IV as a big-endian number: the counter's low 8 bytes go into
    // the IV's last 8, and the carry runs through all bytes. Example: last IV byte 0xFF and
    // counter 1 give 0x00 there and carry 1 into the byte before.
    uint32_t sum = 0;
    for (int64_t i = blockSize_ - 1; i >= 0; --i) {
        sum = (sum >> 8) + initIv.data[i];
        if (i >= blockSize_ - 8) {
            sum += static_cast<uint32_t>(counter & 0xFF);
            counter >>= 8;
        }
        output->data[i] = static_cast<uint8_t>(sum & 0xFF);
    }
}

StringPtr CryptoStream::updateIV(uint64_t position, const std::string& initIv) const {
    auto iv = std::make_shared<std::string>(initIv.size(), '\0');
    CryptoBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(initIv.data())), 0,
                    static_cast<int64_t>(initIv.size())};
    CryptoBuffer out{reinterpret_cast<uint8_t*>(iv->data()), 0, static_cast<int64_t>(iv->size())};
    // Example: position 4099 with 16-byte blocks gives counter 256; position() then skips the
    // remaining 3 bytes.
    calculateIV(in, position / static_cast<uint64_t>(blockSize_), &out);
    return iv;
}

int32_t CryptoStream::position(uint64_t position) {
    // Cleared first so that any failure below makes the next transform reposition.
    positioned_ = false;
    if (!key_ || !iv_) {
        KLOG(WARNING) << notInitedMessage();
        return -1;
    }
    StringPtr iv = updateIV(position, *iv_);
    keyCipher(*key_, *iv);
    // The keystream bytes before the offset inside its block are used up by transforming scratch
    // bytes that are then ignored.
    uint64_t pad = position % static_cast<uint64_t>(blockSize_);
    // Also a zero-length transform: it fails when the cipher refused the key or the IV.
    if (cipherBytes(reinterpret_cast<uint8_t*>(scratch_->data()), pad) != 0) {
        return -1;
    }
    offset_ = position;
    padding_ = pad;
    positioned_ = true;
    return 0;
}

int32_t CryptoStream::start(uint64_t pos, const StringPtr& key, const StringPtr& iv) {
    key_ = key;
    iv_ = iv;
    inited_ = true;
    return position(pos);
}

int32_t CryptoStream::prepare(int64_t pos) {
    if (!inited_) {
        KLOG(WARNING) << notInitedMessage();
        return -1;
    }
    if (pos < -1) {
        KLOG(WARNING) << "invalid stream position " << pos;
        return -1;
    }
    // pos -1 means carry on at offset_, and any other value moves the stream there. After a failed
    // step offset_ is unchanged, so the retry resumes where the last good transform ended.
    if (pos != -1 && static_cast<uint64_t>(pos) != offset_) {
        return position(static_cast<uint64_t>(pos));
    }
    if (!positioned_) {
        return position(offset_);
    }
    return 0;
}

void CryptoStream::advance(uint64_t count) {
    offset_ += count;
    padding_ = offset_ % static_cast<uint64_t>(blockSize_);
}

int32_t CryptoStream::transform(CryptoBuffer* input, CryptoBuffer* output, int64_t pos) {
    if (prepare(pos) != 0) {
        return -1;
    }
    if (input == nullptr || output == nullptr) {
        KLOG(WARNING) << "cannot get buffer address";
        return -1;
    }
    int64_t n = input->limit - input->position;
    // An empty window is a success that neither moves the stream nor calls the cipher.
    if (n <= 0) {
        return 0;
    }
    if (cipherWindow(input, output) != 0) {
        positioned_ = false;
        return -1;
    }
    advance(static_cast<uint64_t>(n));
    return 0;
}

int32_t CryptoStream::transform(uint8_t* bytes, uint64_t length, int64_t pos) {
    if (prepare(pos) != 0) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    if (cipherBytes(bytes, length) != 0) {
        positioned_ = false;
        return -1;
    }
    advance(length);
    return 0;
}

int32_t CryptoStream::discard(uint32_t count) {
    if (prepare(-1) != 0) {
        return -1;
    }
    // At most one block, because scratch_ is exactly one block long.
    if (count > static_cast<uint64_t>(blockSize_)) {
        KLOG(WARNING) << "invalid padding count " << count << ", expect at most " << blockSize_;
        return -1;
    }
    if (cipherBytes(reinterpret_cast<uint8_t*>(scratch_->data()), count) != 0) {
        positioned_ = false;
        return -1;
    }
    advance(count);
    return 0;
}

CryptoInputStream::CryptoInputStream(const std::shared_ptr<CryptoCodec>& codec)
    : CryptoStream(codec), decryptor_(codec ? codec->createDecryptor() : nullptr) {}

CryptoInputStream::~CryptoInputStream() {
    decryptor_.reset();
    iv_.reset();
    key_.reset();
}

void CryptoInputStream::keyCipher(const std::string& key, const std::string& iv) {
    if (decryptor_) {
        decryptor_->init(key, iv);
    }
}
int32_t CryptoInputStream::cipherBytes(uint8_t* bytes, uint64_t length) {
    // Without a decryptor (null codec) every transform fails, and keyCipher does nothing.
    return decryptor_ ? decryptor_->decrypt(bytes, length) : -1;
}
int32_t CryptoInputStream::cipherWindow(CryptoBuffer* input, CryptoBuffer* output) {
    return decryptor_ ? decryptor_->decrypt(input, output) : -1;
}

CryptoOutputStream::CryptoOutputStream(const std::shared_ptr<CryptoCodec>& codec)
    : CryptoStream(codec), encryptor_(codec ? codec->createEncryptor() : nullptr) {}

CryptoOutputStream::~CryptoOutputStream() {
    encryptor_.reset();
    iv_.reset();
    key_.reset();
}

void CryptoOutputStream::keyCipher(const std::string& key, const std::string& iv) {
    if (encryptor_) {
        encryptor_->init(key, iv);
    }
}
int32_t CryptoOutputStream::cipherBytes(uint8_t* bytes, uint64_t length) {
    return encryptor_ ? encryptor_->encrypt(bytes, length) : -1;
}
int32_t CryptoOutputStream::cipherWindow(CryptoBuffer* input, CryptoBuffer* output) {
    return encryptor_ ? encryptor_->encrypt(input, output) : -1;
}
