// The decrypting block-mode reader: files whose blocklets the test encrypted with the crypto
// streams (AES-256-CTR and SM4-CTR, stored raw or as zstd frames), the data key unwrapped through
// the key-management fake; the sequential stream across seeks, random reads, failed inner reads,
// and the policies and set-ups it refuses.

#include <cstring>

#include "modes/vnf/block_crypto_reader.h"
#include "modes/vnf/read/tests/block_kms_fixture.h"
#include "modes/vnf/read/tests/block_read_fixture.h"

namespace kestrun::testing {
namespace {

// Counts what the decorator asks of its inner reader.
class CountingBlockReader : public BlockAbstractReader {
  public:
    // Wraps the reader the crypto reader decorates and counts its init and close calls, so tests
    // can check that a refused init never reaches the inner reader and that one close of the
    // decorator closes it once.
    explicit CountingBlockReader(std::shared_ptr<BlockAbstractReader> inner)
        : inner(std::move(inner)) {}
    int init(std::shared_ptr<LibclientReadContext> c, std::shared_ptr<HandleCtx> h) override {
        // Counted before delegating, so an inner init that fails still counts.
        ++inits;
        return inner->init(std::move(c), std::move(h));
    }
    // Reads pass straight through uncounted; the byte checks happen on the decrypted output of the
    // outer reader.
    void randomRead(std::shared_ptr<BlockletReaderReadCall> call) override {
        inner->randomRead(std::move(call));
    }
    void read(std::shared_ptr<BlockletReaderReadCall> call) override {
        inner->read(std::move(call));
    }
    void close() override {
        ++closes;
        inner->close();
    }
    std::shared_ptr<BlockAbstractReader> inner;
    int inits = 0;
    int closes = 0;
};

// The fake key service starts once per suite, before any fixture is built. So the runtime each
// test builds from the kms config already gets its key provider from the fake.
class BlockCryptoReaderTest : public BlockReadTest {
  protected:
    BlockCryptoReaderTest() : BlockReadTest(blockKmsConfig()) {}
    static void SetUpTestSuite() { gBlockKms = std::make_unique<BlockKms>(); }
    static void TearDownTestSuite() { gBlockKms.reset(); }

    // rc starts at -2, which differs from the 0 and -1 the tests expect from init.
    struct Opened {
        std::shared_ptr<CountingBlockReader> inner;
        std::shared_ptr<BlockCryptoReader> reader;
        std::shared_ptr<HandleCtx> handle = std::make_shared<HandleCtx>();
        int rc = -2;
    };
    // Builds the chain crypto reader → counting reader → common reader over the rig root. Only the
    // outer reader is initialised here; initialising the inner one is left to the crypto reader.
    Opened open(const std::shared_ptr<InodeInfo>& info) {
        Opened o;
        o.inner =
            std::make_shared<CountingBlockReader>(std::make_shared<BlockCommonReader>(rig.root));
        o.reader = std::make_shared<BlockCryptoReader>(rig.root, o.inner);
        o.rc = o.reader->init(context(info), o.handle);
        return o;
    }
};

// Two suites × four sizes × two compressions gives 16 cases, plus one without a suite for 17. The
// sizes straddle the blocklet boundary: 1 byte, one byte short of a blocklet, one byte over, and
// two blocklets plus 777.
TEST_F(BlockCryptoReaderTest, WholeFilesDecrypt) {
    struct Case {
        int suite;  // -1: the policy names none
        int64_t size;
        int32_t compression;
    };
    std::vector<Case> cases;
    for (int suite : {0, 1}) {
        for (int64_t size :
             {int64_t{1}, kBlockletSize - 1, kBlockletSize + 1, 2 * kBlockletSize + 777}) {
            for (int32_t compression : {kBlockCompressionNone, kBlockCompressionZstd}) {
                cases.push_back({suite, size, compression});
            }
        }
    }
    // Suite -1 leaves the cipher suite unset in the policy, but the data is encrypted with suite
    // 0. Decrypting it correctly shows that an unset suite is read as suite 0.
    cases.push_back({-1, 3 * 1048576 + 5, kBlockCompressionNone});
    // Each case gets its own file name (301, 302, …) and its own byte seed, so a reader that mixed
    // up files would fail the comparison.
    int id = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE("suite " + std::to_string(c.suite) + ", size " + std::to_string(c.size) +
                     ", " + blockCompressionName(c.compression));
        const std::string name = std::to_string(++id);
        const std::string plain = blockSourceBytes(c.size, static_cast<uint32_t>(id));
        storeBlocklets("data/", name, blockEncrypt(plain, c.suite < 0 ? 0 : c.suite),
                       c.compression);
        auto info = inode(name, c.size, c.compression);
        info->cryptoPolicy = blockPolicy(c.suite);
        auto o = open(info);
        ASSERT_EQ(o.rc, 0) << (o.handle->message ? *o.handle->message : "");
        // The whole file is read once in order with the default buffer and once at random offsets,
        // both checked against the plaintext.
        readSequentially(*o.reader, plain, kDefaultReadBufferSize);
        readRandomly(*o.reader, plain);
        o.reader->close();
        EXPECT_EQ(o.inner->closes, 1);
    }
}

// Suite 1 encrypts with the first 16 bytes of the data key. Each step's nextPosition traces the
// sequential cursor: 2→3→4 MiB. The random read leaves it at 4 MiB, a read at 0 resets it to 1
// MiB, and the failed read (code 23000) leaves it at 1 MiB. The same offset then succeeds and
// moves it to 2 MiB.
TEST_F(BlockCryptoReaderTest, SequentialStreamAcrossSeeksAndFailures) {
    const int64_t size = 5 * 1048576;
    const std::string plain = blockSourceBytes(size, 9);
    storeBlocklets("data/", "400", blockEncrypt(plain, 1), kBlockCompressionNone);
    auto info = inode("400", size);
    info->cryptoPolicy = blockPolicy(1);
    auto o = open(info);
    ASSERT_EQ(o.rc, 0);
    const int64_t mib = 1048576;
    struct Step {
        const char* name;
        bool random;
        int64_t offset;
        int64_t length;
        int32_t code;
        int64_t nextPosition;  // after the step
    };
    const std::vector<Step> steps = {
        {"first read at a non-zero offset", false, 2 * mib, mib, 0, 3 * mib},
        {"continuation", false, 3 * mib, mib, 0, 4 * mib},
        {"random read in between, unaligned", true, 17, 3 * mib + 5, 0, 4 * mib},
        {"continuation after the random read", false, 4 * mib, mib, 0, 5 * mib},
        {"backwards", false, 0, mib, 0, mib},
        {"failed inner read", false, mib, 4096, 23000, mib},
        {"same offset after the failure", false, mib, mib, 0, 2 * mib},
    };
    std::string out;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto r = call(*o.reader, s.random, s.offset, s.length, out);
        // Exactly one outcome per call, whether it succeeds or fails.
        EXPECT_EQ(r.outcomes, 1);
        EXPECT_EQ(r.code, s.code) << r.message;
        if (s.code == 0) {
            EXPECT_TRUE(std::memcmp(out.data(), plain.data() + s.offset, s.length) == 0);
        } else {
            // Nothing was read or decrypted.
            EXPECT_EQ(out, std::string(static_cast<size_t>(s.length), '\0'));
        }
        EXPECT_EQ(o.reader->nextPosition(), s.nextPosition);
    }

    // A random read whose own buffer cannot be had fails its call; nothing is read.
    auto request = BlockRig::raw("", rig.header());
    // A length of 2^60 bytes cannot get a buffer, so the read must fail before any download.
    auto huge = std::make_shared<BlockletReaderReadCall>(rig.main, request);
    char untouched[8] = {};
    huge->offset = 0;
    huge->length = int64_t{1} << 60;
    huge->destination = untouched;
    // The journal is cleared so the GET count below covers only this read.
    rig.store->controls().ClearJournal();
    o.reader->randomRead(huge);
    EXPECT_FALSE(huge->_waiter.wait_for(10));
    // The failure is reported once on the request.
    EXPECT_EQ(request->outcomes, 1);
    EXPECT_EQ(*request->_errorMsg, "Failed to allocate memory buffer");
    EXPECT_EQ(gets("data/400-"), 0u);
}

// Each policy is refused inside the crypto reader's own init. It returns -1, sets code -1 and a
// message on the handle, and never initialises the inner reader. "nosuchkey" is a master key the
// fake does not hold.
TEST_F(BlockCryptoReaderTest, InitRefusesPoliciesItCannotUse) {
    struct Case {
        const char* name;
        std::shared_ptr<pt::CryptoPolicyProto> policy;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no policy", nullptr, "File has no crypto policy"},
        {"cipher suite 2", blockPolicy(2), "Invalid cipher suite"},
        {"no IV", blockPolicy(0, "mk", false), "Crypto policy has no IV"},
        {"unknown master key", blockPolicy(0, "nosuchkey"), "Failed to get encrypted key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = inode("1", 10);
        info->cryptoPolicy = c.policy;
        auto o = open(info);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.handle->code, -1);
        EXPECT_EQ(*o.handle->message, c.message);
        EXPECT_EQ(o.inner->inits, 0);
    }
}

// No kms config and no fake service, so the runtime has no crypto key service.
class BlockCryptoReaderNoKeysTest : public BlockReadTest {};

// Even a well-formed suite-0 policy is refused when no key service exists.
TEST_F(BlockCryptoReaderNoKeysTest, InitRefusesWithoutKeyService) {
    auto info = inode("1", 10);
    info->cryptoPolicy = blockPolicy(0);
    auto inner =
        std::make_shared<CountingBlockReader>(std::make_shared<BlockCommonReader>(rig.root));
    BlockCryptoReader reader(rig.root, inner);
    auto handle = std::make_shared<HandleCtx>();
    EXPECT_EQ(reader.init(context(info), handle), -1);
    EXPECT_EQ(*handle->message, "No crypto key service");
    EXPECT_EQ(inner->inits, 0);
}

}  // namespace
}  // namespace kestrun::testing
