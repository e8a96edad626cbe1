// Support shared by the generated message wrappers: buffer copies, the verification rule and
// the decode-failure log hook. Light on purpose: no flatbuffers include.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace flatbuffers {
class FlatBufferBuilder;
class Verifier;
struct String;
}  // namespace flatbuffers

namespace kestrun::protocol::type {

// A new string holding a copy of the flatbuffers string's bytes (zero bytes included); null for
// a null argument.
std::shared_ptr<std::string> toStrPtr(const flatbuffers::String* str);

// A new string holding a copy of the builder's finished buffer.
std::shared_ptr<std::string> ToBytesString(const flatbuffers::FlatBufferBuilder& builder);

// Buffers of this size or more are never handed to a flatbuffers verifier.
inline constexpr uint64_t kFlatBufferSizeLimit = 2147483647ULL;
// Largest message a wrapper decodes unless the process sets another limit (the RPC body limit).
inline constexpr uint64_t kDefaultMaxMessageSize = 268435456ULL;
// Verifier limits: nesting depth and tables per buffer (the root and every list element). A
// buffer may hold more tables than kVerifierMaxTables when it is large enough to: the limit is
// one table per 4 bytes (the least a table takes), which keeps verification linear in the size.
inline constexpr uint32_t kVerifierMaxDepth = 64;
inline constexpr uint32_t kVerifierMaxTables = 1000000;
uint32_t verifierMaxTables(uint64_t bufferSize);

// Sets the largest buffer that decode accepts, normally the RPC body size setting. Larger
// buffers fail verification without being read. Thread-safe.
void setMaxMessageSize(uint64_t bytes);
uint64_t maxMessageSize();

// Receives the one warning that a failed decode writes: the source location is the table's
// generated header (for example "generated/requestHeader") and the text names the table.
// The log layer installs its sink at start-up; until then the warning goes to stderr.
using DecodeLogSink = void (*)(const char* file, int line, const std::string& text);
void setDecodeLogSink(DecodeLogSink sink);

namespace detail {
// False for a buffer size that decode refuses without reading: the flatbuffers limit or more, or
// above the largest message size.
bool messageSizeAccepted(uint64_t size);
// Size checks, then the flatbuffers verifier with the limits above. `verify` runs the buffer
// verification of one root table.
bool verifyMessage(const std::string& buf, bool (*verify)(flatbuffers::Verifier&));
void logDecodeFailure(const char* file, int line, const char* table);
}  // namespace detail

}  // namespace kestrun::protocol::type
