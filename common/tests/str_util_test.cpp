/*
 * Pins the behaviour of the StrUtil string helpers through table-driven gtest cases: prefix and
 * suffix checks, integer and whole-number parsing with their stderr messages, splitting, trimming,
 * joining, concatenation, bounded replacement into a caller's buffer, and the list and map
 * builders. Two local helpers bridge the shared-pointer string types: sp wraps a literal, and
 * texts flattens a list for comparison. Failing parsers are expected to leave the output variable
 * at a sentinel, so the tests can tell "nothing written" from a written value.
 */
#include "common/str_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Each call makes a new shared string, so tests that compare pointers (subStr, append) see
// distinct objects unless the same sp result is reused.
StringPtr sp(const char* s) { return std::make_shared<std::string>(s); }

// Null entries become "<null>" rather than being dropped, so a list {null, "a"} still differs from
// {"a"} in the comparison and in the failure message.
std::vector<std::string> texts(const StringPtrList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        out.push_back(s ? *s : "<null>");
    }
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(StrUtil, PrefixSuffixAndContainment) {
    EXPECT_TRUE(StrUtil::startsWith("abc", ""));
    EXPECT_TRUE(StrUtil::startsWith("abc", "ab"));
    EXPECT_FALSE(StrUtil::startsWith("a", "ab"));
    // A null text fails even against an empty prefix, while any non-null text starts with the
    // empty prefix.
    EXPECT_FALSE(StrUtil::startsWith(nullptr, ""));
    EXPECT_FALSE(StrUtil::startsWith("a", nullptr));
    EXPECT_TRUE(StrUtil::endsWith("abc", "abc"));
    EXPECT_TRUE(StrUtil::endsWith("abc", ""));
    EXPECT_FALSE(StrUtil::endsWith("bc", "abc"));
    EXPECT_FALSE(StrUtil::endsWith(nullptr, "a"));
    // isEndWith differs from endsWith on equal texts and empty tails.
    EXPECT_FALSE(StrUtil::isEndWith("abc", "abc"));
    EXPECT_TRUE(StrUtil::isEndWith("xabc", "abc"));
    // A text must be strictly longer than its tail: "x" ends with "", but "" does not, and "abc"
    // does not end with "abc".
    EXPECT_TRUE(StrUtil::isEndWith("x", ""));
    EXPECT_FALSE(StrUtil::isEndWith("", ""));
    EXPECT_FALSE(StrUtil::isEndWith("abcx", "abc"));
    EXPECT_TRUE(StrUtil::contains("abc", ""));
    EXPECT_FALSE(StrUtil::contains(nullptr, ""));
    EXPECT_TRUE(StrUtil::contains(std::string("abc"), std::string("bc")));
    EXPECT_FALSE(StrUtil::contains(std::string("abc"), std::string("cb")));
}

TEST(StrUtil, BinaryEndsWith) {
    // The embedded NUL bytes show that the comparison goes by the given lengths, not by C-string
    // termination.
    const char data[] = {'a', '\0', 'b', 'c'};
    const char tail[] = {'\0', 'b', 'c'};
    EXPECT_TRUE(StrUtil::binaryEndsWith(data, 4, tail, 3));
    EXPECT_FALSE(StrUtil::binaryEndsWith(data, 2, tail, 3));  // shorter than the tail
    // A zero-length tail matches any non-null data, but null data fails even then.
    EXPECT_TRUE(StrUtil::binaryEndsWith(data, 4, tail, 0));
    EXPECT_FALSE(StrUtil::binaryEndsWith(nullptr, 4, tail, 0));
    EXPECT_FALSE(StrUtil::binaryEndsWith(data, 4, "xc", 2));
}

TEST(StrUtil, NumberParsing) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
        bool message;
    };
    // The columns are input, expected success, expected value, and whether a stderr message is
    // expected. Parsing stops at the first non-digit, so "12abc" yields 12 and "0x1A" yields 0. An
    // empty text fails silently, while text without digits or an out-of-range value fails with a
    // message.
    const Case cases[] = {
        {"42", true, 42, false},
        {" 42", true, 42, false},
        {"\t-7", true, -7, false},
        {"+5", true, 5, false},
        {"12abc", true, 12, false},
        {"0x1A", true, 0, false},
        {"-2147483648", true, INT32_MIN, false},
        {"2147483647", true, INT32_MAX, false},
        {"2147483648", false, 0, true},
        {"abc", false, 0, true},
        {"-", false, 0, true},
        {"", false, 0, false},
    };
    for (const auto& c : cases) {
        // 1234 is a sentinel: on failure out must still hold it, which shows that stoi wrote
        // nothing.
        int32_t out = 1234;
        // stderr is captured around each call, so the exact failure message, or its absence, can
        // be compared.
        testing::internal::CaptureStderr();
        bool ok = StrUtil::stoi(sp(c.text), out);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 1234) << c.text;
        if (c.message) {
            EXPECT_EQ(err, std::string("Failed to parse string ") + c.text + " to int, error stoi");
        } else {
            EXPECT_EQ(err, "") << c.text;
        }
    }
    int32_t out = 5;
    EXPECT_FALSE(StrUtil::stoi(nullptr, out));
    int64_t big = 0;
    EXPECT_TRUE(StrUtil::stoll(sp("9223372036854775807"), big));
    EXPECT_EQ(big, INT64_MAX);
    testing::internal::CaptureStderr();
    // One past INT64_MAX overflows: the message names stoll, and big keeps the INT64_MAX it held
    // before.
    EXPECT_FALSE(StrUtil::stoll(sp("9223372036854775808"), big));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to parse string 9223372036854775808 to int, error stoll");
    EXPECT_EQ(big, INT64_MAX);
}

TEST(StrUtil, WholeNumbers) {
    // Unlike stoi, the whole text must be the number; white space of any kind may surround it.
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // Surrounding tabs and newlines and a leading sign are accepted. Trailing letters, a hex
    // prefix, a decimal, blanks only, a lone sign and two numbers all fail.
    const Case ints[] = {
        {"42", true, 42},         {" \t42 \n", true, 42},
        {"+5", true, 5},          {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0}, {"12abc", false, 0},
        {"0x10", false, 0},       {"4.5", false, 0},
        {"", false, 0},           {"   ", false, 0},
        {"-", false, 0},          {"1 2", false, 0},
    };
    for (const auto& c : ints) {
        int32_t out = 1234;
        testing::internal::CaptureStderr();
        EXPECT_EQ(StrUtil::parseWholeNumber(c.text, out), c.ok) << c.text;
        // Unlike stoi, no parse result prints anything.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 1234) << c.text;
    }
    int64_t big = 7;
    EXPECT_TRUE(StrUtil::parseWholeNumber(" 99999999999 ", big));
    EXPECT_EQ(big, 99999999999LL);
    EXPECT_FALSE(StrUtil::parseWholeNumber("9223372036854775808", big));
    EXPECT_EQ(big, 99999999999LL);
    double d = 1.0;
    // The double overload accepts exponent form but rejects nan, the infinities and trailing junk,
    // leaving d at 1.0.
    EXPECT_TRUE(StrUtil::parseWholeNumber("-1.5e3 ", d));
    EXPECT_DOUBLE_EQ(d, -1500.0);
    for (const char* text : {"nan", "inf", "-Infinity", "2.5x"}) {
        d = 1.0;
        EXPECT_FALSE(StrUtil::parseWholeNumber(text, d)) << text;
        EXPECT_EQ(d, 1.0) << text;
    }
}

TEST(StrUtil, IsTrue) {
    for (const char* t : {"true", "1", "TRUE", "True"}) {
        EXPECT_TRUE(StrUtil::isTrue(sp(t))) << t;
    }
    // Matching is exact for each listed spelling: other mixed case, padding, other affirmative
    // words and "0" are all false.
    for (const char* t : {"yes", "on", "tRUE", " true", "true ", "", "0"}) {
        EXPECT_FALSE(StrUtil::isTrue(sp(t))) << t;
    }
    EXPECT_FALSE(StrUtil::isTrue(nullptr));
}

TEST(StrUtil, SplitString) {
    struct Case {
        const char* text;
        const char* delim;
        V expected;
    };
    // Empty pieces are dropped. Spaces are trimmed from a piece's ends unless the piece is only
    // spaces, in which case it is kept whole (" " survives); a tab is not trimmed. The delimiter
    // is matched as a whole sequence, so ", " splits "a, b,c" only once, and an empty delimiter
    // leaves the text in one piece.
    const Case cases[] = {
        {"", ",", {}},
        {",,,", ",", {}},
        {"a", ",", {"a"}},
        {" a ", ",", {"a"}},
        {"a,,b", ",", {"a", "b"}},
        {"a, ,b", ",", {"a", " ", "b"}},
        {" a, b ,,c , ", ",", {"a", "b", "c", " "}},
        {"a, b,c", ", ", {"a", "b,c"}},
        {"\tx ", ",", {"\tx"}},
        {"a,b", "", {"a,b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(*StrUtil::splitString(c.text, c.delim)), c.expected)
            << "'" << c.text << "' at '" << c.delim << "'";
    }
    // This overload appends to the caller's list and keeps what the list already held.
    StringPtrList list{sp("keep")};
    StrUtil::splitString("x/y", "/", list);
    EXPECT_EQ(texts(list), (V{"keep", "x", "y"}));
}

TEST(StrUtil, SplitStringWithMaximum) {
    struct Case {
        const char* text;
        int max;
        V expected;
    };
    // max limits the piece count, and the last piece keeps the rest of the text undivided; 0 and 1
    // both give the whole trimmed text.
    const Case cases[] = {
        {"a:b:c:d", 2, {"a", "b:c:d"}},
        {"a:b:c:d", 3, {"a", "b", "c:d"}},
        {"a:b:c:d", 10, {"a", "b", "c", "d"}},
        {" a:b ", 1, {"a:b"}},
        {" a:b ", 0, {"a:b"}},
        {"::b:c", 3, {"b:c"}},  // dropped empty pieces still use their delimiter
        {"", 3, {}},
    };
    for (const auto& c : cases) {
        StringPtrList list;
        StrUtil::splitString(c.text, ":", c.max, list);
        EXPECT_EQ(texts(list), c.expected) << c.text << " max " << c.max;
    }
}

TEST(StrUtil, TrimJoinConcatAppend) {
    // Only spaces are trimmed, and an all-space text comes back unchanged.
    EXPECT_EQ(*StrUtil::toTrim("\tx "), "\tx");
    EXPECT_EQ(*StrUtil::toTrim("   "), "   ");
    EXPECT_EQ(*StrUtil::toTrim(""), "");
    // Null entries add no text. A leading null adds no delimiter but a trailing one does, while an
    // empty string is skipped together with its delimiter.
    EXPECT_EQ(*StrUtil::joinStrings({nullptr, sp("a")}, "/"), "a");
    EXPECT_EQ(*StrUtil::joinStrings({sp("a"), nullptr}, "/"), "a/");
    EXPECT_EQ(*StrUtil::joinStrings({sp("a"), sp(""), sp("b")}, ","), "a,b");
    EXPECT_EQ(*StrUtil::joinStrings({}, ","), "");

    StringPtr a = sp("ab");
    StringPtr b = sp("cd");
    // concat builds a new string and leaves its operands intact. Null operands count as empty, and
    // two nulls give an empty, non-null result.
    EXPECT_EQ(*StrUtil::concat(a, b), "abcd");
    EXPECT_EQ(*a, "ab");
    EXPECT_EQ(*StrUtil::concat(nullptr, b), "cd");
    EXPECT_EQ(*StrUtil::concat(static_cast<const char*>(nullptr), nullptr), "");
    EXPECT_EQ(*StrUtil::concat("x", b), "xcd");

    StringPtr holder = a;
    EXPECT_EQ(StrUtil::append(a, b), a);
    EXPECT_EQ(*holder, "abcd");  // changed in place, seen by every holder
    // With a null target, append cannot write in place, so it returns a new string equal to b
    // rather than b itself; two nulls give null.
    StringPtr copy = StrUtil::append(nullptr, b);
    EXPECT_NE(copy, b);
    EXPECT_EQ(*copy, "cd");
    EXPECT_EQ(StrUtil::append(nullptr, nullptr), nullptr);

    // toPtr turns a null pointer into an empty string and formats integers in decimal with their
    // sign.
    EXPECT_EQ(*StrUtil::toPtr(StringPtr()), "");
    EXPECT_EQ(*StrUtil::toPtr(-12), "-12");
    EXPECT_EQ(StrUtil::toStrAllowingEmtpy(nullptr), "");
}

TEST(StrUtil, SubStr) {
    StringPtr s = sp("abcdef");
    // subStr cuts to the given length and marks the cut with "...", while subStrWithoutTail cuts
    // without the mark. When the text already fits, both return the very same pointer.
    EXPECT_EQ(*StrUtil::subStr(s, 3), "abc...");
    EXPECT_EQ(StrUtil::subStr(s, 6), s);
    EXPECT_EQ(*StrUtil::subStrWithoutTail(s, 3), "abc");
    EXPECT_EQ(StrUtil::subStrWithoutTail(s, 9), s);
    EXPECT_EQ(StrUtil::subStr(nullptr, 1), nullptr);
}

TEST(StrUtil, ReplaceIntoBuffer) {
    char buf[16];
    memset(buf, '#', sizeof(buf));
    // Argument errors return distinct negative codes (-1 for a null buffer, -2 for a negative
    // size, -3 for a null source) and leave the buffer untouched.
    EXPECT_EQ(StrUtil::replace(nullptr, 4, "a", "a", "b"), -1);
    EXPECT_EQ(StrUtil::replace(buf, -1, "a", "a", "b"), -2);
    EXPECT_EQ(StrUtil::replace(buf, 4, nullptr, "a", "b"), -3);
    EXPECT_EQ(buf[0], '#');

    EXPECT_EQ(StrUtil::replace(buf, sizeof(buf), "axb", "x", "xx"), 0);
    EXPECT_STREQ(buf, "axxb");
    // A buffer of exactly the result length is too small by the NUL: nothing written.
    memset(buf, '#', sizeof(buf));
    // On a too-small buffer, the return is the size needed including the NUL: "axxb" needs 5.
    EXPECT_EQ(StrUtil::replace(buf, 4, "axb", "x", "xx"), 5);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(StrUtil::replace(buf, 5, "axb", "x", "xx"), 0);
    EXPECT_STREQ(buf, "axxb");
    EXPECT_EQ(buf[5], '#');  // nothing beyond the NUL
    // A null replacement deletes each match, and an empty pattern copies the text unchanged.
    EXPECT_EQ(StrUtil::replace(buf, sizeof(buf), "aXbX", "X", nullptr), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(StrUtil::replace(buf, sizeof(buf), "abc", "", "z"), 0);
    EXPECT_STREQ(buf, "abc");
    // A null pattern still reports the needed size: "abc" needs 4 bytes, which is more than 3.
    EXPECT_EQ(StrUtil::replace(buf, 3, "abc", nullptr, "z"), 4);
    // Matches are taken left to right without overlap: "aaa" holds one "aa" and then a lone "a",
    // giving "ba".
    EXPECT_EQ(StrUtil::replace(buf, sizeof(buf), "aaa", "aa", "b"), 0);
    EXPECT_STREQ(buf, "ba");
}

TEST(StrUtil, ReplaceAll) {
    std::string s = "aaa";
    EXPECT_FALSE(StrUtil::replaceAll(s, "a", "b"));  // same length: replaced, reports false
    EXPECT_EQ(s, "bbb");
    s = "xaby";
    EXPECT_TRUE(StrUtil::replaceAll(s, "ab", ""));
    EXPECT_EQ(s, "xy");
    s = "aa";
    EXPECT_TRUE(StrUtil::replaceAll(s, "a", "aa"));  // no re-replacement of inserted text
    EXPECT_EQ(s, "aaaa");
    // A null or empty pattern reports false and leaves the string as it was.
    EXPECT_FALSE(StrUtil::replaceAll(s, nullptr, "x"));
    EXPECT_FALSE(StrUtil::replaceAll(s, "", "x"));
    EXPECT_EQ(s, "aaaa");
}

TEST(StrUtil, ListsMapsAndConstants) {
    StringPtr k = sp("K");
    // The list is read as key, value pairs. Keys compare by content, so the second "K" is a
    // duplicate and the first value "A" is kept, and a lookup with a fresh "K" pointer still finds
    // it.
    auto map = StrUtil::asStringPairMapPtr({k, sp("A"), sp("K"), sp("B")});
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(*map->at(sp("K")), "A");
    // With an odd count, the last key has no value and is not added.
    auto odd = StrUtil::asStringPairMapPtr({sp("a"), sp("1"), sp("b")});
    EXPECT_EQ(odd->size(), 1u);

    StringPtr n;
    // asStringsPtr keeps null entries and the same pointers, in order.
    auto list = StrUtil::asStringsPtr({k, n, k});
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0], k);
    EXPECT_EQ((*list)[1], nullptr);
    // findFromList compares by content and returns end() when no entry matches.
    EXPECT_EQ(StrUtil::findFromList(*list, "K"), list->begin());
    EXPECT_EQ(StrUtil::findFromList(*list, "Z"), list->end());

    // The tail is one fixed object: its content is pinned, and two calls return the same address.
    const std::string* tail = StrUtil::getEndKeyTail();
    EXPECT_EQ(*tail, std::string(18, '\x7F'));
    EXPECT_EQ(tail, StrUtil::getEndKeyTail());
    EXPECT_TRUE(StrUtil::EMPTY->empty());
    // Vectors format as space-separated values in brackets, and an empty vector gives "[]".
    EXPECT_EQ(*StrUtil::toStr(std::vector<int>{1, -2, 3}), "[1 -2 3]");
    EXPECT_EQ(*StrUtil::toStr(std::vector<int>{}), "[]");
}
