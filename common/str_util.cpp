/*
 * String helpers over C strings, std::string and StringPtr. Null pointers usually yield false or
 * an empty result instead of being dereferenced. The number parsers report success with a bool and
 * write the output only on success. splitString trims each piece of spaces through toTrim.
 */
#include "common/str_util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>

bool StrUtil::containsNoCase(std::string_view text, std::string_view part) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; an empty part is found
    // in any non-empty text but not in an empty one.
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

bool StrUtil::startsWith(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr) {
        return false;
    }
    size_t n = strlen(prefix);
    // An empty prefix matches any text.
    return strncmp(text, prefix, n) == 0;
}

bool StrUtil::endsWith(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) {
        return false;
    }
    size_t tl = strlen(text);
    size_t sl = strlen(suffix);
    // The length check comes before the pointer arithmetic, so a suffix longer than the text never
    // reads before it.
    return tl >= sl && memcmp(text + tl - sl, suffix, sl) == 0;
}

bool StrUtil::binaryEndsWith(const char* data, int dataLen, const char* tail, int tailLen) {
    // With a negative tailLen no larger than dataLen, the next check returns true.
    if (data == nullptr || tail == nullptr || dataLen < tailLen) {
        return false;
    }
    if (tailLen <= 0) {
        return true;
    }
    return memcmp(data + dataLen - tailLen, tail, static_cast<size_t>(tailLen)) == 0;
}

bool StrUtil::contains(const char* text, const char* part) {
    if (text == nullptr || part == nullptr) {
        return false;
    }
    return strstr(text, part) != nullptr;
}

bool StrUtil::contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Unlike endsWith, a tail equal to the whole text gives false ("ab", "ab"), because pos must be
// above 0; "xab" with "ab" gives rfind 1, which equals 3 - 2, so true.
bool StrUtil::isEndWith(const std::string& text, const std::string& tail) {
    size_t pos = text.rfind(tail);
    return pos != std::string::npos && pos > 0 && tail.size() <= text.size() &&
           pos == text.size() - tail.size();
}

namespace {

void reportParseFailure(const std::string& text, const char* what) {
    std::cerr << "Failed to parse string " << text << " to int, error " << what;
}

}  // namespace

bool StrUtil::stoi(const StringPtr& text, int32_t& out) {
    if (!text || text->empty()) {
        return false;
    }
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    // Base 10; strtoll skips leading whitespace, accepts a sign, and ignores trailing characters,
    // so "12abc" gives 12.
    long long v = strtoll(begin, &end, 10);
    // Values that fit long long but not int32_t also fail, e.g. "3000000000"; a null or empty text
    // fails without a message.
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        reportParseFailure(*text, "stoi");
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool StrUtil::stoll(const StringPtr& text, int64_t& out) {
    if (!text || text->empty()) {
        return false;
    }
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        reportParseFailure(*text, "stoll");
        return false;
    }
    out = static_cast<int64_t>(v);
    return true;
}

namespace {

template <typename T>
bool parseWhole(const std::string& text, T& out) {
    std::istringstream in(text);
    // The classic locale fixes the decimal point and turns off digit grouping whatever the global
    // locale is.
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    if (in.fail()) {
        return false;
    }
    in >> std::ws;
    if (!in.eof()) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

bool StrUtil::parseWholeNumber(const std::string& text, int32_t& out) {
    return parseWhole(text, out);
}

bool StrUtil::parseWholeNumber(const std::string& text, int64_t& out) {
    return parseWhole(text, out);
}

bool StrUtil::parseWholeNumber(const std::string& text, double& out) {
    return parseWhole(text, out);
}

bool StrUtil::isTrue(const StringPtr& text) {
    if (!text) {
        return false;
    }
    const std::string& s = *text;
    // Only these four spellings count; "yes" or "tRUE" give false.
    return s == "true" || s == "1" || s == "TRUE" || s == "True";
}

StringPtr StrUtil::toPtr(const StringPtr& s) {
    // Always returns a new string, so the caller may change it without touching s; null gives an
    // empty string.
    return s ? std::make_shared<std::string>(*s) : std::make_shared<std::string>();
}

StringPtr StrUtil::toPtr(int value) { return std::make_shared<std::string>(std::to_string(value)); }

StringPtr StrUtil::toTrim(const std::string& text) {
    // Only spaces are trimmed, not tabs or newlines; an empty or all-space text comes back
    // unchanged, e.g. "   " stays "   ".
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::make_shared<std::string>(text);
    }
    size_t last = text.find_last_not_of(' ');
    return std::make_shared<std::string>(text.substr(first, last - first + 1));
}

StringPtr StrUtil::concat(const StringPtr& a, const StringPtr& b) {
    auto r = std::make_shared<std::string>();
    if (a) {
        r->append(*a);
    }
    if (b) {
        r->append(*b);
    }
    return r;
}

StringPtr StrUtil::concat(const char* a, const StringPtr& b) {
    auto r = std::make_shared<std::string>(a != nullptr ? a : "");
    if (b) {
        r->append(*b);
    }
    return r;
}

StringPtr StrUtil::append(const StringPtr& a, const StringPtr& b) {
    // A non-null a is changed in place and returned, so every holder of that pointer sees the
    // appended text; a new string is made only when a is null.
    if (a) {
        if (b) {
            a->append(*b);
        }
        return a;
    }
    return b ? std::make_shared<std::string>(*b) : StringPtr();
}

StringPtr StrUtil::subStrWithoutTail(const StringPtr& text, unsigned int n) {
    // Keeps the first n characters; a text of n or fewer characters returns the same pointer, not
    // a copy.
    if (text && text->size() > n) {
        return std::make_shared<std::string>(text->substr(0, n));
    }
    return text;
}

StringPtr StrUtil::subStr(const StringPtr& text, unsigned int n) {
    if (text && text->size() > n) {
        // "..." is added only when the text is cut, so the result is n + 3 characters long.
        return std::make_shared<std::string>(text->substr(0, n) + "...");
    }
    return text;
}

StringPtr StrUtil::joinStrings(const StringPtrList& list, const char* sep) {
    auto r = std::make_shared<std::string>();
    const char* s = sep != nullptr ? sep : "";
    for (size_t i = 0; i < list.size(); ++i) {
        // Null and empty items are skipped, but the separator follows each kept item that is not
        // last, so {"a","b",""} with "," gives "a,b,".
        if (!list[i] || list[i]->empty()) {
            continue;
        }
        r->append(*list[i]);
        if (i + 1 != list.size()) {
            r->append(s);
        }
    }
    return r;
}

int StrUtil::replace(char* dst, int dstSize, const char* text, const char* pattern,
                     const char* replacement) {
    // Returns -1 for a null dst, -2 for a negative size, -3 for a null text, 0 when written, and
    // otherwise the buffer size needed including the terminator, capped at INT_MAX.
    if (dst == nullptr) {
        return -1;
    }
    if (dstSize < 0) {
        return -2;
    }
    if (text == nullptr) {
        return -3;
    }
    const char* repl = replacement != nullptr ? replacement : "";
    size_t textLen = strlen(text);
    size_t size = static_cast<size_t>(dstSize);
    auto needed = [](size_t len) {
        return len >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len + 1);
    };
    // A null or empty pattern copies the text unchanged when it fits.
    if (pattern == nullptr || *pattern == '\0') {
        if (textLen >= size) {
            return needed(textLen);
        }
        memcpy(dst, text, textLen + 1);
        return 0;
    }
    size_t patLen = strlen(pattern);
    size_t replLen = strlen(repl);
    size_t count = 0;
    // The first pass counts non-overlapping matches; "aaa" with pattern "aa" counts one.
    for (const char* p = strstr(text, pattern); p != nullptr; p = strstr(p + patLen, pattern)) {
        ++count;
    }
    // Example: "a-b-c" (5 characters) with "-" replaced by "--" gives 5 - 2 + 4 = 7, so dstSize
    // must be at least 8.
    size_t outLen = textLen - count * patLen + count * replLen;
    // When dst is too small nothing is written to it.
    if (outLen >= size) {
        return needed(outLen);
    }
    char* out = dst;
    const char* cur = text;
    for (const char* p = strstr(cur, pattern); p != nullptr; p = strstr(cur, pattern)) {
        memcpy(out, cur, static_cast<size_t>(p - cur));
        out += p - cur;
        memcpy(out, repl, replLen);
        out += replLen;
        cur = p + patLen;
    }
    size_t rest = strlen(cur);
    // Copies the tail together with its terminator.
    memcpy(out, cur, rest + 1);
    return 0;
}

bool StrUtil::replaceAll(std::string& text, const char* from, const char* to) {
    // Returns false for empty text, a null or empty from, a null to, or no match.
    if (from == nullptr || to == nullptr || text.empty() || *from == '\0') {
        return false;
    }
    size_t fromLen = strlen(from);
    size_t toLen = strlen(to);
    size_t pos = text.find(from);
    if (pos == std::string::npos) {
        return false;
    }
    size_t before = text.size();
    while (pos != std::string::npos) {
        text.replace(pos, fromLen, to, toLen);
        // The search resumes after the inserted text, so a to that contains from does not loop:
        // "a" to "aa" on "a" gives "aa".
        pos = text.find(from, pos + toLen);
    }
    // The result reports a change in length only, so a same-length replacement such as "a" to "b"
    // returns false even though the text changed.
    return text.size() != before;
}

const std::string* StrUtil::getEndKeyTail() {
    // Allocated once and never freed, so the pointer stays valid for the rest of the process,
    // including static destruction.
    static const std::string* const END_KEY_TAIL = new std::string(18, '\x7F');
    return END_KEY_TAIL;
}

namespace {

void addPiece(const std::string& text, size_t from, size_t to, StringPtrList& list) {
    if (to <= from) {
        return;
    }
    // Each piece is trimmed of spaces; a piece of only spaces stays as it is, because toTrim
    // returns such text unchanged.
    StringPtr piece = StrUtil::toTrim(text.substr(from, to - from));
    if (!piece->empty()) {
        list.push_back(std::move(piece));
    }
}

}  // namespace

void StrUtil::splitString(const std::string& text, const char* delim, StringPtrList& list) {
    splitString(text, delim, INT_MAX, list);
}

StringPtrListPtr StrUtil::splitString(const std::string& text, const char* delim) {
    auto list = std::make_shared<StringPtrList>();
    splitString(text, delim, INT_MAX, *list);
    return list;
}

void StrUtil::splitString(const std::string& text, const char* delim, int maxCount,
                          StringPtrList& list) {
    size_t delimLen = delim != nullptr ? strlen(delim) : 0;
    size_t pos = delimLen > 0 ? text.find(delim, 0, delimLen) : std::string::npos;
    // With no delimiter match, an empty or null delimiter, or a maxCount below 2, the whole text
    // is one piece.
    if (pos == std::string::npos || maxCount < 2) {
        // An empty delimiter splits nothing: the whole text is one piece.
        addPiece(text, 0, text.size(), list);
        // shrink_to_fit applies to the caller's whole list, including entries it held before.
        list.shrink_to_fit();
        return;
    }
    size_t cur = 0;
    int used = 0;
    // maxCount bounds the pieces: "a,b,c" split on "," with maxCount 2 gives "a" and "b,c".
    while (pos != std::string::npos && used < maxCount - 1) {
        addPiece(text, cur, pos, list);
        ++used;
        cur = pos + delimLen;
        pos = text.find(delim, cur, delimLen);
    }
    addPiece(text, cur, text.size(), list);
    list.shrink_to_fit();
}

StringPtrListPtr StrUtil::asStringsPtr(std::initializer_list<StringPtr> items) {
    auto list = std::make_shared<StringPtrList>();
    list->reserve(items.size());
    for (const auto& s : items) {
        list->push_back(s);
    }
    return list;
}

StringPtrMapPtr StrUtil::asStringPairMapPtr(std::initializer_list<StringPtr> items) {
    auto map = std::make_shared<StringPtrMap>();
    const StringPtr* it = items.begin();
    // Items are read as key, value pairs; an odd last item is ignored and a pair with a null key
    // is skipped.
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (it[i]) {
            map->emplace(it[i], it[i + 1]);
        }
    }
    return map;
}

StringPtrList::const_iterator StrUtil::findFromList(const StringPtrList& list,
                                                    const std::string& s) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        // Compares string contents, skips null entries, and returns the first match.
        if (*it && **it == s) {
            return it;
        }
    }
    return list.end();
}
