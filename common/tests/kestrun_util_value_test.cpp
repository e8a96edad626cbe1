/*
 * Pins the observable behaviour of the KestrunUtil string, byte, time and thread helpers, and of
 * the TransferTry address rotation, mostly through table-driven cases. Table rows hold optional
 * strings, which textOf and argOf convert to and from the helpers' shared-pointer text, so a null
 * input and an empty string stay separate cases. Each table loop sets a SCOPED_TRACE with its
 * input so a failure names its row. The TransferTry tests inject a fixed clock function to make
 * the rotation's starting slot predictable. The one test that relies on the wall clock sorts the
 * result instead.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/kestrun_util.h"
#include "common/tests/capture_sink.h"
#include "common/transfer_try.h"

namespace {

using Text = KestrunUtil::Text;
using Arg = std::optional<std::string>;

// nullopt becomes a null pointer and any value, "" included, becomes a new string, so the helpers
// see null and empty as different inputs.
Text textOf(const Arg& arg) { return arg ? std::make_shared<std::string>(*arg) : nullptr; }

// Inverse of textOf, so pointer results compare directly with optional expectations; a null result
// reads as nullopt.
Arg argOf(const Text& text) { return text ? Arg(*text) : std::nullopt; }

TEST(KestrunUtilValueTest, BlockletIds) {
    // A null blob id still yields an id: the dash and index alone.
    EXPECT_EQ(*KestrunUtil::getBlockletId(nullptr, 3), "-3");
    EXPECT_EQ(*KestrunUtil::getBlockletId(textOf("b1"), 7), "b1-7");
    // With index -1 the id holds two dashes; the split below is at the last dash, giving blob
    // "b1-" and index "1", so the sign is not recovered.
    Text negative = KestrunUtil::getBlockletId(textOf("b1"), -1);
    EXPECT_EQ(*negative, "b1--1");
    EXPECT_EQ(argOf(KestrunUtil::blockletId2BlobId(negative)), "b1-");
    EXPECT_EQ(argOf(KestrunUtil::blockletId2BlockletIdx(negative)), "1");

    struct Case {
        Arg id;
        Arg blob;
        Arg index;
    };
    // Rows show the split at the last '-': inner dashes stay in the blob, a leading or trailing
    // dash leaves that side empty, and an id with no dash, an empty id or a null id gives null for
    // both parts.
    const std::vector<Case> cases = {
        {"b1-7", "b1", "7"},
        {"a-b-c-12", "a-b-c", "12"},
        {"-5", "", "5"},
        {"b1-", "b1", ""},
        {"b1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.value_or("<null>"));
        EXPECT_EQ(argOf(KestrunUtil::blockletId2BlobId(textOf(c.id))), c.blob);
        EXPECT_EQ(argOf(KestrunUtil::blockletId2BlockletIdx(textOf(c.id))), c.index);
    }
}

TEST(KestrunUtilValueTest, MalformedBlockletIdWarns) {
    // The pattern "%L %v" makes each captured line the level letter plus the message. Only the ids
    // without a dash warn; the empty and null calls return null without a log line, so exactly two
    // lines are expected.
    kestrun::testing::ScopedCaptureLogger capture("%L %v");
    KestrunUtil::blockletId2BlobId(textOf("b1"));
    KestrunUtil::blockletId2BlockletIdx(textOf("b2"));
    KestrunUtil::blockletId2BlobId(textOf(""));
    KestrunUtil::blockletId2BlockletIdx(nullptr);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "W Failed to parse blockletId to blobId, wrong format for blockletId b1",
                  "W Failed to parse blockletId to blockletIdx, wrong format for blockletId b2"}));
}

TEST(KestrunUtilValueTest, BlockletLocations) {
    // Address and number are joined with '#'. A null number text leaves the address alone, and a
    // null address yields a leading '#'.
    EXPECT_EQ(*KestrunUtil::generateBlockletLocation(textOf("h1:1"), textOf("2")), "h1:1#2");
    EXPECT_EQ(*KestrunUtil::generateBlockletLocation(textOf("h1:1"), Text()), "h1:1");
    EXPECT_EQ(*KestrunUtil::generateBlockletLocation(textOf("h1:1"), 5), "h1:1#5");
    EXPECT_EQ(*KestrunUtil::generateBlockletLocation(Text(), -5), "#-5");

    // Before each parse the address is seeded with "previous" and the number with 99, so each row
    // shows which outputs the parse overwrites.
    struct Case {
        Arg location;
        Arg address;
        int32_t number;  // starts at 99 before each call
    };
    // Only text before the first '#' becomes the address, trimmed. The number comes from the next
    // field, so "h1:1#2#3" gives 2, with spaces and trailing non-digits ignored: " 4x" gives 4.
    // Without a '#' the number keeps 99. An empty or null location sets the address to null and
    // leaves the number unchanged.
    const std::vector<Case> cases = {
        {"h1:1#2", "h1:1", 2},   {"h1:1", "h1:1", 99},
        {"h1:1#2#3", "h1:1", 2}, {" h1:1 # 4x", "h1:1", 4},
        {"h1:1#-7", "h1:1", -7}, {"#3", "3", 99},
        {"", std::nullopt, 99},  {std::nullopt, std::nullopt, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.value_or("<null>"));
        Text address = textOf("previous");
        int32_t number = 99;
        KestrunUtil::parseBlockletLocation(textOf(c.location), address, number);
        EXPECT_EQ(argOf(address), c.address);
        EXPECT_EQ(number, c.number);
    }

    Text address;
    int32_t number = 99;
    // The address is written before the number fails to parse, so after this throw the address
    // already reads "h1:1" while the number keeps 99.
    EXPECT_THROW(KestrunUtil::parseBlockletLocation(textOf("h1:1#x"), address, number),
                 std::invalid_argument);
    EXPECT_EQ(argOf(address), "h1:1");
    EXPECT_EQ(number, 99);
    // A value beyond int32 range throws out_of_range rather than wrapping.
    EXPECT_THROW(KestrunUtil::parseBlockletLocation(textOf("h1:1#99999999999"), address, number),
                 std::out_of_range);
}

TEST(KestrunUtilValueTest, Addresses) {
    // The plain-string overload always appends ":port", even to an empty host.
    EXPECT_EQ(*KestrunUtil::makeAddress(std::string("h1"), 8), "h1:8");
    EXPECT_EQ(*KestrunUtil::makeAddress(std::string(""), 8), ":8");
    struct Case {
        Arg hosts;
        std::string address;
    };
    // When the text holds at least two non-empty comma parts, they are trimmed, empty parts are
    // dropped, each part gets the port, and the parts are rejoined with ','. Otherwise the whole
    // text gets ":8", spaces and trailing comma included. Null counts as empty.
    const std::vector<Case> cases = {
        {"h1, h2", "h1:8,h2:8"}, {"h1,h2,,h3 ", "h1:8,h2:8,h3:8"},
        {"h1", "h1:8"},          {" h1 ", " h1 :8"},
        {"h1,", "h1,:8"},        {"", ":8"},
        {std::nullopt, ":8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts.value_or("<null>"));
        EXPECT_EQ(*KestrunUtil::makeAddress(textOf(c.hosts), 8), c.address);
    }
    // getIp returns the trimmed text before ':', or the whole text when there is no colon.
    EXPECT_EQ(argOf(KestrunUtil::getIp(textOf("h1:8"))), "h1");
    EXPECT_EQ(argOf(KestrunUtil::getIp(textOf("h1"))), "h1");
    EXPECT_EQ(argOf(KestrunUtil::getIp(textOf(" h1 :8"))), "h1");
    // When the text before ':' is empty, the port part is returned. Only ":", "" and null yield
    // null.
    EXPECT_EQ(argOf(KestrunUtil::getIp(textOf(":8"))), "8");
    EXPECT_EQ(argOf(KestrunUtil::getIp(textOf(":"))), std::nullopt);
    EXPECT_EQ(argOf(KestrunUtil::getIp(textOf(""))), std::nullopt);
    EXPECT_EQ(argOf(KestrunUtil::getIp(nullptr)), std::nullopt);
}

TEST(KestrunUtilValueTest, ByteOrder) {
    const uint64_t value = 0x0102030405060708ULL;
    std::string little(20, 'x');
    // The 20-byte buffer ends up exactly eight bytes long, lowest byte first: the encoder replaces
    // the contents rather than writing into them.
    KestrunUtil::encodeLitEndian64(little, value);
    EXPECT_EQ(little, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    std::string grown;
    // An empty string grows to eight bytes; all ones gives eight 0xff bytes.
    KestrunUtil::encodeLitEndian64(grown, ~0ULL);
    EXPECT_EQ(grown, std::string(8, '\xff'));

    char big[10];
    std::fill(std::begin(big), std::end(big), 'z');
    KestrunUtil::encodeBigEndian64(big, value);
    // The raw buffer has ten bytes. The encoder writes only the first eight, highest byte first,
    // so the last two stay 'z'.
    EXPECT_EQ(std::string(big, 10), std::string("\x01\x02\x03\x04\x05\x06\x07\x08zz", 10));
    // The values cover zero, all ones, the top bit alone and alternating bytes, so a sign
    // extension or shift slip in decode would show as a mismatch.
    const std::vector<uint64_t> values = {
        0, 1, value, ~uint64_t{0}, uint64_t{1} << 63, 0x00ff00ff00ff00ffULL};
    for (uint64_t v : values) {
        KestrunUtil::encodeBigEndian64(big, v);
        EXPECT_EQ(KestrunUtil::decodeBigEndian64(big), v);
    }
}

TEST(KestrunUtilValueTest, BytesToSized) {
    struct Case {
        int64_t bytes;
        std::string text;
    };
    // Below 1024, and for any negative value, the bytes print raw with "Bytes". Otherwise the
    // value is divided by 1024 per unit with two decimals. For example, 1536/1024 = 1.5 gives
    // "1.50KB". 2^20-1 is still below the MB threshold, so it stays in KB as 1023.999…, which
    // rounds to "1024.00KB".
    const std::vector<Case> cases = {
        {0, "0Bytes"},
        {-5, "-5Bytes"},
        {1023, "1023Bytes"},
        {1024, "1.00KB"},
        {1536, "1.50KB"},
        {(1LL << 20) - 1, "1024.00KB"},
        {1LL << 20, "1.00MB"},
        {5LL << 30, "5.00GB"},
        {(1LL << 40) - 1, "1.00TB"},
        {3LL << 40, "3.00TB"},
        {INT64_MIN, std::to_string(INT64_MIN) + "Bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(*KestrunUtil::bytesToSized(c.bytes), c.text);
    }
}

TEST(KestrunUtilValueTest, ParseDataSizeString) {
    // The accepted form is digits with an optional k, m or g unit, optionally followed by b, in
    // any case, with outer whitespace trimmed; each unit step multiplies by 1024. Empty or blank
    // text, and a bare unit, parse as 0.
    const std::string allowed = "Allowed values are like 64 64k 64m 64g 64kb 64mb 64gb";
    struct Case {
        std::string text;
        std::optional<int64_t> bytes;
        std::string error;
    };
    // A bad unit reports the text with a trailing 'b' dropped ("64b" reports "64"). Inner spaces,
    // fractions, signs, leading junk and overflow report "not a valid data size". 8589934591g is
    // (2^33-1)·2^30, which fits; 8589934592g is 2^63, one past INT64_MAX.
    const std::vector<Case> cases = {
        {"64", 64, ""},
        {"0", 0, ""},
        {"", 0, ""},
        {"  \t ", 0, ""},
        {" 64K ", 65536, ""},
        {"64kb", 65536, ""},
        {"64KB", 65536, ""},
        {"3m", 3LL << 20, ""},
        {"3MB", 3LL << 20, ""},
        {"2G", 2147483648LL, ""},
        {"2gb", 2147483648LL, ""},
        {"k", 0, ""},
        {"kb", 0, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"8589934591g", 8589934591LL << 30, ""},
        {"b", std::nullopt, " doesn't have valid unit. " + allowed},
        {"64b", std::nullopt, "64 doesn't have valid unit. " + allowed},
        {"64t", std::nullopt, "64t doesn't have valid unit. " + allowed},
        {"64 k", std::nullopt, "64 k is not a valid data size. " + allowed},
        {"1.5g", std::nullopt, "1.5g is not a valid data size. " + allowed},
        {"-1k", std::nullopt, "-1k is not a valid data size. " + allowed},
        {"abc", std::nullopt, "abc is not a valid data size. " + allowed},
        {"x1k", std::nullopt, "x1k is not a valid data size. " + allowed},
        {"9223372036854775808", std::nullopt,
         "9223372036854775808 is not a valid data size. " + allowed},
        {"8589934592g", std::nullopt, "8589934592g is not a valid data size. " + allowed},
        {"99999999999999999999k", std::nullopt,
         "99999999999999999999k is not a valid data size. " + allowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        // The -42 sentinel proves a failed parse never writes the output.
        int64_t bytes = -42;
        std::string error;
        bool ok = KestrunUtil::parseDataSizeString(c.text, &bytes, &error);
        EXPECT_EQ(ok, c.bytes.has_value());
        EXPECT_EQ(bytes, c.bytes.value_or(-42));
        EXPECT_EQ(error, c.error);
    }
    int64_t bytes = 0;
    // The error pointer may be omitted; failure is still reported by the return value.
    EXPECT_FALSE(KestrunUtil::parseDataSizeString("junk!", &bytes));
}

TEST(KestrunUtilValueTest, Permissions) {
    // Each octal digit maps to r for 4, w for 2 and x for 1, in that order, e.g. '5' is "r-x". Any
    // other character maps to "".
    const char* expected[] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
    for (char d = '0'; d <= '7'; ++d) {
        EXPECT_EQ(*KestrunUtil::judgePermission(d), expected[d - '0']);
    }
    for (char d : {'8', '9', 'a', ' ', '\0'}) {
        EXPECT_EQ(*KestrunUtil::judgePermission(d), "");
    }
    struct Case {
        int16_t mode;
        std::string text;
    };
    // One triplet is produced per octal digit without zero padding, so 044 gives two triplets and
    // 0 gives one. The rows show the mode read as its 16-bit pattern: -1 is 0177777, which gives
    // six triplets, the first "--x".
    const std::vector<Case> cases = {
        {0755, "rwxr-xr-x"}, {0644, "rw-r--r--"},     {0, "---"},
        {044, "r--r--"},     {01777, "--xrwxrwxrwx"}, {-1, "--xrwxrwxrwxrwxrwx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(*KestrunUtil::getRwxPermission(c.mode), c.text);
    }
}

TEST(KestrunUtilValueTest, TimesAndThreadIds) {
    std::string day = *KestrunUtil::getDay();
    // The day is 10 characters with dashes at 4 and 7.
    ASSERT_EQ(day.size(), 10u) << day;
    EXPECT_EQ(day[4], '-');
    EXPECT_EQ(day[7], '-');
    std::string time = *KestrunUtil::logTime();
    // The log time is 23 characters: the date, a space at 10, then the time with '.' at 19. Its
    // date may be later than day if midnight passes between the two calls, hence the or-later
    // check.
    ASSERT_EQ(time.size(), 23u) << time;
    EXPECT_EQ(time.substr(0, 10) == day || time.substr(0, 10) > day, true);
    EXPECT_EQ(time[10], ' ');
    EXPECT_EQ(time[19], '.');

    // The reference time is read first, so the helper's value must be no earlier and within 5 s.
    int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    int64_t now = KestrunUtil::getCurrentMilliSeconds();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5000);

    int32_t mainTid = KestrunUtil::getTid();
    // The value is the kernel thread id: it matches SYS_gettid, repeats within one thread and
    // differs in another.
    EXPECT_EQ(mainTid, static_cast<int32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(KestrunUtil::getTid(), mainTid);
    int32_t otherTid = 0;
    std::thread([&] { otherTid = KestrunUtil::getTid(); }).join();
    EXPECT_NE(otherTid, 0);
    EXPECT_NE(otherTid, mainTid);
}

TEST(KestrunUtilValueTest, IsPyxFromAnEmptyVariable) {
    const char* vars[] = {"DRU_AGENT_STACK_CACHE_DIR", "PYX_TMP_DIR", "DRU_AGENT_HOME_DIR"};
    for (const char* var : vars) {
        // Each variable must start unset, or setting it would prove nothing.
        ASSERT_EQ(getenv(var), nullptr) << var << " is set in the test environment";
    }
    for (const char* var : vars) {
        SCOPED_TRACE(var);
        // Setting any one of them, even to an empty value, makes isPyx true. Each is unset again
        // so the next round tests its variable alone.
        setenv(var, "", 1);
        EXPECT_TRUE(KestrunUtil::isPyx());
        unsetenv(var);
    }
}

// The rotation's start is the clock value modulo the list size. The first address handed out is
// the one after the start slot.
int64_t clockAt1001() { return 1001; }
int64_t clockAt7() { return 7; }

// Calls nextAddress until it returns null and records the order the addresses came in.
std::vector<std::string> drain(TransferTry& rotation) {
    std::vector<std::string> order;
    while (auto address = rotation.nextAddress()) {
        order.push_back(*address);
    }
    return order;
}

TEST(TransferTryTest, HandsOutEveryAddressOnceAfterTheStart) {
    auto list = std::make_shared<std::vector<std::shared_ptr<std::string>>>();
    for (const char* a : {"a0", "a1", "a2"}) {
        list->push_back(std::make_shared<std::string>(a));
    }
    TransferTry rotation(list, &clockAt1001);  // start 1001 % 3 = 2
    EXPECT_EQ(rotation.getReplica(), 3);
    EXPECT_EQ(drain(rotation), (std::vector<std::string>{"a0", "a1", "a2"}));
    // Once every address has been handed out, further calls keep returning null until reset, which
    // restarts from the same slot.
    EXPECT_EQ(rotation.nextAddress(), nullptr);
    EXPECT_EQ(rotation.nextAddress(), nullptr);
    rotation.reset();
    EXPECT_EQ(drain(rotation), (std::vector<std::string>{"a0", "a1", "a2"}));

    TransferTry other(list, &clockAt7);  // start 7 % 3 = 1
    // Start 1 means the first handed out is index 2, then the order wraps.
    EXPECT_EQ(drain(other), (std::vector<std::string>{"a2", "a0", "a1"}));
    EXPECT_EQ(other.getReplica(), 3) << "the list is shared, not consumed";
}

TEST(TransferTryTest, ParsesAddressTextAndWallClockRotationCoversAll) {
    // The text form is split on ';', trimmed and stripped of empty entries. The start depends on
    // the real clock, so the order is sorted before the compare.
    TransferTry rotation(std::make_shared<std::string>(" h1:1 ;h2:2;; h3:3"));
    EXPECT_EQ(rotation.getReplica(), 3);
    auto order = drain(rotation);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"h1:1", "h2:2", "h3:3"}));
    // Only an exact string match counts: a trailing space, an empty string or null never matches.
    EXPECT_TRUE(rotation.contains(std::make_shared<std::string>("h2:2")));
    EXPECT_FALSE(rotation.contains(std::make_shared<std::string>("h2:2 ")));
    EXPECT_FALSE(rotation.contains(std::make_shared<std::string>("")));
    EXPECT_FALSE(rotation.contains(nullptr));
}

TEST(TransferTryTest, EmptyOrMissingListGivesNothing) {
    TransferTry none(TransferTry::TextList(), &clockAt7);
    TransferTry empty(std::make_shared<std::vector<std::shared_ptr<std::string>>>(), &clockAt7);
    TransferTry blank(std::make_shared<std::string>(";;"), &clockAt7);
    TransferTry nullText(TransferTry::Text(), &clockAt7);
    // All four forms give zero entries, and nothing changes after reset.
    for (TransferTry* rotation : {&none, &empty, &blank, &nullText}) {
        EXPECT_EQ(rotation->getReplica(), 0);
        EXPECT_EQ(rotation->nextAddress(), nullptr);
        rotation->reset();
        EXPECT_EQ(rotation->nextAddress(), nullptr);
        EXPECT_FALSE(rotation->contains(std::make_shared<std::string>("h1")));
    }
}

}  // namespace
