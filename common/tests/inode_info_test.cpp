// InodeInfo: defaults, both wire forms in both directions, decode failures, copies, the print
// line and batch conversion.
#include "common/inode_info.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/generated/crypto_policy_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/tiny_inode_status_proto.h"
#include "common/kestrun_util.h"
#include "common/tests/capture_sink.h"

using kestrun::protocol::type::CryptoPolicyProto;
using kestrun::protocol::type::FileletStatusProto;
using kestrun::protocol::type::FileletType;
using kestrun::protocol::type::InodeStatusProto;
using kestrun::testing::ScopedCaptureLogger;

namespace {

// Returns the bytes of a finished flatbuffer whose root table has no fields, used as an inode with
// every member absent.
StringPtr emptyTable() {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(builder.StartTable())));
    return S(
        std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
}

std::string printed(const InodeInfo& info) {
    std::ostringstream os;
    os << info;
    return os.str();
}

// Matches by substring because a captured line can carry more text around the message being looked
// for.
bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A record with every converted member set to a value other than its default.
InodeInfo fullRecord() {
    // type 0 is the directory type, as the wire check and the print line show.
    InodeInfo info;
    info.type = 0;
    info.fileId = S("fid-7");
    info.parentId = S("fid-1");
    info.size = 1234567890123LL;
    info.fileName = S("/dir/file.bin");
    info.permission = 0644;
    info.owner = S("alice");
    info.ownerGroup = S("staff");
    info.mtime = 1700000000123LL;
    info.atime = 1700000000456LL;
    // The embedded zero byte checks that strings are carried by length, not cut at the first zero.
    info.attributes = S(std::string("a\0b", 3));
    info.state = 200;  // outside the enumeration: passes through
    info.dcLoaded = true;
    info.etag = S("\"etag-1\"");
    info.storagePolicy = 9;
    info.compressionType = 1;
    auto policy = std::make_shared<CryptoPolicyProto>();
    policy->setCipherSuite(1);
    policy->setKeyIdName(S("key-a"));
    policy->setKeyIdVersion(S("v3"));
    policy->setEdek(S(std::string("\x01\x00\x02", 3)));
    policy->setIv(S("0123456789abcdef"));
    info.cryptoPolicy = policy;
    info.restoreStatus = 2;
    info.shard = 1;
    info.fileletText = S("text-1");
    info.fileletBlob = S(std::string("\0blob", 5));
    info.versionId = S("version-9");
    return info;
}

// Brackets mark a present string so a null and an empty string give different texts in failure
// messages.
std::string textOrNull(const StringPtr& s) { return s ? "[" + *s + "]" : "<null>"; }

// Leaves out fileletText, fileletBlob, versionId and restoreStatus, which the backend form does
// not carry, so the backend test can use this helper too. The crypto policies are compared field
// by field because a copy builds a new policy object.
void expectInodeMembersEqual(const InodeInfo& a, const InodeInfo& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(textOrNull(a.fileId), textOrNull(b.fileId));
    EXPECT_EQ(textOrNull(a.parentId), textOrNull(b.parentId));
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(textOrNull(a.fileName), textOrNull(b.fileName));
    EXPECT_EQ(a.permission, b.permission);
    EXPECT_EQ(textOrNull(a.owner), textOrNull(b.owner));
    EXPECT_EQ(textOrNull(a.ownerGroup), textOrNull(b.ownerGroup));
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.atime, b.atime);
    EXPECT_EQ(textOrNull(a.attributes), textOrNull(b.attributes));
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.dcLoaded, b.dcLoaded);
    EXPECT_EQ(textOrNull(a.etag), textOrNull(b.etag));
    EXPECT_EQ(a.storagePolicy, b.storagePolicy);
    EXPECT_EQ(a.compressionType, b.compressionType);
    EXPECT_EQ(a.shard, b.shard);
    ASSERT_EQ(a.cryptoPolicy == nullptr, b.cryptoPolicy == nullptr);
    if (a.cryptoPolicy) {
        EXPECT_EQ(a.cryptoPolicy->getCipherSuite(), b.cryptoPolicy->getCipherSuite());
        EXPECT_EQ(textOrNull(a.cryptoPolicy->getKeyIdName()),
                  textOrNull(b.cryptoPolicy->getKeyIdName()));
        EXPECT_EQ(textOrNull(a.cryptoPolicy->getKeyIdVersion()),
                  textOrNull(b.cryptoPolicy->getKeyIdVersion()));
        EXPECT_EQ(textOrNull(a.cryptoPolicy->getEdek()), textOrNull(b.cryptoPolicy->getEdek()));
        EXPECT_EQ(textOrNull(a.cryptoPolicy->getIv()), textOrNull(b.cryptoPolicy->getIv()));
    }
}

// The scalar members that both a new record and a record converted from an empty inode hold at
// their schema defaults.
void expectDefaultScalars(const InodeInfo& info) {
    // 509 is 0775 in octal, which the print line shows as "perm 775".
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.permission, 509);
    EXPECT_EQ(info.state, 1);
    EXPECT_EQ(info.storagePolicy, 4);
    EXPECT_EQ(info.compressionType, 0);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.restoreStatus, 0);
    EXPECT_EQ(info.shard, 0);
    EXPECT_FALSE(info.dcLoaded);
}

TEST(InodeInfoTest, NewRecordHasDefaultsAndCurrentTimes) {
    // Both times are taken around the constructor, so atime and mtime must fall between them with
    // atime no later than mtime.
    const int64_t before = KestrunUtil::getCurrentMilliSeconds();
    InodeInfo info;
    const int64_t after = KestrunUtil::getCurrentMilliSeconds();
    expectDefaultScalars(info);
    for (const StringPtr* s :
         {&info.fileId, &info.parentId, &info.fileName, &info.owner, &info.ownerGroup,
          &info.attributes, &info.etag, &info.fileletText, &info.fileletBlob}) {
        ASSERT_NE(*s, nullptr);
        EXPECT_TRUE((*s)->empty());
    }
    // New records share one empty text; giving a record a name leaves the others empty.
    InodeInfo other;
    // Equal pointers show that new records share one empty string object; giving a record a new
    // string replaces its pointer and leaves the shared one empty for every other record.
    EXPECT_EQ(info.fileId.get(), other.fileId.get());
    other.fileName = S("named");
    other.owner = S("someone");
    EXPECT_EQ(*other.fileName, "named");
    EXPECT_TRUE(info.fileName->empty());
    EXPECT_TRUE(info.owner->empty());
    EXPECT_TRUE(InodeInfo().fileName->empty());
    EXPECT_EQ(info.cryptoPolicy, nullptr);
    EXPECT_EQ(info.attachment, nullptr);
    EXPECT_EQ(info.extraText, nullptr);
    EXPECT_EQ(info.versionId, nullptr);
    EXPECT_GE(info.atime, before);
    EXPECT_LE(info.atime, info.mtime);
    EXPECT_LE(info.mtime, after);
}

TEST(InodeInfoTest, RpcFormRoundTripsEveryMember) {
    InodeInfo source = fullRecord();
    StringPtr bytes = source.encodeForRpc();
    ASSERT_TRUE(bytes && !bytes->empty());

    InodeInfo decoded;
    // auxValue and extraText are set before decoding to show that decodeForRpc does not touch
    // them.
    decoded.auxValue = 77;
    decoded.extraText = S("mine");
    ASSERT_TRUE(decoded.decodeForRpc(bytes));
    expectInodeMembersEqual(source, decoded);
    EXPECT_EQ(textOrNull(decoded.fileletText), "[text-1]");
    EXPECT_EQ(textOrNull(decoded.fileletBlob), textOrNull(source.fileletBlob));
    EXPECT_EQ(textOrNull(decoded.versionId), "[version-9]");
    EXPECT_EQ(decoded.restoreStatus, 2);
    // Members outside the wire forms are left alone.
    EXPECT_EQ(decoded.auxValue, 77);
    EXPECT_EQ(textOrNull(decoded.extraText), "[mine]");
    // Decoded strings are copies, never views into the received buffer.
    EXPECT_NE(decoded.fileName.get(), source.fileName.get());

    // The wire fields read back through the wrappers as the record wrote them.
    auto status = FileletStatusProto::fromData(bytes);
    // Parsing the same bytes as a FileletStatusProto checks the wire layout, not just the record's
    // own decode.
    ASSERT_TRUE(status);
    auto inode = status->getInode();
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode->getType(), FileletType::Directory);
    EXPECT_EQ(inode->getModificationTime(), 1700000000123LL);
    EXPECT_EQ(inode->getAccessTime(), 1700000000456LL);
    EXPECT_EQ(*inode->getCryptoPolicy()->getKeyIdName(), "key-a");
}

TEST(InodeInfoTest, BackendFormRoundTripsInodeMembersAndLeavesFileletMembers) {
    InodeInfo source = fullRecord();
    // The filelet members are set first; the backend form carries only inode members, so
    // decodeForBackend must leave these four as they were.
    InodeInfo decoded;
    decoded.fileletText = S("keep-text");
    decoded.fileletBlob = S("keep-blob");
    decoded.versionId = S("keep-version");
    decoded.restoreStatus = 1;
    ASSERT_TRUE(decoded.decodeForBackend(source.encodeForBackend()));
    expectInodeMembersEqual(source, decoded);
    EXPECT_EQ(*decoded.fileletText, "keep-text");
    EXPECT_EQ(*decoded.fileletBlob, "keep-blob");
    EXPECT_EQ(*decoded.versionId, "keep-version");
    EXPECT_EQ(decoded.restoreStatus, 1);
}

TEST(InodeInfoTest, NullFileletMembersComeBackAsTheWireGivesThem) {
    // fileletBlob is the one member written even when null, so it comes back as an empty string
    // while the other null members stay null.
    InodeInfo source;
    source.fileletText = nullptr;
    source.fileletBlob = nullptr;
    source.versionId = nullptr;
    source.fileName = nullptr;
    InodeInfo decoded;
    ASSERT_TRUE(decoded.decodeForRpc(source.encodeForRpc()));
    EXPECT_EQ(decoded.fileletText, nullptr);
    EXPECT_EQ(decoded.versionId, nullptr);
    EXPECT_EQ(decoded.fileName, nullptr);
    ASSERT_NE(decoded.fileletBlob, nullptr);  // always written
    EXPECT_TRUE(decoded.fileletBlob->empty());
}

TEST(InodeInfoTest, ConvertOfAnEmptyInodeGivesSchemaDefaults) {
    // A status whose inode is an empty table: convert must turn every inode member into its schema
    // default, overwriting the full record.
    auto status = std::make_shared<FileletStatusProto>();
    status->setInodeData(emptyTable());
    InodeInfo info = fullRecord();
    info.auxValue = 5;
    auto attachment = std::make_shared<int>(3);
    info.attachment = attachment;
    info.extraText = S("x");
    ASSERT_TRUE(info.convert(status));
    expectDefaultScalars(info);
    // Unlike a new record, absent times come back as 0 rather than the current time.
    EXPECT_EQ(info.mtime, 0);
    EXPECT_EQ(info.atime, 0);
    for (const StringPtr* s :
         {&info.fileId, &info.parentId, &info.fileName, &info.owner, &info.ownerGroup,
          &info.attributes, &info.etag, &info.fileletText, &info.fileletBlob, &info.versionId}) {
        EXPECT_EQ(*s, nullptr);
    }
    EXPECT_EQ(info.cryptoPolicy, nullptr);
    // auxValue, attachment and extraText are outside the wire form, so convert keeps them.
    EXPECT_EQ(info.auxValue, 5);
    EXPECT_EQ(info.attachment, attachment);
    EXPECT_EQ(*info.extraText, "x");
}

TEST(InodeInfoTest, DecodeFailuresLogAndLeaveTheRecordUnchanged) {
    // The outer status is well formed but its inode bytes are not, so the RPC form must fail on
    // the inner table as well.
    auto badInner = std::make_shared<FileletStatusProto>();
    badInner->setInodeData(S("not a flatbuffer at all"));
    const StringPtr statusWithBadInode = badInner->encode();
    // A status with another field set but no inode must also be refused by the RPC form.
    auto noInode = std::make_shared<FileletStatusProto>();
    noInode->setAttrText1(S("t"));
    const StringPtr statusWithoutInode = noInode->encode();
    // A large buffer is verified like any other: garbage past 1 MiB is refused.
    const StringPtr bigGarbage = S(std::string(2 * 1024 * 1024, '\x7f'));

    struct Case {
        const char* name;
        bool rpc;
        StringPtr input;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"rpc null", true, nullptr, "Decode input is NULL"},
        {"rpc empty", true, S(""), "Corruption flatbuffer 0"},
        {"rpc garbage", true, S("xyz"), "Corruption flatbuffer 3"},
        {"rpc bad inode", true, statusWithBadInode,
         "Corruption flatbuffer " + std::to_string(statusWithBadInode->size())},
        {"rpc no inode", true, statusWithoutInode,
         "Corruption flatbuffer " + std::to_string(statusWithoutInode->size())},
        {"rpc big garbage", true, bigGarbage, "Corruption flatbuffer 2097152"},
        {"backend null", false, nullptr, "Decode input is NULL"},
        {"backend empty", false, S(""), "Corruption flatbuffer 0"},
        {"backend garbage", false, S("12345"), "Corruption flatbuffer 5"},
        {"backend big garbage", false, bigGarbage, "Corruption flatbuffer 2097152"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCaptureLogger capture("%L %v");
        // Each case starts from a full record and compares its print line before and after;
        // versionId is checked on its own because the print line does not show it.
        InodeInfo info = fullRecord();
        const std::string before = printed(info);
        const bool ok = c.rpc ? info.decodeForRpc(c.input) : info.decodeForBackend(c.input);
        EXPECT_FALSE(ok);
        EXPECT_EQ(printed(info), before);
        EXPECT_EQ(*info.versionId, "version-9");
        EXPECT_TRUE(hasLine(capture.lines(), "E " + c.log)) << c.log;
    }
}

TEST(InodeInfoTest, LargeValidBufferDecodes) {
    // 1536 × 1024 = 1572864 bytes, more than 1 MiB, yet a valid buffer of that size still decodes,
    // so refusing large garbage comes from verification, not a size limit.
    InodeInfo source;
    source.attributes = S(std::string(1536 * 1024, 'a'));
    InodeInfo decoded;
    ASSERT_TRUE(decoded.decodeForRpc(source.encodeForRpc()));
    EXPECT_EQ(decoded.attributes->size(), 1536u * 1024u);
}

TEST(InodeInfoTest, PrintLine) {
    InodeInfo fresh;
    // A fresh record's type prints as "File" after an empty name, hence the two spaces after the
    // bracket; its extraText is null and prints as "P<null>".
    const std::string times = std::to_string(fresh.atime) + "/" + std::to_string(fresh.mtime);
    EXPECT_EQ(printed(fresh), "InodeInfo [  File id/pid / size 0 atime/mtime " + times +
                                  " (o:og) : state Creating policy WARM compression type NONE"
                                  " crypto NONE restore status 0 perm 775 P<null> ]");

    InodeInfo full = fullRecord();
    full.state = 2;
    full.extraText = S("extra");
    // state 2 prints as Finalized, storagePolicy 9 as COLD_ARCHIVE and compressionType 1 as ZSTD;
    // attributes "a\0b" print only up to the zero byte, and extraText follows "P".
    EXPECT_EQ(printed(full),
              "InodeInfo [ /dir/file.bin Directory id/pid fid-7/fid-1 size 1234567890123"
              " atime/mtime 1700000000456/1700000000123 (o:og) alice:staff _attr a"
              " state Finalized dcLoaded 1 etag \"etag-1\" policy COLD_ARCHIVE"
              " compression type ZSTD crypto key-a restore status 2 perm 644 SHARD  Pextra ]");

    // Null strings print as <null>; a policy without key name too; the stream is left decimal.
    InodeInfo nulls;
    nulls.fileName = nullptr;
    nulls.owner = nullptr;
    nulls.cryptoPolicy = std::make_shared<CryptoPolicyProto>();
    // type 2 maps to an empty name, so the line has two spaces after "<null>"; state 99 has no
    // name and prints as its number.
    nulls.type = 2;
    nulls.state = 99;
    std::ostringstream os;
    // The permission is printed in octal, so the trailing 10 would come out as 12 if the operator
    // left the stream in octal mode.
    os << nulls << " " << 10;
    const std::string line = os.str();
    EXPECT_EQ(line.rfind("InodeInfo [ <null>  id/pid", 0), 0u) << line;
    EXPECT_NE(line.find("(o:og) <null>:"), std::string::npos) << line;
    EXPECT_NE(line.find(" state 99 "), std::string::npos) << line;
    EXPECT_NE(line.find(" crypto <null> "), std::string::npos) << line;
    EXPECT_NE(line.find(" ] 10"), std::string::npos) << line;
}

TEST(InodeInfoTest, CopiesShareStringsAndRebuildThePolicy) {
    InodeInfo source = fullRecord();
    source.extraText = S("source-extra");
    source.auxValue = 42;
    source.attachment = std::make_shared<int>(1);

    // A copy shares the string objects and the attachment and copies auxValue, but does not take
    // extraText or versionId, and builds a separate crypto policy object with the same fields.
    InodeInfo copy(source);
    EXPECT_EQ(copy.fileName.get(), source.fileName.get());
    EXPECT_EQ(copy.attachment, source.attachment);
    EXPECT_EQ(copy.auxValue, 42);
    EXPECT_EQ(copy.extraText, nullptr);
    EXPECT_EQ(copy.versionId, nullptr);
    ASSERT_NE(copy.cryptoPolicy, nullptr);
    EXPECT_NE(copy.cryptoPolicy.get(), source.cryptoPolicy.get());
    expectInodeMembersEqual(source, copy);

    // Assignment keeps the target's own extraText and versionId, and its policy when the source
    // has none.
    InodeInfo target = fullRecord();
    target.extraText = S("target-extra");
    const auto targetPolicy = target.cryptoPolicy;
    InodeInfo plain;
    // plain has no crypto policy, so the target keeps its own; its extraText and versionId are
    // also kept, while the strings are taken from plain.
    target = plain;
    EXPECT_EQ(target.cryptoPolicy, targetPolicy);
    EXPECT_EQ(*target.extraText, "target-extra");
    EXPECT_EQ(*target.versionId, "version-9");
    EXPECT_EQ(target.fileName.get(), plain.fileName.get());
}

TEST(InodeInfoTest, ConcurrentReadersOfOneRecordAgree) {
    // Four threads each copy, encode and print the same shared record 200 times; every encoding
    // must match the bytes taken before the threads start.
    auto info = std::make_shared<InodeInfo>(fullRecord());
    const std::string expected = *info->encodeForRpc();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                InodeInfo copy(*info);
                if (*info->encodeForRpc() != expected || *copy.encodeForRpc() != expected) {
                    ++mismatches;
                }
                std::ostringstream os;
                os << *info;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(InodeInfoTest, BatchConversionKeepsInputOrder) {
    // An empty input list gives an empty, non-null result.
    EXPECT_TRUE(
        InodeInfo::batchConvertFrom(std::make_shared<InodeInfo::FileletStatusList>())->empty());

    const size_t n = 2000;
    auto statuses = std::make_shared<InodeInfo::FileletStatusList>();
    for (size_t i = 0; i < n; ++i) {
        InodeInfo info;
        info.fileName = S("file-" + std::to_string(i));
        info.size = static_cast<int64_t>(i);
        // Each entry is built from the RPC bytes of a record whose name and size carry its index,
        // so any reordering shows up below.
        statuses->push_back(FileletStatusProto::fromData(info.encodeForRpc()));
    }
    // A null entry and one without inode give null slots and do not disturb their neighbours.
    (*statuses)[7] = nullptr;
    (*statuses)[8] = std::make_shared<FileletStatusProto>();
    // The result has one slot per input in the same order; slots 7 and 8 are null, and every other
    // slot must still hold its own index.
    auto result = InodeInfo::batchConvertFrom(statuses);
    ASSERT_EQ(result->size(), n);
    for (size_t i = 0; i < n; ++i) {
        if (i == 7 || i == 8) {
            EXPECT_EQ((*result)[i], nullptr);
            continue;
        }
        ASSERT_NE((*result)[i], nullptr) << i;
        EXPECT_EQ(*(*result)[i]->fileName, "file-" + std::to_string(i));
        EXPECT_EQ((*result)[i]->size, static_cast<int64_t>(i));
    }
}

TEST(InodeInfoTest, TypeNames) {
    // Only the exact names "Directory" and "File" map to 0 and 1; any other text, including other
    // case, a trailing space, an empty string, a null or "Symlink", maps to 3.
    const std::vector<std::pair<StringPtr, int32_t>> fromName = {
        {S("Directory"), 0}, {S("File"), 1}, {S("directory"), 3}, {S("FILE"), 3},
        {S(""), 3},          {nullptr, 3},   {S("Symlink"), 3},   {S("File "), 3},
    };
    for (const auto& [name, type] : fromName) {
        EXPECT_EQ(InodeInfo::toType(name), type) << (name ? *name : "<null>");
    }
    // In the other direction 0 and 1 give their names, 2 gives an empty string, 6 gives "Symlink",
    // and a number with no name gives its decimal text, as 40 shows.
    EXPECT_EQ(*InodeInfo::toType(0), "Directory");
    EXPECT_EQ(*InodeInfo::toType(1), "File");
    EXPECT_EQ(*InodeInfo::toType(2), "");
    EXPECT_EQ(*InodeInfo::toType(6), "Symlink");
    EXPECT_EQ(*InodeInfo::toType(40), "40");
}

TEST(InodeInfoTest, TinyStatus) {
    InodeInfo info = fullRecord();
    // The tiny status is encoded and parsed back to check type, name, permission, owner and group
    // on the wire.
    auto tiny = info.toTinyInodeStatusProto();
    auto decoded = kestrun::protocol::type::TinyInodeStatusProto::fromData(tiny->encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->getType(), FileletType::Directory);
    EXPECT_FALSE(decoded->getNoFileId());
    EXPECT_EQ(*decoded->getFileName(), "/dir/file.bin");
    EXPECT_EQ(decoded->getPermission(), 0644);
    EXPECT_EQ(*decoded->getOwner(), "alice");
    EXPECT_EQ(*decoded->getOwnerGroup(), "staff");

    InodeInfo fresh;
    // noFileId is set both for the shared empty id of a new record and for a null id.
    EXPECT_TRUE(fresh.toTinyInodeStatusProto()->getNoFileId());
    fresh.fileId = nullptr;
    EXPECT_TRUE(fresh.toTinyInodeStatusProto()->getNoFileId());
}

}  // namespace
