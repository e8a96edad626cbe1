/*
 * Holds the process-wide state of the generated wrappers and the out-of-line helpers they call.
 * That state is the largest accepted message size and the decode-failure sink, both atomics that
 * any thread may change. Decode goes through verifyMessage: size checks first, then the
 * flatbuffers verifier with depth and table limits. The read helpers copy strings and lists out of
 * a verified table. The build helpers turn null values into left-out fields, and
 * writeScalarInPlace changes only a field the buffer already holds.
 */
#include "common/generated/message_support.h"

#include <flatbuffers/flatbuffers.h>
#include <algorithm>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/generated/message_support_impl.h"

// The in-place scalar update copies the value's bytes as they are.
static_assert(FLATBUFFERS_LITTLEENDIAN, "message buffers are little-endian");

namespace kestrun::protocol::type {
namespace {

// Relaxed order is enough because the limit is a single value read on its own, with no other data
// published through it.
std::atomic<uint64_t> g_maxMessageSize{kDefaultMaxMessageSize};

void stderrSink(const char* file, int line, const std::string& text) {
    std::fprintf(stderr, "W %s:%d] %s\n", file, line, text.c_str());
}

std::atomic<DecodeLogSink> g_sink{&stderrSink};

}  // namespace

// Copies size() bytes instead of stopping at a zero byte, so binary fields survive whole.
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
    // A null sink restores the stderr default, so logDecodeFailure never calls through a null
    // pointer; this release store pairs with the acquire load there.
    g_sink.store(sink != nullptr ? sink : &stderrSink, std::memory_order_release);
}

namespace detail {

bool messageSizeAccepted(uint64_t size) {
    // The first bound is strict and the second is not: 2147483647 bytes is refused, while a buffer
    // of exactly maxMessageSize() bytes (268435456 by default) passes.
    return size < kFlatBufferSizeLimit && size <= maxMessageSize();
}

}  // namespace detail

// Example: a 104857600-byte buffer allows 26214400 tables, while a 1048576-byte one gives 262144
// and so gets the floor of 1000000.
uint32_t verifierMaxTables(uint64_t bufferSize) {
    // A list of a million entries or more (a large directory listing) must still verify.
    return static_cast<uint32_t>(std::max<uint64_t>(kVerifierMaxTables, bufferSize / 4));
}

namespace detail {

bool verifyMessage(const std::string& buf, bool (*verify)(flatbuffers::Verifier&)) {
    // The flatbuffers verifier asserts on buffers at its size limit, so they never reach it.
    if (!messageSizeAccepted(buf.size())) return false;
    flatbuffers::Verifier::Options options;
    options.max_depth = kVerifierMaxDepth;
    options.max_tables = verifierMaxTables(buf.size());
    flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(),
                                   options);
    return verify(verifier);
}

const flatbuffers::Table* asTable(const void* table) {
    return static_cast<const flatbuffers::Table*>(table);
}

StringPtr readString(const void* table, flatbuffers::voffset_t field) {
    // An absent field gives a null pointer rather than an empty string, so callers can tell the
    // two apart.
    return toStrPtr(asTable(table)->GetPointer<const flatbuffers::String*>(field));
}

StringListPtr readStringVector(const void* table, flatbuffers::voffset_t field) {
    using Strings = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;
    const auto* v = asTable(table)->GetPointer<const Strings*>(field);
    if (v == nullptr) return nullptr;
    auto list = std::make_shared<StringList>();
    list->reserve(v->size());
    for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) list->push_back(toStrPtr(v->Get(i)));
    return list;
}

bool writeScalarInPlace(const void* table, flatbuffers::voffset_t field, const void* value,
                        size_t size) {
    const auto* t = asTable(table);
    // A field may have no slot in the buffer, which offset 0 shows; then there is nothing to
    // overwrite and the call returns false.
    const flatbuffers::voffset_t at = t->GetOptionalFieldOffset(field);
    if (at == 0) return false;
    // The kept buffer is a std::string owned through a non-const pointer.
    std::memcpy(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(table)) + at, value, size);
    return true;
}

flatbuffers::Offset<flatbuffers::String> createString(flatbuffers::FlatBufferBuilder& builder,
                                                      const StringPtr& value) {
    // Offset 0 is the flatbuffers no-field value, so a null string stays absent in the encoded
    // table.
    if (!value) return 0;
    return builder.CreateString(value->data(), value->size());
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>
createStringVector(flatbuffers::FlatBufferBuilder& builder, const StringListPtr& list) {
    if (!list) return 0;
    std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
    offsets.reserve(list->size());
    for (const auto& s : *list) {
        // A vector of strings has no null slot, so a null element is written as "" and reads back
        // as an empty string.
        offsets.push_back(s ? builder.CreateString(s->data(), s->size())
                            : builder.CreateString("", 0));
    }
    return builder.CreateVector(offsets);
}

bool readTableOffsets(const void* table, flatbuffers::voffset_t field,
                      std::vector<const void*>* elements) {
    using Tables = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>;
    const auto* v = asTable(table)->GetPointer<const Tables*>(field);
    if (v == nullptr) return false;
    elements->reserve(v->size());
    // These pointers point into the caller's buffer and stay valid only while that buffer lives.
    for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) elements->push_back(v->Get(i));
    return true;
}

void logDecodeFailure(const char* file, int line, const char* table) {
    g_sink.load(std::memory_order_acquire)(
        file, line, std::string("Decoding and verifying ") + table + " buffer failed");
}

}  // namespace detail
}  // namespace kestrun::protocol::type
