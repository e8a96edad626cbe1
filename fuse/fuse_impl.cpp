/*
 * Stores a code with its text, truncated to 199 bytes and always NUL-terminated.
 */
#include "fuse/fuse_impl.h"

#include <cstring>

OpResult::OpResult(int c, const std::string& text) : code(c) { setMessage(text); }

void OpResult::setMessage(const std::string& text) {
    size_t n = std::min(text.size(), kMessageSize - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}
