/*
 * Converts between UTF-8 native strings and Java's UTF-16 strings through NewString and
 * GetStringRegion rather than JNI's modified-UTF-8 calls. utf8ToUtf16 decodes strictly. It
 * replaces the lead byte of each invalid, overlong, surrogate or out-of-range sequence with
 * U+FFFD, and splits supplementary code points into surrogate pairs. utf16ToUtf8 joins valid
 * surrogate pairs and replaces lone surrogates.
 */
#include <cstdint>

#include "java/include/java_string.h"
#include "java/include/jni/jni_exception_log.h"
#include "java/include/jni/jni_state.h"

namespace kestrun::jni {

namespace {

// U+FFFD, the Unicode replacement character, stands in for every unit that cannot be decoded.
constexpr char16_t kReplacement = 0xFFFD;

// Encodes one code point in 1 to 4 bytes; for example, U+00E9 gives C3 A9. Both callers keep cp at
// or below 0x10FFFF.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // One unit per byte is always enough, since no sequence yields more UTF-16 units than it has
    // bytes.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // The length of the sequence, the bits of its first byte and the smallest code point it
        // may hold (shorter forms are overlong and refused).
        size_t len;
        uint32_t cp;
        uint32_t min;
        // The byte ranges exclude C0 and C1, which could only start overlong two-byte forms, and
        // bytes above F4, which would exceed U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t k = 1;
        // The loop stops early at the end of the input or at a byte that is not a continuation
        // byte, leaving k short of len.
        for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) {
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Example: E2 82 41 stops with k at 2, so E2 becomes U+FFFD. Then 82 fails as a stray lead
        // byte and becomes a second replacement, and 41 decodes as 'A'.
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // A broken sequence gives one replacement for its first byte; the rest is read again.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives the high unit D83D and the low
        // unit DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16ToUtf8(const char16_t* units, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = units[i];
        // A high surrogate joins only with an immediately following low surrogate, and both units
        // are consumed as one code point.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            appendUtf8(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

}  // namespace kestrun::jni

jstring JavaString::toJava(const StringPtr& text, JNIEnv* env) {
    if (!text) {
        return nullptr;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return nullptr;
    }
    std::u16string units = kestrun::jni::utf8ToUtf16(*text);
    // NewString takes a jsize length, so text longer than INT32_MAX units gives null instead of a
    // truncated count.
    if (units.size() > static_cast<size_t>(INT32_MAX)) {
        return nullptr;
    }
    jstring result = env->NewString(reinterpret_cast<const jchar*>(units.data()),
                                    static_cast<jsize>(units.size()));
    if (reportPendingException(env)) {
        return nullptr;
    }
    return result;
}

StringPtr JavaString::fromJava(jstring str, JNIEnv* env) {
    if (str == nullptr) {
        return nullptr;
    }
    env = checkAndGetJniEnv(env);
    if (env == nullptr) {
        return nullptr;
    }
    jsize len = env->GetStringLength(str);
    if (reportPendingException(env)) {
        return nullptr;
    }
    // A zero-length string skips GetStringRegion and converts to an empty, non-null string.
    std::u16string units(static_cast<size_t>(len), u'\0');
    if (len > 0) {
        env->GetStringRegion(str, 0, len, reinterpret_cast<jchar*>(units.data()));
        if (reportPendingException(env)) {
            return nullptr;
        }
    }
    return std::make_shared<std::string>(kestrun::jni::utf16ToUtf8(units.data(), units.size()));
}

std::shared_ptr<JavaObject> JavaStringClass::wrap(jobject obj, JNIEnv* env) {
    return JavaString::makeLocal(obj, env);
}

std::shared_ptr<JavaString> JavaString::makeLocal(const StringPtr& text, JNIEnv* env) {
    // A null text makes toJava return null, and that null is then handed to makeLocal.
    return makeLocal(static_cast<jobject>(toJava(text, nullptr)), env);
}
