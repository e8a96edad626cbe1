/*
 * Recognises a compressed reply attachment by a fixed trailing marker and turns it into the plain
 * body. decode copies an uncompressed attachment as it is. For a compressed one it drops the
 * marker and reads the zstd frame's declared size. It then checks that size against the RPC
 * layer's maximum body size and decompresses into a buffer of exactly that size.
 */
#include "common/rpc_reply_body.h"

#include "common/kestrun_log_message.h"
#include "common/zstd_compressor.h"
#include "rpc/settings.h"

const std::string RPC_COMPRESS_MAGIC_TAIL = "q9rpc_zstd";
const char* const RPC_DECOMPRESS_ERROR_TEXT = "Failed to decompress rpc attachment data.";

bool RpcReplyBody::isCompressed(const rpc::IOBuf& attachment) {
    size_t tail = RPC_COMPRESS_MAGIC_TAIL.size();
    // An attachment no longer than the tail counts as uncompressed, so a compressed one always has
    // at least one frame byte.
    if (attachment.size() <= tail) return false;
    char last[16];
    attachment.copy_to(last, tail, attachment.size() - tail);
    return RPC_COMPRESS_MAGIC_TAIL.compare(0, tail, last, tail) == 0;
}

int32_t RpcReplyBody::decode(const rpc::IOBuf& attachment, std::string* body) {
    if (!isCompressed(attachment)) {
        attachment.copy_to(body);
        return 0;
    }
    std::string frame;
    // Copies only the bytes before the tail, which form the zstd frame.
    attachment.copy_to(&frame, attachment.size() - RPC_COMPRESS_MAGIC_TAIL.size());
    uint64_t size = ZstdCompressor::getDecompressedSize(frame.data(), frame.size());
    // A frame that declares no content size is refused rather than streamed, so the output buffer
    // can be sized before decompressing.
    if (size == ZstdCompressor::kContentSizeUnknown || size == ZstdCompressor::kContentSizeError) {
        return -1;
    }
    int64_t limit = rpc::GetSettings().max_body_size.load();
    // The size is checked against the limit before the buffer below is allocated.
    if (size > static_cast<uint64_t>(limit)) {
        KLOG(WARNING) << "Compressed rpc reply declares " << size
                      << " bytes, more than the maximum body size " << limit;
        return -1;
    }
    std::string out(static_cast<size_t>(size), '\0');
    if (ZstdCompressor::decompress(out.data(), out.size(), frame.data(), frame.size()) != 0) {
        return -1;
    }
    // *body changes only on success; every -1 return on the compressed path leaves its previous
    // content.
    body->swap(out);
    return 0;
}
