#pragma once

// The body of a reply of the internal services: the response attachment, or, when the attachment
// ends in RPC_COMPRESS_MAGIC_TAIL, the zstd frame before that tail decompressed.

#include <cstdint>
#include <string>

#include "rpc/iobuf.h"

// The 10 bytes "q9rpc_zstd" (no terminator on the wire).
extern const std::string RPC_COMPRESS_MAGIC_TAIL;
// Error text of a reply body that cannot be decompressed (its code is -1).
extern const char* const RPC_DECOMPRESS_ERROR_TEXT;

class RpcReplyBody {
  public:
    // True when the attachment is longer than the tail and ends in it.
    static bool isCompressed(const rpc::IOBuf& attachment);
    // Fills *body with the reply body and returns 0; returns -1 when a compressed body does not
    // decompress, declares no content size, or declares one above the RPC layer's maximum body
    // size (refused before anything of that size is allocated).
    static int32_t decode(const rpc::IOBuf& attachment, std::string* body);
};
