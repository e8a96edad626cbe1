/*
 * Wraps an OpenSSL EVP cipher context for CTR-mode AES or SM4 with no padding. The constructor
 * parses the transformation text once into an algorithm code (0 for AES-CTR, 1 for SM4-CTR, -1
 * otherwise) and a padding code (0 for NoPadding, -1 otherwise), and allocates a context only when
 * both are supported. init must be given a key and IV before update, doFinal or crypt, each of
 * which goes through keyedContext and refuses an unkeyed cipher. context_ and keyed_ together
 * track the state: a failed init frees the context, an EVP failure inside update or doFinal resets
 * it and clears keyed_, and the destructor frees it.
 */
#include "crypto/openssl_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"

OpensslCipherTransform::OpensslCipherTransform(const StringPtr& transformation) {
    StringPtrList pieces;
    if (transformation) {
        // Splitting "AES/CTR/NoPadding" on '/' gives three pieces. More than three pieces draws a
        // warning, but the first three are still used; fewer than three leaves all three fields
        // null.
        StrUtil::splitString(*transformation, "/", pieces);
    }
    if (pieces.size() != 3) {
        KLOG(WARNING) << "invalid openssl cipher transformation format";
    }
    if (pieces.size() >= 3) {
        algorithm_ = pieces[0];
        mode_ = pieces[1];
        padding_ = pieces[2];
    }
}

// A null field, which comes from a malformed transformation, falls through to the warning and -1.
int32_t OpensslCipherTransform::getAlogMode() const {
    if (algorithm_ && mode_) {
        if (*algorithm_ == "AES" && *mode_ == "CTR") {
            return 0;
        }
        if (*algorithm_ == "SM4" && *mode_ == "CTR") {
            return 1;
        }
    }
    KLOG(WARNING) << "doesn't support algorithm " << StrUtil::toStrAllowingEmtpy(algorithm_)
                  << " and mode" << StrUtil::toStrAllowingEmtpy(mode_);
    return -1;
}

int32_t OpensslCipherTransform::getPadding() const {
    // Only NoPadding is accepted, and the match is case-sensitive.
    if (padding_ && *padding_ == "NoPadding") {
        return 0;
    }
    KLOG(WARNING) << "doesn't support padding";
    return -1;
}

OpensslCipher::OpensslCipher(const StringPtr& transformation) {
    OpensslCipherTransform transform(transformation);
    alg_ = transform.getAlogMode();
    padding_ = transform.getPadding();
    // initContext returns null for an unsupported algorithm or padding. A later init repeats those
    // checks in innerInit before it allocates anything.
    context_ = initContext(alg_, padding_);
}

OpensslCipher::~OpensslCipher() { clean(); }

EVP_CIPHER_CTX* OpensslCipher::initContext(int32_t alg, int32_t padding) {
    if (alg < 0 || alg > 1) {
        KLOG(WARNING) << "no such algorithm, _alg: " << alg;
        return nullptr;
    }
    if (padding != 0) {
        KLOG(WARNING) << "no such padding, _alg: " << padding;
        return nullptr;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        KLOG(WARNING) << "new cipher context failed, maybe out of memory";
    }
    return context;
}

const EVP_CIPHER* OpensslCipher::getEvpCipher(int32_t alg, size_t keyLength) {
    // The key length picks the variant: KEY_LENGTH_256 bytes gives AES-256-CTR, and KEY_LENGTH_128
    // bytes gives AES-128-CTR or SM4-CTR. SM4 with a longer key gets null, which innerInit treats
    // as an init failure.
    if (alg == 0 && keyLength == static_cast<size_t>(KEY_LENGTH_256)) {
        return EVP_aes_256_ctr();
    }
    if (alg == 0 && keyLength == static_cast<size_t>(KEY_LENGTH_128)) {
        return EVP_aes_128_ctr();
    }
    if (alg == 1 && keyLength == static_cast<size_t>(KEY_LENGTH_128)) {
        return EVP_sm4_ctr();
    }
    return nullptr;
}

EVP_CIPHER_CTX* OpensslCipher::innerInit(EVP_CIPHER_CTX* context, int32_t mode, int32_t alg,
                                         int32_t padding, const std::string& key,
                                         const std::string& iv) {
    // The key and IV lengths are checked before anything is allocated, so a bad key or IV leaves
    // the context untouched.
    if (key.size() != static_cast<size_t>(KEY_LENGTH_128) &&
        key.size() != static_cast<size_t>(KEY_LENGTH_256)) {
        KLOG(WARNING) << "invalid key length: " << key.size();
        return nullptr;
    }
    if (iv.size() != static_cast<size_t>(IV_LENGTH)) {
        KLOG(WARNING) << "invalid iv length: " << iv.size();
        return nullptr;
    }
    if (alg < 0 || alg > 1 || padding != 0) {
        // An unsupported transformation never gets a keyed context.
        KLOG(WARNING) << "no such algorithm, _alg: " << alg;
        return nullptr;
    }
    bool made = false;
    // The given context is reused when there is one. made records whether this call allocated the
    // context, so that only such a context is freed on failure.
    if (context == nullptr) {
        context = EVP_CIPHER_CTX_new();
        if (context == nullptr) {
            KLOG(WARNING) << "new cipher context failed, maybe out of memory";
            return nullptr;
        }
        made = true;
    }
    const EVP_CIPHER* cipher = getEvpCipher(alg, key.size());
    // Any mode other than ENCRYPT_MODE keys the context for decryption. In CTR, both directions
    // XOR the same keystream.
    int enc = mode == ENCRYPT_MODE ? 1 : 0;
    if (cipher == nullptr ||
        EVP_CipherInit_ex(context, cipher, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                          reinterpret_cast<const uint8_t*>(iv.data()), enc) != 1) {
        // A context that was passed in is reset here, not freed; init then frees it through clean.
        EVP_CIPHER_CTX_reset(context);
        KLOG(WARNING) << "error in EVP_CipherInit_ex";
        if (made) {
            innerClean(context);
        }
        return nullptr;
    }
    if (padding == 0) {
        EVP_CIPHER_CTX_set_padding(context, 0);
    }
    return context;
}

void OpensslCipher::init(int32_t mode, const std::string& key, const std::string& iv) {
    // keyed_ is cleared first, so a failed re-key never leaves the old key marked as usable.
    keyed_ = false;
    EVP_CIPHER_CTX* keyed = innerInit(context_, mode, alg_, padding_, key, iv);
    if (keyed != nullptr) {
        context_ = keyed;
        keyed_ = true;
        return;
    }
    // Every failure leaves the cipher without a context until a later init succeeds.
    clean();
}

EVP_CIPHER_CTX* OpensslCipher::keyedContext() {
    if (!isKeyed()) {
        KLOG(WARNING) << "check cipher context state failed";
        return nullptr;
    }
    return context_;
}

void OpensslCipher::resetContext() {
    EVP_CIPHER_CTX_reset(context_);
    keyed_ = false;
}

int64_t OpensslCipher::innerUpdate(EVP_CIPHER_CTX* context, const uint8_t* input,
                                   int64_t inputOffset, int64_t length, uint8_t* output,
                                   int64_t outputOffset, int64_t room) {
    // The whole input must fit in the output window, because CTR writes one output byte for each
    // input byte.
    if (room < length) {
        KLOG(WARNING) << "output buffer remaining not enough";
        return -1;
    }
    if (input == nullptr || output == nullptr) {
        KLOG(WARNING) << "cannot get buffer address";
        return -1;
    }
    int64_t done = 0;
    while (done < length) {
        // The work is done in chunks of at most kMaxChunk because EVP_CipherUpdate takes an int
        // length. A length above kMaxChunk therefore runs the loop more than once.
        int chunk = static_cast<int>(std::min(length - done, kMaxChunk));
        int written = 0;
        if (EVP_CipherUpdate(context, output + outputOffset + done, &written,
                             input + inputOffset + done, chunk) != 1) {
            resetContext();
            KLOG(WARNING) << "error in EVP_CipherUpdate";
            return -1;
        }
        done += written;
        // A short write stops the loop, and the partial count is returned.
        if (written != chunk) {
            break;
        }
    }
    return done;
}

int64_t OpensslCipher::update(CryptoBuffer* input, CryptoBuffer* output) {
    EVP_CIPHER_CTX* context = keyedContext();
    if (context == nullptr) {
        return 0;
    }
    if (input == nullptr || output == nullptr) {
        KLOG(WARNING) << "cannot get buffer address";
        return 0;
    }
    // Transforms exactly the bytes between input's position and limit, writing them at output's
    // position.
    int64_t length = input->limit - input->position;
    if (length <= 0) {
        return 0;
    }
    int64_t written = innerUpdate(context, input->data, input->position, length, output->data,
                                  output->position, output->limit - output->position);
    if (written < 0) {
        // Refused before anything was transformed: both windows stay as they were.
        return 0;
    }
    // On success, all of the input counts as consumed; only written moves output's position.
    input->position = input->limit;
    output->position += written;
    return written;
}

int32_t OpensslCipher::innerDoFinal(EVP_CIPHER_CTX* context, uint8_t* output, int64_t outputOffset,
                                    int64_t /*room*/) {
    if (output == nullptr) {
        KLOG(WARNING) << "cannot get buffer address";
        return 0;
    }
    int written = 0;
    // In CTR without padding the final call produces no bytes, so a success also returns 0, just
    // as a failure does.
    if (EVP_CipherFinal_ex(context, output + outputOffset, &written) != 1) {
        resetContext();
        KLOG(WARNING) << "Error in EVP_CipherFinal_ex";
        return 0;
    }
    return written;
}

int32_t OpensslCipher::doFinal(CryptoBuffer* output) {
    EVP_CIPHER_CTX* context = keyedContext();
    if (context == nullptr) {
        return 0;
    }
    if (output == nullptr) {
        KLOG(WARNING) << "cannot get buffer address";
        return 0;
    }
    int32_t written =
        innerDoFinal(context, output->data, output->position, output->limit - output->position);
    output->position += written;
    return written;
}

// Transforms the bytes in place, with the same pointer as input and output. It returns 0 or -1
// rather than a byte count.
int32_t OpensslCipher::crypt(uint8_t* bytes, uint64_t length) {
    EVP_CIPHER_CTX* context = keyedContext();
    if (context == nullptr) {
        return -1;
    }
    if (bytes == nullptr) {
        KLOG(WARNING) << "cannot get buffer address";
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        int chunk = static_cast<int>(std::min<uint64_t>(length - done, kMaxChunk));
        int written = 0;
        if (EVP_CipherUpdate(context, bytes + done, &written, bytes + done, chunk) != 1) {
            KLOG(WARNING) << "EVP_CipherUpdate failed";
            return -1;
        }
        // Every chunk must come back whole; unlike in innerUpdate, a short write is an error here.
        if (written != chunk) {
            KLOG(WARNING) << "bad output data size " << written << " != " << chunk;
            return -1;
        }
        done += static_cast<uint64_t>(written);
    }
    int finalWritten = 0;
    uint8_t tail[32];
    // tail gives the final call somewhere to write. Unlike innerUpdate, a failure here does not
    // reset the context.
    if (EVP_CipherFinal_ex(context, tail, &finalWritten) != 1) {
        KLOG(WARNING) << "EVP_CipherFinal_ex failed";
        return -1;
    }
    return 0;
}

int32_t OpensslCipher::randBytes(uint8_t* buffer, int32_t length) {
    // A negative length is refused before RAND_bytes is called; a zero length still reaches
    // RAND_bytes.
    if (buffer == nullptr || length < 0 || RAND_bytes(buffer, length) != 1) {
        KLOG(WARNING) << "couldn't rand bytes";
        return -1;
    }
    return 0;
}

void OpensslCipher::innerClean(EVP_CIPHER_CTX* context) {
    if (context != nullptr) {
        EVP_CIPHER_CTX_free(context);
    }
}

void OpensslCipher::clean() {
    // After clean, a later init allocates a fresh context through innerInit, because it then
    // passes a null context.
    innerClean(context_);
    context_ = nullptr;
    keyed_ = false;
}
