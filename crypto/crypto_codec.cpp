/*
 * Picks a codec by suite number, and each codec builds a new OpenSSL counter-mode cipher per call,
 * in encrypt or decrypt mode, named after the suite's description. Nothing is cached, so two calls
 * never share a cipher or a suite object.
 */
#include "crypto/crypto_codec.h"

#include "crypto/openssl_cipher_ctr.h"

namespace {

std::shared_ptr<OpensslCipherCtr> makeCipher(uint8_t suite, int32_t mode) {
    // A throwaway suite object, made only to get the cipher name (for example "SM4/CTR/NoPadding")
    // that the OpenSSL cipher is given.
    CryptoCipherSuite description(suite);
    return std::make_shared<OpensslCipherCtr>(mode,
                                              std::make_shared<std::string>(description.getName()));
}

}  // namespace

std::shared_ptr<CryptoCodec> CryptoCodec::forSuite(uint8_t suite) {
    switch (suite) {
        case CryptoCipherSuite::AES_CTR_NOPADDING:
            return std::make_shared<AesCtrCryptoCodec>();
        case CryptoCipherSuite::SM4_CTR_NOPADDING:
            return std::make_shared<Sm4CtrCryptoCodec>();
        default:
            // CryptoStream accepts a null codec; every transform it then runs fails.
            return nullptr;
    }
}

std::shared_ptr<CryptoCipherSuite> AesCtrCryptoCodec::getCipherSuite() {
    return std::make_shared<CryptoCipherSuite>(CryptoCipherSuite::AES_CTR_NOPADDING);
}
std::shared_ptr<Encryptor> AesCtrCryptoCodec::createEncryptor() {
    return makeCipher(CryptoCipherSuite::AES_CTR_NOPADDING, OpensslCipher::ENCRYPT_MODE);
}
std::shared_ptr<Decryptor> AesCtrCryptoCodec::createDecryptor() {
    return makeCipher(CryptoCipherSuite::AES_CTR_NOPADDING, OpensslCipher::DECRYPT_MODE);
}

std::shared_ptr<CryptoCipherSuite> Sm4CtrCryptoCodec::getCipherSuite() {
    return std::make_shared<CryptoCipherSuite>(CryptoCipherSuite::SM4_CTR_NOPADDING);
}
std::shared_ptr<Encryptor> Sm4CtrCryptoCodec::createEncryptor() {
    return makeCipher(CryptoCipherSuite::SM4_CTR_NOPADDING, OpensslCipher::ENCRYPT_MODE);
}
std::shared_ptr<Decryptor> Sm4CtrCryptoCodec::createDecryptor() {
    return makeCipher(CryptoCipherSuite::SM4_CTR_NOPADDING, OpensslCipher::DECRYPT_MODE);
}
