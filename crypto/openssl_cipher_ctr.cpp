/*
 * Runs one counter-mode keystream for both directions through a single OpensslCipher, keyed by
 * init with the mode given at construction. Each process call either transforms all its bytes or
 * sets contextReset, and only a later init clears that flag, so callers check isContextReset
 * before reusing the object.
 */
#include "crypto/openssl_cipher_ctr.h"

#include "common/kestrun_log_message.h"

OpensslCipherCtr::OpensslCipherCtr(int32_t mode, const StringPtr& transformation)
    : cipher_(std::make_shared<OpensslCipher>(transformation)), mode_(mode) {}

void OpensslCipherCtr::init(const std::string& key, const std::string& iv) {
    contextReset_ = false;
    cipher_->init(mode_, key, iv);
}

int32_t OpensslCipherCtr::process(CryptoBuffer* input, CryptoBuffer* output) {
    if (input == nullptr || output == nullptr) {
        KLOG(WARNING) << "cannot get buffer address";
        contextReset_ = true;
        KLOG(WARNING) << "process need reset";
        return -1;
    }
    int64_t length = input->limit - input->position;
    // An empty or inverted window succeeds at once and leaves contextReset as it was.
    if (length <= 0) {
        return 0;
    }
    int64_t written = cipher_->update(input, output);
    // update returns 0 on any failure with both windows untouched, so any short count means
    // nothing was transformed; doFinal still runs on the output before the failure is reported.
    if (written < length) {
        contextReset_ = true;
        cipher_->doFinal(output);
        KLOG(WARNING) << "process need reset";
        return -1;
    }
    return 0;
}

int32_t OpensslCipherCtr::process(uint8_t* bytes, uint64_t length) {
    int32_t result = cipher_->crypt(bytes, length);
    if (result != 0) {
        contextReset_ = true;
        KLOG(WARNING) << "process need reset";
    }
    return result;
}
