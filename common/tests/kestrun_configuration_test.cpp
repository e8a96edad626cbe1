/*
 * Checks how KestrunConfiguration turns a ConfigurationInfoProto message into a table of
 * namespaces and what it answers about them. The helpers build namespace descriptions from
 * optional fields. They then encode a whole configuration to bytes and parse it back, so each test
 * gives the table a message as it would arrive. The tests cover the answers of an untouched table,
 * how decode orders, filters, copies and replaces entries, the records it logs, and that encode
 * returns the table's own description objects. The last test runs three reader threads while the
 * main thread replaces the table over and over, and counts any list that is not a whole table.
 */
#include "common/kestrun_configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/generated/configuration_info_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/string_ptr.h"
#include "common/tests/capture_sink.h"

namespace {

using kestrun::protocol::type::ConfigurationInfoProto;
using kestrun::protocol::type::NamespaceInfoProto;
using kestrun::protocol::type::NamespaceMode;
using kestrun::testing::ScopedCaptureLogger;

// One namespace as the service sends it; unset optionals leave the field out of the buffer.
struct Ns {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> uri = std::nullopt;
    std::optional<NamespaceMode> mode = std::nullopt;
    std::optional<bool> valid = std::nullopt;
    std::optional<std::string> key = std::nullopt;
    std::optional<std::string> secret = std::nullopt;
};

// Only fields present in ns are set, so absent ones stay unset in the message and the table sees
// them as missing, for example a null uri or the default mode.
std::shared_ptr<NamespaceInfoProto> makeNamespace(const Ns& ns) {
    auto info = std::make_shared<NamespaceInfoProto>();
    if (ns.name) info->setName(S(*ns.name));
    if (ns.uri) info->setUri(S(*ns.uri));
    if (ns.mode) info->setMode(*ns.mode);
    // The valid flag travels as attribute flag 6. The decode test shows that an entry whose flag
    // is false is left out of the valid list.
    if (ns.valid) info->setAttrFlag6(*ns.valid);
    if (ns.key) info->setAccessKey(S(*ns.key));
    if (ns.secret) info->setAccessSecret(S(*ns.secret));
    return info;
}

// A configuration as it arrives: encoded to a flatbuffer and decoded from those bytes.
std::shared_ptr<ConfigurationInfoProto> received(int32_t version, const std::vector<Ns>& list,
                                                 bool withList = true) {
    ConfigurationInfoProto config;
    config.setVersion(version);
    // With withList false the namespaces vector is never set, which differs from an empty list.
    // The replacement test uses it to show that a message with no list empties the table.
    if (withList) {
        auto namespaces = std::make_shared<std::vector<std::shared_ptr<NamespaceInfoProto>>>();
        for (const Ns& ns : list) {
            namespaces->push_back(makeNamespace(ns));
        }
        config.setNamespaces(namespaces);
    }
    // The encoded bytes are copied into a shared string owned by the caller of fromData, so the
    // parsed message does not depend on config, which ends with this function.
    std::shared_ptr<std::string> bytes = std::make_shared<std::string>(*config.encode());
    auto decoded = ConfigurationInfoProto::fromData(bytes);
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value. A null result still fails the test and is returned to the caller.
    EXPECT_NE(decoded, nullptr);
    return decoded;
}

// Dereferences the list and every name without checks, so it needs a non-null list whose entries
// all have names, as the table's lists do in these tests.
std::vector<std::string> names(const KestrunConfiguration::NamespaceInfoList& list) {
    std::vector<std::string> out;
    for (const auto& info : *list) {
        out.push_back(*info->getName());
    }
    return out;
}

// A table that has never decoded reports version -1 and non-null empty lists. For any name it
// reports not valid, mode 2, and no info, uri or serialized data; a null name also yields no info.
TEST(KestrunConfigurationTest, NewTableIsEmpty) {
    KestrunConfiguration table;
    EXPECT_EQ(table.getVersion(), -1);
    ASSERT_NE(table.getNamespaces(), nullptr);
    EXPECT_TRUE(table.getNamespaces()->empty());
    ASSERT_NE(table.getValidNamespaces(), nullptr);
    EXPECT_TRUE(table.getValidNamespaces()->empty());
    EXPECT_FALSE(table.isValidNamespace(S("ns1")));
    EXPECT_EQ(table.getNamespaceMode(S("ns1")), 2);
    EXPECT_EQ(table.getNamespaceInfo(S("ns1")), nullptr);
    EXPECT_EQ(table.getNamespaceUri(S("ns1")), nullptr);
    EXPECT_EQ(table.getNamespaceInfoData(S("ns1")), nullptr);
    EXPECT_EQ(table.getNamespaceInfo(nullptr), nullptr);
}

TEST(KestrunConfigurationTest, DecodesNamespacesFromAReceivedBuffer) {
    KestrunConfiguration table;
    // The entries arrive out of name order and each lacks different fields: b has everything, a
    // has only a uri, and c has a mode and a false valid flag but no uri.
    table.decode(
        received(3, {{"b", "qor://b1.e1/root/", NamespaceMode::BLOCK_MODE, true, "ak", "sk"},
                     {"a", "hdfs://nn:8020/x", std::nullopt, std::nullopt},
                     {"c", std::nullopt, NamespaceMode::STREAM_CACHE_MODE, false}}));
    EXPECT_EQ(table.getVersion(), 3);
    // Both lists come back sorted by name. The valid list drops c, whose flag is false, but keeps
    // a, which has no flag at all.
    EXPECT_EQ(names(table.getNamespaces()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(names(table.getValidNamespaces()), (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(table.getNamespaceMode(S("a")), 0) << "an absent mode is CACHE_MODE";
    EXPECT_EQ(table.getNamespaceMode(S("b")), 1);
    EXPECT_EQ(table.getNamespaceMode(S("c")), 3);
    EXPECT_TRUE(table.isValidNamespace(S("c"))) << "registered, whatever its valid flag";
    ASSERT_NE(table.getNamespaceInfo(S("c")), nullptr);
    EXPECT_EQ(*table.getNamespaceUri(S("b")), "qor://b1.e1/root/");
    EXPECT_EQ(table.getNamespaceUri(S("c")), nullptr);
    EXPECT_EQ(*table.getAccessKey(S("b")), "ak");
    EXPECT_EQ(*table.getAccessSecret(S("b")), "sk");
    EXPECT_EQ(table.getAccessKey(S("a")), nullptr);
    EXPECT_EQ(table.getAccessSecret(S("a")), nullptr);
    EXPECT_FALSE(table.isValidNamespace(S("B"))) << "names compare byte by byte";
}

TEST(KestrunConfigurationTest, CopiesFieldsZeroToEightOnly) {
    auto info = std::make_shared<NamespaceInfoProto>();
    info->setName(S("ns1"));
    info->setUri(S("qor://b1/"));
    info->setMode(NamespaceMode::BLOCK_MODE);
    info->setAccessKey(S("ak"));
    info->setAccessSecret(S("sk"));
    info->setAttrText5(S("ranger"));
    info->setAttrFlag6(false);
    info->setAttrText7(S("seven"));
    info->setAttrFlag8(true);
    info->setAttrLong9(99);
    info->setAttrText10(S("ten"));
    info->setAttrText11(S("eleven"));
    ConfigurationInfoProto config;
    config.setVersion(1);
    config.setNamespaces(
        std::make_shared<std::vector<std::shared_ptr<NamespaceInfoProto>>>(1, info));
    auto message =
        ConfigurationInfoProto::fromData(std::make_shared<std::string>(*config.encode()));
    ASSERT_NE(message, nullptr);

    KestrunConfiguration table;
    table.decode(message);
    // The kept description has fields up to attribute 8 as sent, while attributes 9 to 11 read as
    // their defaults, 0 and null, although they were set before encoding.
    auto kept = table.getNamespaceInfo(S("ns1"));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept->getUri(), "qor://b1/");
    EXPECT_EQ(kept->getMode(), NamespaceMode::BLOCK_MODE);
    EXPECT_EQ(*kept->getAttrText5(), "ranger");
    EXPECT_FALSE(kept->getAttrFlag6());
    EXPECT_EQ(*kept->getAttrText7(), "seven");
    EXPECT_TRUE(kept->getAttrFlag8());
    EXPECT_EQ(kept->getAttrLong9(), 0);
    EXPECT_EQ(kept->getAttrText10(), nullptr);
    EXPECT_EQ(kept->getAttrText11(), nullptr);

    // The serialized form carries the copied fields and not fields 9 to 11.
    auto data = table.getNamespaceInfoData(S("ns1"));
    ASSERT_NE(data, nullptr);
    // Parsing the returned bytes as a standalone NamespaceInfoProto shows they are a full encoding
    // of the kept copy.
    auto reread = NamespaceInfoProto::fromData(std::make_shared<std::string>(*data));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(*reread->getName(), "ns1");
    EXPECT_EQ(*reread->getAccessSecret(), "sk");
    EXPECT_EQ(reread->getMode(), NamespaceMode::BLOCK_MODE);
    EXPECT_TRUE(reread->getAttrFlag8());
    EXPECT_EQ(reread->getAttrLong9(), 0);
    EXPECT_EQ(reread->getAttrText10(), nullptr);
    EXPECT_EQ(reread->getAttrText11(), nullptr);
}

TEST(KestrunConfigurationTest, EveryVersionReplacesTheTable) {
    KestrunConfiguration table;
    table.decode(received(7, {{"old1", "qor://o1/"}, {"old2", "qor://o2/"}}));
    // A reference taken from the old table, used below to show that replacing the table leaves
    // this object's fields as they were.
    auto held = table.getNamespaceInfo(S("old1"));
    ASSERT_NE(held, nullptr);

    ScopedCaptureLogger capture("%L %v");
    // Version 5 after version 7 is still applied. The lower number only adds a warning, and the
    // old namespaces old1 and old2 are gone.
    table.decode(received(5, {{"new", "qor://n/"}}));
    EXPECT_EQ(table.getVersion(), 5);
    EXPECT_EQ(names(table.getNamespaces()), (std::vector<std::string>{"new"}));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"I Update configuration from version 7 to version 5",
                                        "W Configuration version goes back from 7 to 5",
                                        "I Register namespace: new, uri = qor://n/, mode = 0"}));
    // A caller's description survives the replacement unchanged.
    EXPECT_EQ(*held->getUri(), "qor://o1/");

    capture.sink().clear();
    // Same version and no namespace list at all: the table becomes empty, and only the update
    // record is logged, with no warning because 5 to 5 is not a step back.
    table.decode(received(5, {}, /*withList=*/false));
    EXPECT_EQ(table.getVersion(), 5);
    EXPECT_TRUE(table.getNamespaces()->empty());
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"I Update configuration from version 5 to version 5"}));
}

TEST(KestrunConfigurationTest, NullOrUnreadableMessageChangesNothing) {
    KestrunConfiguration table;
    table.decode(received(2, {{"ns1", "qor://b/"}}));
    ScopedCaptureLogger capture("%L %v");
    // A null message returns without writing any record.
    table.decode(nullptr);
    EXPECT_TRUE(capture.lines().empty());

    // A corrupt buffer is refused by the message layer; the owner then has nothing to decode.
    std::string bytes = *received(3, {{"ns2", "qor://c/"}})->encode();
    // Halving the encoded bytes cuts the buffer in the middle.
    bytes.resize(bytes.size() / 2);
    table.decode(ConfigurationInfoProto::fromData(std::make_shared<std::string>(bytes)));
    // Version 2 and the single ns1 entry from the first decode are still there, so neither call
    // changed the table.
    EXPECT_EQ(table.getVersion(), 2);
    EXPECT_EQ(names(table.getNamespaces()), (std::vector<std::string>{"ns1"}));
}

TEST(KestrunConfigurationTest, DuplicatesAndNamelessEntries) {
    KestrunConfiguration table;
    ScopedCaptureLogger capture("%L %v");
    // Entries are taken in order. The nameless one is logged and then skipped, and the second dup
    // replaces the first, so its uri and mode 1 are what remain.
    table.decode(received(4, {{"dup", "qor://first/"},
                              {std::nullopt, "qor://ak:sk@nameless/"},
                              {"dup", "qor://ak:sk:tk@second/", NamespaceMode::BLOCK_MODE}}));
    EXPECT_EQ(names(table.getNamespaces()), (std::vector<std::string>{"dup"}));
    EXPECT_EQ(*table.getNamespaceUri(S("dup")), "qor://ak:sk:tk@second/");
    EXPECT_EQ(table.getNamespaceMode(S("dup")), 1);
    // Logged uris have their user info, whether one part or several colon-separated parts before
    // @, replaced by ***. A uri without @ is logged unchanged, and a missing name prints as
    // <null>.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "I Update configuration from version -1 to version 4",
                  "I Register namespace: dup, uri = qor://first/, mode = 0",
                  "I Register namespace: <null>, uri = qor://***@nameless/, mode = 0",
                  "W Skip namespace without a name, uri = qor://***@nameless/",
                  "I Register namespace: dup, uri = qor://***@second/, mode = 1"}));
}

TEST(KestrunConfigurationTest, EncodeSharesTheDescriptions) {
    KestrunConfiguration table;
    table.decode(received(9, {{"b", "qor://b/"}, {"a", "qor://a/"}}));
    // The returned message carries the table's version and its descriptions in name order, a
    // before b, even though b was sent first.
    auto config = table.encode();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->getVersion(), 9);
    ASSERT_NE(config->getNamespaces(), nullptr);
    ASSERT_EQ(config->getNamespaces()->size(), 2u);
    // These compare shared pointers, so the message holds the very objects the table holds, not
    // copies of them.
    EXPECT_EQ((*config->getNamespaces())[0], table.getNamespaceInfo(S("a")));
    EXPECT_EQ((*config->getNamespaces())[1], table.getNamespaceInfo(S("b")));

    KestrunConfiguration copy;
    // Encoding the returned message and decoding it into a new table gives the same version and
    // names back.
    copy.decode(ConfigurationInfoProto::fromData(std::make_shared<std::string>(*config->encode())));
    EXPECT_EQ(copy.getVersion(), 9);
    EXPECT_EQ(names(copy.getNamespaces()), (std::vector<std::string>{"a", "b"}));
}

TEST(KestrunConfigurationTest, ReadersSeeWholeTablesWhileItIsReplaced) {
    KestrunConfiguration table;
    auto first = received(1, {{"x", "qor://x1/"}, {"y", "qor://y1/"}});
    auto second = received(2, {{"x", "qor://x2/"}, {"y", "qor://y2/"}, {"z", "qor://z2/"}});
    table.decode(first);
    // The capture logger is set to the error level, so the info and warning records of 200 decodes
    // are kept out of it.
    ScopedCaptureLogger quiet("%v", spdlog::level::err);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto list = table.getNamespaces();
                // A reader must always get one whole table: 2 names from the first message or 3
                // from the second. Any other size counts as torn.
                if (list->size() != 2 && list->size() != 3) {
                    ++torn;
                }
                table.getNamespaceMode(S("x"));
                table.getNamespaceInfoData(S("y"));
                // The shared descriptions are read while others serialize them.
                if (auto info = table.getNamespaceInfo(S("y"))) {
                    info->getAttrText5();
                    info->getUri();
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // i runs from 0 to 199, and even values of i decode second, so the table ends on first
        // after the last step, with i = 199.
        table.decode(i % 2 ? first : second);
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn, 0);
}

}  // namespace
