#include "common/generated/message_support.h"

#include <flatbuffers/flatbuffers.h>

#include <atomic>
#include <cstdio>

namespace kestrun::protocol::type {
namespace {

std::atomic<uint64_t> g_maxMessageSize{kDefaultMaxMessageSize};

void stderrSink(const char* file, int line, const std::string& text) {
    std::fprintf(stderr, "W %s:%d] %s\n", file, line, text.c_str());
}

std::atomic<DecodeLogSink> g_sink{&stderrSink};

}  // namespace

std::shared_ptr<std::string> toStrPtr(const flatbuffers::String* str) {
    if (str == nullptr) return nullptr;
    return std::make_shared<std::string>(str->data(), str->size());
}

std::shared_ptr<std::string> ToBytesString(const flatbuffers::FlatBufferBuilder& builder) {
    return std::make_shared<std::string>(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                                         builder.GetSize());
}

void setMaxMessageSize(uint64_t bytes) { g_maxMessageSize.store(bytes, std::memory_order_relaxed); }

uint64_t maxMessageSize() { return g_maxMessageSize.load(std::memory_order_relaxed); }

void setDecodeLogSink(DecodeLogSink sink) {
    g_sink.store(sink != nullptr ? sink : &stderrSink, std::memory_order_release);
}

namespace detail {

bool messageSizeAccepted(uint64_t size) {
    return size < kFlatBufferSizeLimit && size <= maxMessageSize();
}

bool verifyMessage(const std::string& buf, bool (*verify)(flatbuffers::Verifier&)) {
    // The flatbuffers verifier asserts on buffers at its size limit, so they never reach it.
    if (!messageSizeAccepted(buf.size())) return false;
    flatbuffers::Verifier::Options options;
    options.max_depth = kVerifierMaxDepth;
    options.max_tables = kVerifierMaxTables;
    flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(),
                                   options);
    return verify(verifier);
}

void logDecodeFailure(const char* file, int line, const char* table) {
    g_sink.load(std::memory_order_acquire)(
        file, line, std::string("Decoding and verifying ") + table + " buffer failed");
}

}  // namespace detail
}  // namespace kestrun::protocol::type
