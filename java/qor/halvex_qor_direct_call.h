#pragma once

// What every native of "HalvexQor" does around its one object-store call: make the Java
// HalvexResult, copy and verify the request table, check the header and its credential, build
// the SDK options from the header, and hand back either a reply table or an error. Exactly one of
// handleResult or handleError is called on the result, and no C++ exception leaves a native.

#include <jni.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "common/generated/request_header_proto.h"
#include "common/string_ptr.h"
#include "java/halvex/java_halvex_future.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"

namespace kestrun::jni {

inline constexpr int32_t kNoHeader = 25030;
inline constexpr int32_t kBadToken = 25032;
inline constexpr int32_t kBadProvider = 25033;
inline constexpr int32_t kBadField = 23000;
inline constexpr int32_t kNoBuffer = 23005;

inline constexpr const char* kNoHeaderText = "Client RequestHeader is null";
inline constexpr const char* kNoCredentialsText = "Client Credentials is null";
inline constexpr const char* kBadTokenText = "Token Credential is invalid.";
inline constexpr const char* kBadProviderText = "Credential Provider is invalid.";
inline constexpr const char* kNoBufferText = "the buffer is null";

// A header's 64-bit time-out as the options' int: a negative value (the header's default) keeps
// the option's default, a value above the int range is clamped rather than cut to its low bits.
int32_t clampTimeout(int64_t value, int32_t fallback);

// Options of one call from the request header: the endpoint and credential, with the numbers
// and flags the header carries over the options' defaults.
QorRequestOptionsPtr optionsFromHeader(kestrun::protocol::type::RequestHeaderProto& header);

class QorDirectCall {
  public:
    explicit QorDirectCall(JNIEnv* env);

    // False when the Java result could not be made; the native then returns null.
    bool ready() const { return result_ != nullptr; }

    // The request table of the Java buffer, verified whatever its size; null for a null, empty,
    // indirect or unverifiable buffer.
    template <typename Proto>
    std::shared_ptr<Proto> decode(jobject request) {
        StringPtr bytes = copyRequest(request);
        return bytes ? Proto::fromData(bytes) : nullptr;
    }

    // Checks the header and its credential and builds the options; null after reporting the
    // failed check.
    template <typename Proto>
    QorRequestOptionsPtr options(const std::shared_ptr<Proto>& table) {
        return optionsOf(table ? table->getRequestHeader() : nullptr);
    }

    // A string field the call passes on: false after reporting it missing.
    bool require(const StringPtr& value, const char* field);

    // The object key of a path the call names (its leading "/" dropped): false after reporting a
    // missing path or, with `nonEmpty`, an empty key, which would address the bucket itself.
    bool objectKey(const StringPtr& path, const char* field, bool nonEmpty, StringPtr* key);

    jobject fail(int32_t code, const std::string& text);
    jobject failStatus(const QorStatusPtr& status);
    // A reply table's bytes in a new direct buffer, or a null result for a null `reply`.
    jobject succeed(const StringPtr& reply);
    // The result after a check has already reported its failure.
    jobject reported() { return finish(); }
    // After an exception: reports it unless the result was already handed a value.
    jobject failUnexpected(const char* what);

    JNIEnv* env() const { return env_; }

  private:
    StringPtr copyRequest(jobject request);
    QorRequestOptionsPtr optionsOf(
        const std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>& header);
    jobject finish();

    JNIEnv* env_;
    std::shared_ptr<JavaHalvexResult> result_;
    bool handled_ = false;
    // The result's reference once the wrapper gave it up: the native's return value.
    jobject returned_ = nullptr;
};

inline bool nonEmpty(const StringPtr& s) { return s && !s->empty(); }

// Runs one native body; any exception becomes an error on the result.
template <typename Body>
jobject runDirect(JNIEnv* env, Body&& body) {
    QorDirectCall call(env);
    if (!call.ready()) return nullptr;
    try {
        return body(call);
    } catch (const std::exception& e) {
        return call.failUnexpected(e.what());
    } catch (...) {
        return call.failUnexpected("unexpected failure");
    }
}

}  // namespace kestrun::jni
