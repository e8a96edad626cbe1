// Behaviour of the generated message wrappers: decoding and its failures, lazy reads, in-place
// scalar updates, re-encoding only after a change, lists, nested messages and verifier limits.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/generated/clt_file_checksum_request_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/message_support.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/string_list_proto.h"
#include "common/generated/user_request_header_proto.h"
#include "common/string_ptr.h"

namespace kestrun::protocol::type {
namespace {

using StringPtr = std::shared_ptr<std::string>;

// Tests the generated message wrappers against buffers that are either built by hand or encoded by
// other wrappers. A fixture routes decode warnings through setDecodeLogSink into a static list of
// lines. It clears the list before each test and restores the default sink and maximum message
// size afterwards, so each test can count its own warnings. The helper builders lay out raw tables
// by vtable offset, which lets the tests feed in buffers the wrappers never wrote. The cases cover
// refusal of null, empty, malformed and oversized buffers, encode returning the received buffer
// when nothing changed, in-place writes and rebuilds, lists, nested messages and schema defaults.
std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}

// Each warning is stored as "file: text" without the line number, so the tests can compare whole
// lines such as "generated/requestHeader: Decoding and verifying RequestHeader buffer failed".
void captureSink(const char* file, int line, const std::string& text) {
    (void)line;
    logLines().push_back(std::string(file) + ": " + text);
}

// Finish prepends the root offset. The bytes are then copied out, because the builder owns its
// memory and frees it when it goes out of scope.
StringPtr finish(flatbuffers::FlatBufferBuilder& builder, flatbuffers::uoffset_t root) {
    builder.Finish(flatbuffers::Offset<flatbuffers::Table>(root));
    return std::make_shared<std::string>(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                                         builder.GetSize());
}

// A table with only the given int field (id 8 of RequestHeader is retryCount).
StringPtr tableWithInt(flatbuffers::voffset_t vt, int32_t value) {
    // vt is a vtable offset, which is 4 + 2 × field id. For example, id 8 (retryCount) gives 20,
    // the offset the tests pass.
    flatbuffers::FlatBufferBuilder builder;
    const auto start = builder.StartTable();
    builder.AddElement<int32_t>(vt, value);
    return finish(builder, builder.EndTable(start));
}

StringPtr emptyTable() {
    flatbuffers::FlatBufferBuilder builder;
    return finish(builder, builder.EndTable(builder.StartTable()));
}

// A list table whose vector (field 0) holds `count` references to one empty element table.
StringPtr listOfEmptyTables(size_t count) {
    // The initial size leaves room for count 4-byte offsets plus slack, so even 1,500,000 entries
    // (about 6 MB) need little regrowth.
    flatbuffers::FlatBufferBuilder builder(count * 4 + 1024);
    // Only one element table is built, and every vector entry points at it. This keeps the buffer
    // at about 4 bytes per entry.
    const auto element =
        flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(builder.StartTable()));
    const auto vec =
        builder.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::Table>>(count, element));
    const auto start = builder.StartTable();
    // Vtable offset 4 is field id 0, the list's vector.
    builder.AddOffset(4, vec);
    return finish(builder, builder.EndTable(start));
}

// GetRoot follows the root offset without any verification. Use it only on buffers this test built
// itself or that have already decoded.
const flatbuffers::Table* rootOf(const StringPtr& buf) {
    return flatbuffers::GetRoot<flatbuffers::Table>(buf->data());
}

class MessageWrapperTest : public ::testing::Test {
  protected:
    // Runs before each test, so the lines captured by one test never count in the next.
    void SetUp() override {
        logLines().clear();
        setDecodeLogSink(&captureSink);
    }
    // Restores the default sink and size limit, so later tests and suites see the defaults again.
    void TearDown() override {
        setDecodeLogSink(nullptr);
        setMaxMessageSize(kDefaultMaxMessageSize);
    }
};

// Null and empty input are refused without any warning, whereas malformed bytes (next test)
// produce exactly one.
TEST_F(MessageWrapperTest, NullOrEmptyBufferFailsSilently) {
    RequestHeaderProto header;
    EXPECT_FALSE(header.decode(nullptr));
    EXPECT_FALSE(header.decode(S("")));
    EXPECT_EQ(RequestHeaderProto::fromData(nullptr), nullptr);
    EXPECT_EQ(RequestHeaderProto::fromData(S("")), nullptr);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(MessageWrapperTest, MalformedBuffersFailWithOneWarningNamingTheTable) {
    RequestHeaderProto good;
    good.setUser(S("abc"));
    const std::string valid = *good.encode();
    std::string unterminated = valid;
    // Finds the user string "abc" and overwrites its terminating zero byte, so the verifier meets
    // a string that runs on into the following bytes.
    const auto at = unterminated.find("abc");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(unterminated[at + 3], '\0');
    unterminated[at + 3] = 'x';

    // The cases cover several faults. Four bytes are too short to hold a table. Sixteen zero bytes
    // give root offset 0. Offset 0x40 (64) points past a 16-byte buffer. The truncated case drops
    // the last 6 bytes of a valid encoding.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"four bytes", std::string("\x08\0\0\0", 4)},
        {"root offset 0", std::string(16, '\0')},
        {"root offset past the end", std::string("\x40\0\0\0", 4) + std::string(12, '\0')},
        {"string without terminator", unterminated},
        {"truncated", valid.substr(0, valid.size() - 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logLines().clear();
        RequestHeaderProto header;
        EXPECT_FALSE(header.decode(S(c.bytes)));
        // Each failed decode logs exactly one line, and that line names the table.
        ASSERT_EQ(logLines().size(), 1u);
        EXPECT_EQ(logLines()[0],
                  "generated/requestHeader: Decoding and verifying RequestHeader buffer failed");
        // A failed decode leaves the wrapper empty, so its string getter reads null.
        EXPECT_EQ(header.getUser(), nullptr);
    }
    // The unmodified bytes still decode, so each failure above comes from its edit.
    EXPECT_NE(RequestHeaderProto::fromData(S(valid)), nullptr);
}

TEST_F(MessageWrapperTest, ListsOfAMillionEntriesAndMoreDecode) {
    // The table limit grows with the buffer, so a listing of a million entries or more (a large
    // directory's batch) is not refused for its length.
    EXPECT_NE(FileletStatusListProto::fromData(listOfEmptyTables(999999)), nullptr);
    // Each entry adds 4 bytes of offset, and the table allowance checked below grows by one per 4
    // bytes. The entry count therefore never outruns the allowance, whatever the list length.
    EXPECT_NE(FileletStatusListProto::fromData(listOfEmptyTables(1000000)), nullptr);
    EXPECT_NE(FileletStatusListProto::fromData(listOfEmptyTables(1500000)), nullptr);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(MessageWrapperTest, VerifierDepthAndTableLimits) {
    const std::string buf(64, '\0');
    // The limits reach the verifier: each call of VerifyComplexity stands for one nested table.
    static int calls;
    // Calls VerifyComplexity repeatedly without EndTable, so depth rises with each call.
    // kVerifierMaxDepth calls pass, and one more fails.
    auto enter = [](flatbuffers::Verifier& v) {
        bool ok = true;
        for (int i = 0; i < calls; ++i) ok = ok && v.VerifyComplexity();
        return ok;
    };
    calls = kVerifierMaxDepth;
    EXPECT_TRUE(detail::verifyMessage(buf, enter));
    calls = kVerifierMaxDepth + 1;
    EXPECT_FALSE(detail::verifyMessage(buf, enter));
    // Pairing each VerifyComplexity with EndTable brings the depth back down after every table, so
    // only the table count grows toward kVerifierMaxTables.
    auto siblings = [](flatbuffers::Verifier& v) {
        bool ok = true;
        for (int i = 0; i < calls && ok; ++i) ok = v.VerifyComplexity() && v.EndTable();
        return ok;
    };
    calls = kVerifierMaxTables;
    EXPECT_TRUE(detail::verifyMessage(buf, siblings));
    calls = kVerifierMaxTables + 1;
    EXPECT_FALSE(detail::verifyMessage(buf, siblings));
    // A larger buffer may hold more tables: one per 4 bytes.
    const std::string large(8'000'000, '\0');
    calls = 2'000'000;
    EXPECT_TRUE(detail::verifyMessage(large, siblings));
    calls = 2'000'001;
    EXPECT_FALSE(detail::verifyMessage(large, siblings));
}

TEST_F(MessageWrapperTest, SizeLimitsRefuseBeforeVerifying) {
    // A buffer at the flatbuffers limit never reaches a verifier, whatever the setting.
    setMaxMessageSize(UINT64_MAX);
    EXPECT_FALSE(detail::messageSizeAccepted(kFlatBufferSizeLimit));
    EXPECT_FALSE(detail::messageSizeAccepted(UINT64_MAX));
    EXPECT_TRUE(detail::messageSizeAccepted(kFlatBufferSizeLimit - 1));

    // A valid message above the configured body size is refused with the table's warning.
    RequestHeaderProto header;
    header.setUser(S(std::string(2000, 'u')));
    const StringPtr buf = std::make_shared<std::string>(*header.encode());
    // With the limit one byte below the buffer size, the message is refused with one warning. With
    // the limit equal to the size, it is accepted, so the limit is inclusive.
    setMaxMessageSize(buf->size() - 1);
    EXPECT_EQ(RequestHeaderProto::fromData(buf), nullptr);
    EXPECT_EQ(logLines().size(), 1u);
    setMaxMessageSize(buf->size());
    EXPECT_NE(RequestHeaderProto::fromData(buf), nullptr);
}

TEST_F(MessageWrapperTest, DecodedUnchangedWrapperReturnsTheReceivedBuffer) {
    RequestHeaderProto built;
    built.setNsName(S("ns"));
    const StringPtr received = std::make_shared<std::string>(*built.encode());
    auto header = RequestHeaderProto::fromData(received);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(*header->getNsName(), "ns");
    // encode returns the same string object, not just equal bytes, so an unchanged decoded wrapper
    // is never re-encoded.
    EXPECT_EQ(header->encode().get(), received.get());
}

TEST_F(MessageWrapperTest, NewHeaderWritesEveryScalarWithItsDefault) {
    RequestHeaderProto header;
    header.setUser(S("hadoop"));
    header.setNsName(S("empty_ns"));
    const auto* table = rootOf(header.encode());
    // The fallback 99 would be returned if the field were absent. Reading 0 therefore proves that
    // a zero scalar was written.
    EXPECT_TRUE(table->CheckField(12));  // connectorPtr
    EXPECT_EQ(table->GetField<int64_t>(12, 99), 0);
    EXPECT_EQ(table->GetField<uint8_t>(16, 9), 0);   // useSLD
    EXPECT_EQ(table->GetField<uint8_t>(18, 9), 0);   // enableHttps
    // The fallback here is 0, so the -1 must come from the buffer: the schema default for
    // retryCount and both timeouts.
    EXPECT_EQ(table->GetField<int32_t>(20, 0), -1);  // retryCount
    EXPECT_EQ(table->GetField<int64_t>(22, 0), -1);  // timeout
    EXPECT_EQ(table->GetField<int64_t>(24, 0), -1);  // connectionTimeout
    EXPECT_FALSE(table->CheckField(8));              // attrText2
    EXPECT_FALSE(table->CheckField(10));             // credentials
    EXPECT_FALSE(table->CheckField(26));             // userRequestHeaders
    auto decoded = RequestHeaderProto::fromData(header.encode());
    EXPECT_EQ(decoded->getRetryCount(), -1);
    EXPECT_EQ(decoded->getTimeout(), -1);
    EXPECT_EQ(decoded->getConnectionTimeout(), -1);
    // qorEndpoint was never set, so it reads null.
    EXPECT_EQ(decoded->getQorEndpoint(), nullptr);
}

TEST_F(MessageWrapperTest, SettingAPresentScalarWritesIntoTheKeptBuffer) {
    const StringPtr received = tableWithInt(20, 5);  // retryCount 5
    auto header = RequestHeaderProto::fromData(received);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->getRetryCount(), 5);
    // retryCount has a slot in the received buffer, so the new value overwrites those bytes. The
    // received string itself now holds -1 (see the check below), and encode hands back the same
    // object.
    header->setRetryCount(-1);  // the default, written in place
    EXPECT_EQ(header->getRetryCount(), -1);
    EXPECT_EQ(header->encode().get(), received.get());
    EXPECT_EQ(rootOf(received)->GetField<int32_t>(20, 0), -1);
}

TEST_F(MessageWrapperTest, SettingAnAbsentScalar) {
    const StringPtr received = emptyTable();
    auto status = FileletStatusProto::fromData(received);
    ASSERT_NE(status, nullptr);
    // Setting restoreStatus to 0 changes nothing, because the field is absent and 0 is its
    // default, so no rebuild is needed.
    status->setRestoreStatus(0);  // absent and equal to the default: nothing to do
    EXPECT_EQ(status->encode().get(), received.get());
    // An absent field has no slot to write into, so a non-default value makes encode build a new
    // buffer.
    status->setRestoreStatus(7);
    const StringPtr rebuilt = status->encode();
    EXPECT_NE(rebuilt.get(), received.get());
    EXPECT_EQ(FileletStatusProto::fromData(rebuilt)->getRestoreStatus(), 7);
    // The rebuild leaves the received bytes untouched; they still match a fresh empty table.
    EXPECT_EQ(*received, *emptyTable());
}

TEST_F(MessageWrapperTest, NullStringSetterKeepsTheReceivedString) {
    RequestHeaderProto built;
    built.setUser(S("alice"));
    auto header = RequestHeaderProto::fromData(std::make_shared<std::string>(*built.encode()));
    // A null setter keeps the received user. An empty string, in contrast, sets a present but
    // empty nsName.
    header->setUser(nullptr);
    header->setNsName(S(""));
    auto again = RequestHeaderProto::fromData(header->encode());
    ASSERT_NE(again->getUser(), nullptr);
    EXPECT_EQ(*again->getUser(), "alice");
    ASSERT_NE(again->getNsName(), nullptr);  // empty, not absent
    EXPECT_EQ(*again->getNsName(), "");
}

TEST_F(MessageWrapperTest, EmptyListStaysAnEmptyListAndAbsentListReadsNull) {
    StringListProto list;
    // An empty vector is encoded as a present, zero-length vector (CheckField(4) is true) and
    // reads back as non-null and empty.
    list.setStrings(std::make_shared<std::vector<StringPtr>>());
    auto decoded = StringListProto::fromData(list.encode());
    ASSERT_NE(decoded->getStrings(), nullptr);
    EXPECT_TRUE(decoded->getStrings()->empty());
    EXPECT_TRUE(rootOf(list.encode())->CheckField(4));

    StringListProto never;
    // A list that was never set is absent, and reads as null rather than empty.
    EXPECT_EQ(StringListProto::fromData(never.encode())->getStrings(), nullptr);
    EXPECT_EQ(FileletStatusListProto::fromData(emptyTable())->getFiles(), nullptr);
}

TEST_F(MessageWrapperTest, InvalidNestedMessageReadsAsAbsentAndTravelsUnchanged) {
    // 18 bytes with an embedded zero that do not form a valid flatbuffer.
    const std::string junk("\x01\x02\0\x03 not a buffer", 18);
    RequestHeaderProto built;
    built.setCredentialsData(S(junk));
    auto header = RequestHeaderProto::fromData(std::make_shared<std::string>(*built.encode()));
    ASSERT_NE(header, nullptr);
    // The raw nested bytes stay readable even though the typed getter below cannot decode them.
    EXPECT_EQ(*header->getCredentialsData(), junk);
    // A failed nested decode is not remembered. Each getter call tries again and logs again, hence
    // the two lines.
    EXPECT_EQ(header->getCredentials(), nullptr);
    EXPECT_EQ(header->getCredentials(), nullptr);
    ASSERT_EQ(logLines().size(), 2u);  // one line per attempt
    EXPECT_EQ(logLines()[0],
              "generated/dezevCredential: Decoding and verifying DezevCredential buffer failed");
    // Changing another field rebuilds the parent, but the undecodable nested bytes are copied over
    // unchanged.
    header->setUser(S("u"));
    EXPECT_EQ(*RequestHeaderProto::fromData(header->encode())->getCredentialsData(), junk);
}

TEST_F(MessageWrapperTest, NestedChangeReachesTheParentOnlyThroughSetData) {
    DezevCredentialTokenProto token;
    token.setAccessKeyId(S("id-1"));
    DezevCredentialProto credential;
    credential.setUseToken(true);
    credential.setTokenData(token.encode());

    auto nested = credential.getToken();
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(*nested->getAccessKeyId(), "id-1");
    // The wrapper returned by getToken is separate from the parent's bytes. Changing it leaves
    // credential.encode() with id-1 until its encoding is passed back through setTokenData.
    nested->setAccessKeyId(S("id-2"));
    auto before = DezevCredentialProto::fromData(credential.encode());
    EXPECT_EQ(*before->getToken()->getAccessKeyId(), "id-1");

    credential.setTokenData(nested->encode());
    auto after = DezevCredentialProto::fromData(credential.encode());
    // Replacing the token data leaves the other fields, such as useToken, as they were.
    EXPECT_TRUE(after->getUseToken());
    EXPECT_EQ(*after->getToken()->getAccessKeyId(), "id-2");
}

TEST_F(MessageWrapperTest, ListElementsShareTheParentBuffer) {
    auto namespaces = std::make_shared<std::vector<NamespaceInfoProtoPtr>>();
    for (const char* name : {"ns1", "ns2"}) {
        auto info = std::make_shared<NamespaceInfoProto>();
        info->setName(S(name));
        info->setMode(NamespaceMode::BLOCK_MODE);
        namespaces->push_back(info);
    }
    ConfigurationInfoProto built;
    built.setVersion(3);
    built.setNamespaces(namespaces);
    const StringPtr received = std::make_shared<std::string>(*built.encode());

    auto config = ConfigurationInfoProto::fromData(received);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->getVersion(), 3);
    const auto& list = config->getNamespaces();
    ASSERT_EQ(list->size(), 2u);
    auto second = (*list)[1];
    EXPECT_EQ(*second->getName(), "ns2");
    EXPECT_EQ(second->getMode(), NamespaceMode::BLOCK_MODE);
    // attrFlag6 was never set but reads true, which is its schema default (see NonZeroDefaults).
    EXPECT_TRUE(second->getAttrFlag6());

    // An element encodes on its own into a buffer of its type.
    auto alone = NamespaceInfoProto::fromData(std::make_shared<std::string>(*second->encode()));
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(*alone->getName(), "ns2");

    // A present scalar of an element changes the enclosing buffer in place.
    auto first = (*list)[0];
    // mode is present in the parent buffer, so the element writes straight into it. The parent's
    // encode returns the received object, and decoding it again shows STREAM_CACHE_MODE.
    first->setMode(NamespaceMode::STREAM_CACHE_MODE);
    EXPECT_EQ(config->encode().get(), received.get());
    auto reread = ConfigurationInfoProto::fromData(received);
    EXPECT_EQ((*reread->getNamespaces())[0]->getMode(), NamespaceMode::STREAM_CACHE_MODE);
}

TEST_F(MessageWrapperTest, NonZeroDefaults) {
    // An empty table reads every field at its schema default: type File, permission 0775, state
    // Creating, policy WARM.
    auto inode = InodeStatusProto::fromData(emptyTable());
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(inode->getType(), FileletType::File);
    EXPECT_EQ(inode->getPermission(), 0775);
    EXPECT_EQ(inode->getSize(), 0);
    EXPECT_EQ(inode->getState(), FsState::Creating);
    EXPECT_EQ(inode->getStoragePolicy(), StoragePolicy::WARM);
    EXPECT_EQ(inode->getCompressionType(), CompressionType::NONE);
    EXPECT_EQ(inode->getShard(), 0);
    EXPECT_FALSE(inode->getDcLoaded());

    auto checksum = CltFileChecksumRequestProto::fromData(emptyTable());
    EXPECT_EQ(checksum->getAlgorithm(), 1);
    // 134217728 is 2^27, that is 128 MiB.
    EXPECT_EQ(checksum->getBlockSize(), 134217728);
    EXPECT_TRUE(NamespaceInfoProto::fromData(emptyTable())->getAttrFlag6());

    // Another value on the wire wins over the default, and the default can be written back.
    CltFileChecksumRequestProto request;
    // 0 differs from the default of 1 and is written by the new wrapper, so it decodes as 0
    // instead of falling back to 1.
    request.setAlgorithm(0);
    auto zero = CltFileChecksumRequestProto::fromData(request.encode());
    EXPECT_EQ(zero->getAlgorithm(), 0);
    EXPECT_EQ(zero->getBlockSize(), 134217728);
}

TEST_F(MessageWrapperTest, AfterEncodeGettersKeepTheirValues) {
    auto pair = std::make_shared<UserRequestHeaderProto>();
    pair->setKey(S("x-k"));
    pair->setValue(S("v"));
    RequestHeaderProto header;
    header.setUserRequestHeaders(std::make_shared<std::vector<UserRequestHeaderProtoPtr>>(1, pair));
    header.setConnectorPtr(42);
    header.setTimeout(0);
    // The result is discarded. The checks below show that encoding does not clear the values,
    // including timeout 0 and the list elements.
    header.encode();
    EXPECT_EQ(header.getConnectorPtr(), 42);
    EXPECT_EQ(header.getTimeout(), 0);
    EXPECT_EQ(*(*header.getUserRequestHeaders())[0]->getKey(), "x-k");
    auto decoded = RequestHeaderProto::fromData(header.encode());
    EXPECT_EQ(decoded->getConnectorPtr(), 42);
    EXPECT_EQ(decoded->getTimeout(), 0);
    EXPECT_EQ(*(*decoded->getUserRequestHeaders())[0]->getValue(), "v");
}

}  // namespace
}  // namespace kestrun::protocol::type
