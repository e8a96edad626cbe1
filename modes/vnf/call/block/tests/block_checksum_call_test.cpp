// The file checksum call against the fake namespace service and the local Qor store holding
// checksum objects written here: composite CRC against a table CRC-32C of the data, MD5 of the
// blocks' MD5s against a computation over the stored CRC bytes, each object fetched once, and the
// failures.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "client/bulk_crc.h"
#include "common/error_msg.h"
#include "common/generated/clt_file_checksum_reply_proto.h"
#include "common/generated/clt_file_checksum_request_proto.h"
#include "modes/vnf/call/block/block_checksum_call.h"
#include "modes/vnf/call/block/tests/block_call_rig.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::vnf::clBlockChecksumCall;

// Each checksum object covers kSpan bytes of the file, and the expected object counts divide by
// it. The test below calls this a 128 MiB stretch.
constexpr int64_t kSpan = 134217728;
// Every checksum object starts with these 7 bytes; substr(7) strips them to leave the CRC bytes.
const std::string kHeader("\x00\x01\x02\x00\x00\x02\x00", 7);

// CRC-32C by a byte table built here: reflected 0x82F63B78, preset and final XOR all ones.
uint32_t tableCrc32c(const char* data, size_t length) {
    // The static local is built once, on first use.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1u) ? 0x82F63B78u : 0u);
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        // Table-driven update: the low byte of the running value, XORed with the data byte,
        // selects the table entry.
        crc = (crc >> 8) ^ table[(crc ^ static_cast<uint8_t>(data[i])) & 0xFFu];
    }
    return crc ^ 0xFFFFFFFFu;
}

void appendBigEndian(std::string& out, uint32_t v) {
    // Most significant byte first: 0x11223344 is appended as 11 22 33 44.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(v >> shift));
}

std::string pseudoRandom(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    // The +1 makes seed 0 start from state 1, because xorshift started at 0 would stay at 0. Each
    // step keeps the state's low byte, so equal seeds give equal bytes.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

std::string md5(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Writes the raw digest into out and its length into n; the digest bytes are returned, not
    // hex.
    EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

struct ChecksumRig {
    // Adds two things to the plain rig: a client setting that points ns1's Qor endpoint at the
    // local store, and a namespace "nokeys" with empty keys, used by the credential failure case.
    ChecksumRig() : rig(settings()) {}

    static BlockRigSettings settings() {
        BlockRigSettings s;
        s.clientConfig = "client.namespaces.ns1.qor.access.endpoint = {store}\n";
        s.namespaces = {{"nokeys", "qor://bkt/prefix", pt::NamespaceMode::BLOCK_MODE, "", ""}};
        return s;
    }

    // A finished file entry of `size` bytes with id `id`.
    void file(const std::string& name, const std::string& id, int64_t size,
              pt::FsState state = pt::FsState::Finalized,
              pt::FileletType type = pt::FileletType::File) {
        // Registers the entry in the block model with the given id, size, state and type. A failed
        // put ends the calling test function.
        FakeBlockEntry e;
        e.uri = "vnf://ns1/" + name;
        e.fileId = id;
        e.size = size;
        e.state = state;
        e.type = type;
        ASSERT_EQ(rig.model.put(e), 0);
    }

    // Stores the checksum objects of `data` for file `id`; returns the CRC bytes in file order.
    std::string storeChecksums(const std::string& id, const std::string& data) {
        std::string all;
        for (size_t n = 0; n * kSpan < data.size(); ++n) {
            const size_t begin = n * kSpan;
            const size_t end = std::min(data.size(), begin + static_cast<size_t>(kSpan));
            std::string object = kHeader;
            for (size_t at = begin; at < end; at += 512) {
                appendBigEndian(object, tableCrc32c(data.data() + at, std::min<size_t>(512, end - at)));
            }
            all += object.substr(7);
            rig.put(id + ".meta." + std::to_string(n), object);
        }
        return all;
    }

    std::shared_ptr<CountingRequest> request(const std::string& name, int32_t algorithm,
                                             int64_t blockSize = kSpan) {
        auto m = std::make_shared<pt::CltFileChecksumRequestProto>();
        m->setPath(S("vnf://ns1/" + name));
        m->setAlgorithm(algorithm);
        m->setBlockSize(blockSize);
        return rig.request(m);
    }

    std::shared_ptr<clBlockChecksumCall> run(const std::shared_ptr<CountingRequest>& request) {
        // The journal is cleared first so gets() sees only this call's requests. The call is built
        // on the rig's root, not on main.
        rig.store->controls().ClearJournal();
        auto call = std::make_shared<clBlockChecksumCall>(rig.root, request);
        call->execute();
        // The call is expected to finish synchronously: its one outcome is in place when execute
        // returns.
        EXPECT_EQ(request->outcomes.load(), 1) << "one outcome, before execute returns";
        return call;
    }

    pt::CltFileChecksumReplyProtoPtr reply(const std::shared_ptr<clBlockChecksumCall>& call) {
        EXPECT_EQ(BlockRig::code(call), 0) << BlockRig::message(call);
        auto data = BlockRig::data(call);
        // Decodes the data handed on as the reply proto, or returns null when there is none.
        return data ? pt::CltFileChecksumReplyProto::fromData(data) : nullptr;
    }

    // Keys of the GETs the call sent, in order.
    std::vector<std::string> gets() {
        std::vector<std::string> keys;
        for (const auto& e : rig.store->controls().Journal()) {
            if (e.method == "GET") keys.push_back(e.key);
        }
        return keys;
    }

    BlockRig rig;
};

// Sizes straddle the 512-byte chunk and the kSpan object boundaries. kSpan + 1 needs two objects,
// so two GETs; size 0 needs none.
TEST(BlockChecksumTest, CompositeCrcIsTheCrcOfTheData) {
    ChecksumRig t;
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{512}, int64_t{513}, kSpan, kSpan + 1}) {
        SCOPED_TRACE(size);
        const std::string id = "F" + std::to_string(size);
        const std::string data = pseudoRandom(static_cast<size_t>(size), static_cast<uint64_t>(size));
        t.file(id, id, size);
        t.storeChecksums(id, data);
        // Algorithm 1 asks for the composite CRC, which must equal a CRC-32C run over the whole
        // data.
        auto call = t.run(t.request(id, 1, 1000));  // the block size plays no part here
        auto reply = t.reply(call);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->getFileSize(), size);
        EXPECT_EQ(static_cast<uint32_t>(reply->getCompositeCrc()),
                  size == 0 ? 0u : tableCrc32c(data.data(), data.size()));
        EXPECT_EQ(reply->getCrcType(), 1);
        EXPECT_EQ(reply->getBytesPerCrc(), 512);
        // The composite algorithm carries no MD5 field in its reply.
        EXPECT_FALSE(reply->getMd5Crc());
        const size_t objects = static_cast<size_t>((size + kSpan - 1) / kSpan);
        EXPECT_EQ(t.gets().size(), objects);
    }
}

TEST(BlockChecksumTest, Md5OfBlockMd5s) {
    ChecksumRig t;
    // The MD5 algorithm reads only the stored CRC bytes, so they need no data behind them.
    struct Case {
        int64_t fileSize;
        int64_t blockSize;
    };
    // 1025/512 gives blocks of 512, 512 and 1 byte, which take 4 CRC bytes each. 2*kSpan with 192
    // MiB blocks has its first block span object 0 and half of object 1, yet each object must
    // still be fetched once.
    for (const Case& c : std::vector<Case>{{0, kSpan},
                                           {1025, 512},
                                           {kSpan, kSpan},
                                           {2 * kSpan + 700, kSpan},
                                           {2 * kSpan, 192 * 1048576LL}}) {
        SCOPED_TRACE(std::to_string(c.fileSize) + "/" + std::to_string(c.blockSize));
        const std::string id = "M" + std::to_string(c.fileSize) + "b" + std::to_string(c.blockSize);
        t.file(id, id, c.fileSize);
        std::string crcs;
        for (int64_t n = 0; n * kSpan < c.fileSize; ++n) {
            // Each object carries ceil(covered / 512) * 4 random bytes, which stand in as CRCs.
            const int64_t covered = std::min(kSpan, c.fileSize - n * kSpan);
            const std::string part = pseudoRandom(static_cast<size_t>((covered + 511) / 512 * 4),
                                                  static_cast<uint64_t>(n + 7));
            crcs += part;
            t.rig.put(id + ".meta." + std::to_string(n), kHeader + part);
        }
        std::string digests;
        int64_t at = 0;
        // For each block of blockSize bytes, the expected value takes the next ceil(length / 512)
        // * 4 CRC bytes and MD5s them.
        for (int64_t start = 0; start < c.fileSize; start += c.blockSize) {
            const int64_t length = std::min(c.blockSize, c.fileSize - start);
            const int64_t bytes = (length + 511) / 512 * 4;
            digests += md5(crcs.substr(static_cast<size_t>(at), static_cast<size_t>(bytes)));
            at += bytes;
        }
        // The digests are padded with zeros to a power of two of at least 32 bytes. Three digests
        // (48 bytes) become 64, and an empty file gives 32 zero bytes.
        size_t target = 32;
        while (target < digests.size()) target *= 2;
        digests.resize(target, '\0');

        auto call = t.run(t.request(id, 0, c.blockSize));
        auto reply = t.reply(call);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->getMd5Crc());
        EXPECT_EQ(*reply->getMd5Crc(), md5(digests));
        EXPECT_EQ(reply->getFileSize(), c.fileSize);
        EXPECT_EQ(reply->getCompositeCrc(), 0);
        EXPECT_EQ(reply->getCrcType(), 1);
        // An empty file reports 0 bytes per CRC; any other file reports 512.
        EXPECT_EQ(reply->getBytesPerCrc(), c.fileSize == 0 ? 0 : 512);
        auto keys = t.gets();
        const size_t objects = static_cast<size_t>((c.fileSize + kSpan - 1) / kSpan);
        ASSERT_EQ(keys.size(), objects) << "each checksum object fetched once";
        for (size_t n = 0; n < keys.size(); ++n) {
            EXPECT_EQ(keys[n], "prefix/" + id + ".meta." + std::to_string(n));
        }
    }
}

TEST(BlockChecksumTest, FilesPastFourGiBAndBlocksOfTwoGiB) {
    ChecksumRig t;
    // 32 copies of one 128 MiB stretch and one more byte: 4 GiB + 1.
    const std::string stretch = pseudoRandom(static_cast<size_t>(kSpan), 99);
    // 32 * kSpan + 1 bytes is past 4 GiB, so the file size and composition run beyond 32-bit
    // range.
    const int64_t size = 32 * kSpan + 1;
    std::string object = kHeader;
    for (size_t at = 0; at < stretch.size(); at += 512) {
        appendBigEndian(object, tableCrc32c(stretch.data() + at, 512));
    }
    const std::string tail = "z";
    const std::string last = kHeader + [&] {
        std::string crc;
        appendBigEndian(crc, tableCrc32c(tail.data(), 1));
        return crc;
    }();
    t.file("big", "B1", size);
    // All 32 full objects share the same CRC bytes, and the 33rd holds the single CRC of "z".
    for (int n = 0; n < 32; ++n) t.rig.put("B1.meta." + std::to_string(n), object);
    t.rig.put("B1.meta.32", last);

    // The data's CRC run straight through, not composed.
    uint32_t direct = 0;
    // Each call continues from the previous value, so direct is the CRC of all 4 GiB + 1 bytes
    // taken in order.
    for (int n = 0; n < 32; ++n) direct = crc32c(stretch.data(), stretch.size(), direct);
    direct = crc32c(tail.data(), 1, direct);
    auto reply = t.reply(t.run(t.request("big", 1)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getFileSize(), size);
    EXPECT_EQ(static_cast<uint32_t>(reply->getCompositeCrc()), direct);
    EXPECT_EQ(t.gets().size(), 33u);

    // Blocks of 2 GiB: 16 objects each, then a block of one byte.
    const int64_t block = 16 * kSpan;
    std::string blockCrcs;
    for (int n = 0; n < 16; ++n) blockCrcs += object.substr(7);
    // The blocks are objects 0–15, objects 16–31 and the last byte. Three 16-byte digests make 48
    // bytes, padded to 64.
    std::string digests = md5(blockCrcs) + md5(blockCrcs) + md5(last.substr(7));
    digests.resize(64, '\0');
    reply = t.reply(t.run(t.request("big", 0, block)));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->getMd5Crc());
    EXPECT_EQ(*reply->getMd5Crc(), md5(digests));
    // The MD5 run must again fetch each of the 33 objects exactly once.
    EXPECT_EQ(t.gets().size(), 33u) << "each checksum object fetched once";
}

TEST(BlockChecksumTest, Failures) {
    ChecksumRig t;
    t.file("dir", "D1", 0, pt::FsState::Finalized, pt::FileletType::Directory);
    t.file("open", "O1", 10, pt::FsState::Creating);
    t.file("plain", "P1", 1000);
    t.storeChecksums("P1", pseudoRandom(1000, 3));
    t.file("badheader", "H1", 1000);
    // The header here is not kHeader. The 8 bytes after it are the right CRC length for 1000
    // bytes, so only the header is at fault.
    t.rig.put("H1.meta.0", std::string("\x00\x01\x01\x00\x00\x02\x00", 7) + std::string(8, 'x'));
    t.file("short", "S1", 1000);
    // 1000 bytes need two CRCs (8 bytes), but this object holds only 4.
    t.rig.put("S1.meta.0", kHeader + std::string(4, 'x'));
    t.file("nosums", "N1", 1000);
    t.file("faulty", "Q1", 1000);
    t.storeChecksums("Q1", pseudoRandom(1000, 4));

    struct Case {
        const char* name;
        std::string path;
        int32_t algorithm;
        int64_t blockSize;
        int32_t code;
        std::string message;
    };
    // A code of 0 marks the case checked only loosely below. "nosums" has an entry but no object,
    // so the store's 404 must come through.
    const std::vector<Case> cases = {
        {"not a file", "dir", 1, kSpan, ErrorCode::kFileNotFound, "Path is not a file: vnf://ns1/dir"},
        {"under construction", "open", 1, kSpan, ErrorCode::kFileNotFinalized,
         "Fail to get checksum\xEF\xBC\x8C since file vnf://ns1/open is under construction."},
        {"missing path", "absent", 2, kSpan, 0, ""},
        {"algorithm 2", "plain", 2, kSpan, 23000, "Invalid checksum algorithm"},
        {"block size 0", "plain", 0, 0, 23000, "Block size is not a positive value"},
        {"block size 1000", "plain", 0, 1000, 23000, "Block size is not multiple of 512 bytes"},
        {"bad header", "badheader", 1, kSpan, 23001, "Failed to compute checksum"},
        {"bad header, md5", "badheader", 0, 512, 23001, "Failed to compute checksum"},
        {"truncated object", "short", 1, kSpan, 23001, "Failed to compute checksum"},
        {"truncated object, md5", "short", 0, 512, 23001, "Failed to compute checksum"},
        {"missing object", "nosums", 1, kSpan, 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = t.run(t.request(c.path, c.algorithm, c.blockSize));
        // The missing path uses the invalid algorithm 2. A non-zero code other than 23000 shows
        // the status lookup failed before the algorithm was checked.
        if (c.code == 0) {
            EXPECT_NE(BlockRig::code(call), 0);
            EXPECT_NE(BlockRig::code(call), 23000) << "the status lookup's error comes first";
        } else {
            EXPECT_EQ(BlockRig::code(call), c.code) << BlockRig::message(call);
            if (!c.message.empty()) {
                EXPECT_EQ(BlockRig::message(call), c.message);
            }
        }
        // No failing case may hand on any data.
        EXPECT_FALSE(BlockRig::data(call));
    }

    // A namespace without keys and a caller without a credential: refused, nothing sent.
    t.rig.store->controls().ClearJournal();
    auto header = t.rig.header("nokeys");
    // Removes the credential so that neither the caller nor the namespace supplies keys.
    header->setCredentialsData(nullptr);
    auto bare = std::make_shared<pt::CltFileChecksumRequestProto>();
    bare->setPath(S("vnf://nokeys/f"));
    bare->setRequestHeaderData(header->encode());
    FakeBlockEntry entry;
    entry.uri = "vnf://nokeys/f";
    entry.fileId = "K1";
    entry.size = 1000;
    entry.state = pt::FsState::Finalized;
    ASSERT_EQ(t.rig.model.put(entry), 0);
    // The entry and an object of the right length exist, so the only thing the call can refuse
    // over is credentials.
    t.rig.put("K1.meta.0", kHeader + std::string(8, 'x'));
    t.rig.store->controls().ClearJournal();
    // raw is used instead of request because request would build a fresh header that still has
    // credentials.
    auto request = BlockRig::raw(*bare->encode(), header);
    auto refused = std::make_shared<clBlockChecksumCall>(t.rig.root, request);
    refused->execute();
    EXPECT_EQ(request->outcomes.load(), 1);
    EXPECT_EQ(BlockRig::code(refused), ErrorCode::kNoCredentials) << BlockRig::message(refused);
    // No GET reached the store, so the refusal came before any fetch.
    EXPECT_TRUE(t.gets().empty());

    // A store fault on the object's GET reaches the caller; nothing is computed around it.
    FaultRule fault;
    fault.method = "GET";
    fault.key_prefix = "prefix/Q1.meta.0";
    fault.status = 403;
    fault.error_code = "AccessDenied";
    // times allows the rule to match up to ten requests.
    fault.times = 10;
    t.rig.store->controls().Inject(fault);
    auto call = t.run(t.request("faulty", 1));
    EXPECT_EQ(BlockRig::code(call), 403) << BlockRig::message(call);
    EXPECT_FALSE(BlockRig::data(call));
    t.rig.store->controls().ClearFaults();
    call = t.run(t.request("faulty", 1));
    // With the faults cleared the same request succeeds, so the 403 came only from the injected
    // fault.
    EXPECT_EQ(BlockRig::code(call), 0) << BlockRig::message(call);
}

}  // namespace
}  // namespace kestrun::testing
