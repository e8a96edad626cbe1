#pragma once

// String helpers. A blank is the space character only; tabs and line ends are not blanks.

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_ptr.h"

class StrUtil {
  public:
    StrUtil() = delete;

    // The one shared empty string; never changed. Inline, so it is built before any static object
    // of a file that includes this header.
    static inline const StringPtr EMPTY = std::make_shared<std::string>();

    // Tests on plain texts; a null argument gives false.
    static bool startsWith(const char* text, const char* prefix);
    static bool endsWith(const char* text, const char* suffix);
    static bool binaryEndsWith(const char* data, int dataLen, const char* tail, int tailLen);
    static bool contains(const char* text, const char* part);
    static bool contains(const std::string& text, const std::string& part);
    // `part` occurs in `text` when ASCII letters are compared without case.
    static bool containsNoCase(std::string_view text, std::string_view part);
    // True only when the last occurrence of tail starts after position 0 and ends the text; a
    // text equal to tail gives false.
    static bool isEndWith(const std::string& text, const std::string& tail);
    static bool isEmpty(const StringPtr& s) { return !s || s->empty(); }
    // The text, or "<null>" for a null pointer (for log lines and messages).
    static std::string orNull(const StringPtr& s) { return s ? *s : std::string("<null>"); }

    // Decimal parsing as strtol does it (leading white space, sign, trailing rest ignored).
    // False, with out untouched, for null, empty, no digits or out of range; the last two also
    // print "Failed to parse string <text> to int, error stoi|stoll" on standard error.
    static bool stoi(const StringPtr& text, int32_t& out);
    static bool stoll(const StringPtr& text, int64_t& out);
    // Exactly "true", "1", "TRUE" or "True".
    static bool isTrue(const StringPtr& text);
    // The whole text read as one number in the classic locale, as a string stream reads it:
    // white space of any kind around the number is allowed, nothing else. False, with out
    // untouched and nothing printed, for no digits, other characters or a value out of range.
    static bool parseWholeNumber(const std::string& text, int32_t& out);
    static bool parseWholeNumber(const std::string& text, int64_t& out);
    static bool parseWholeNumber(const std::string& text, double& out);

    static StringPtr toPtr(const StringPtr& s);  // a copy; null gives a new empty string
    static StringPtr toPtr(int value);
    static std::string toStrAllowingEmtpy(const StringPtr& s) { return s ? *s : std::string(); }
    // Without leading and trailing blanks; an all-blank text comes back unchanged.
    static StringPtr toTrim(const std::string& text);
    static StringPtr concat(const StringPtr& a, const StringPtr& b);
    static StringPtr concat(const char* a, const StringPtr& b);
    // Appends b to a's own string and returns a; with a null a, a copy of b (or null).
    static StringPtr append(const StringPtr& a, const StringPtr& b);
    // The first n bytes when longer than n, else text itself.
    static StringPtr subStrWithoutTail(const StringPtr& text, unsigned int n);
    // The first n bytes and "..." when longer than n, else text itself.
    static StringPtr subStr(const StringPtr& text, unsigned int n);
    // Non-empty elements, each followed by sep unless it is the last index of the list.
    static StringPtr joinStrings(const StringPtrList& list, const char* sep);
    // Copies text into dst with every pattern replaced. 0 on success; the needed buffer size when
    // dst is too small (nothing written); -1 null dst, -2 negative size, -3 null text.
    static int replace(char* dst, int dstSize, const char* text, const char* pattern,
                       const char* replacement);
    // Replaces every from by to in place; true when the length changed.
    static bool replaceAll(std::string& text, const char* from, const char* to);
    // 18 bytes of 0x7F; the same object on every call.
    static const std::string* getEndKeyTail();

    // Pieces between delimiters, trimmed, empty pieces dropped; appended to list.
    static void splitString(const std::string& text, const char* delim, StringPtrList& list);
    static StringPtrListPtr splitString(const std::string& text, const char* delim);
    // At most maxCount pieces; the last one holds the rest of the text.
    static void splitString(const std::string& text, const char* delim, int maxCount,
                            StringPtrList& list);

    static StringPtrListPtr asStringsPtr(std::initializer_list<StringPtr> items);
    // Pairs of key and value; a repeated key keeps its first value; an odd last key is ignored.
    static StringPtrMapPtr asStringPairMapPtr(std::initializer_list<StringPtr> items);
    static StringPtrList::const_iterator findFromList(const StringPtrList& list,
                                                      const std::string& s);

    // "[a b c]" of the elements written through a default-formatted stream.
    template <typename T>
    static StringPtr toStr(const std::vector<T>& v) {
        std::ostringstream os;
        os << "[";
        for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                os << " ";
            }
            os << v[i];
        }
        os << "]";
        return std::make_shared<std::string>(os.str());
    }
};
