// The refusing base of CacheConnector: what each operation answers, that it answers the same the
// second time, and that it changes nothing (neither the caller's buffers and records nor the node
// list); and the node list the base keeps for updateNodes and getNodes.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/handle_ctx.h"
#include "client/blocklet_cache_io.h"
#include "client/cache_connector.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/tests/capture_sink.h"

namespace kestrun::testing {
namespace cache_connector_interface_test {

namespace pt = kestrun::protocol::type;

// Implements only what the base leaves open.
class BareConnector : public CacheConnector {
  public:
    int init(std::shared_ptr<CacheConnectorOptions>) override { return 0; }
};

StringPtr text(const char* s) { return std::make_shared<std::string>(s); }

// What one call answered: its code, and its text (the result's message, or the warning it
// logged); `product` is set when a factory gave something.
struct Answer {
    int32_t code = 0;
    std::string text;
    bool product = false;
};

TEST(CacheConnectorInterfaceTest, TheRefusingBaseAnswersEveryOperationAtOnceWithoutSideEffects) {
    auto connector = std::make_shared<BareConnector>();
    ASSERT_EQ(connector->init(std::make_shared<CacheConnectorOptions>()), 0);
    connector->start();
    connector->stop();

    auto inode = std::make_shared<InodeInfo>();
    inode->fileName = text("/d/f");
    inode->fileId = text("original-id");
    inode->size = 3 * 8388608;
    auto header = std::make_shared<pt::RequestHeaderProto>();
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    auto atomic = std::make_shared<pt::CltAtomicCacheRequestProto>();
    auto readContext =
        std::make_shared<ReadCacheContext>(inode, 0, header, false, 1048576, nullptr);
    auto writeContext = std::make_shared<WriteCacheContext>();
    writeContext->inode = inode;
    std::string buffer(64, '\x5a');

    ScopedCaptureLogger log;
    auto ofResult = [](const std::shared_ptr<HandleCtx>& r) {
        return r ? Answer{r->code, r->message ? *r->message : ""} : Answer{0, "<null>"};
    };
    auto logged = [&log](int32_t code) {
        auto lines = log.lines();
        log.sink().clear();
        return Answer{code, lines.empty() ? "" : lines.back()};
    };
    auto made = [](bool product) { return Answer{0, "", product}; };

    struct Case {
        const char* op;
        std::function<Answer()> call;
        Answer expected;
    };
    const std::vector<Case> cases = {
        {"getFileId",
         [&] { return ofResult(connector->getFileId(inode, header)); },
         {-1, "getFileId is not supported by this cache connector"}},
        {"metaSync",
         [&] { return ofResult(connector->metaSync(text("/d"), true, header)); },
         {-1, "metaSync is not support for local cache"}},
        {"atomicCache",
         [&] { return ofResult(connector->atomicCache(atomic)); },
         {-1, "atomicCache is not support for local cache"}},
        {"sliceletRead",
         [&] { return logged(connector->sliceletRead(inode, 0, 64, buffer.data())); },
         {-1, "slice read is not support for local cache"}},
        {"sliceletCache",
         [&] { return logged(connector->sliceletCache(files, header)); },
         {-1, "slice cache is not support for local cache"}},
        {"cache",
         [&] { return logged(connector->cache(files, header, true, 2)); },
         {-1, "cache is not supported by this cache connector"}},
        {"createBlockletCacheReader",
         [&] { return made(connector->createBlockletCacheReader(readContext) != nullptr); },
         {}},
        {"createBlockletLocationFetcher",
         [&] { return made(connector->createBlockletLocationFetcher(readContext) != nullptr); },
         {}},
        {"createOnReadCacheWriter",
         [&] { return made(connector->createOnReadCacheWriter(writeContext) != nullptr); },
         {}},
        {"createOnWriteCacheWriter",
         [&] { return made(connector->createOnWriteCacheWriter(writeContext) != nullptr); },
         {}},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.op) + " round " + std::to_string(round));
            log.sink().clear();
            const Answer got = c.call();
            EXPECT_EQ(got.code, c.expected.code);
            // The warning is the line's end; the result's message is the whole text.
            if (c.expected.text.empty()) {
                EXPECT_EQ(got.text, "");
            } else {
                const auto at = got.text.rfind(c.expected.text);
                EXPECT_TRUE(at != std::string::npos &&
                            at + c.expected.text.size() == got.text.size())
                    << got.text;
            }
            EXPECT_FALSE(got.product);
        }
    }
    // Nothing the calls were given changed, and the node list was not touched.
    EXPECT_EQ(buffer, std::string(64, '\x5a'));
    EXPECT_EQ(*inode->fileId, "original-id");
    EXPECT_EQ(inode->size, 3 * 8388608);
    EXPECT_TRUE(files->empty());
    EXPECT_EQ(connector->getNodes(), nullptr);
}

TEST(CacheConnectorInterfaceTest, GetNodesHandsOutTheListLastGiven) {
    BareConnector connector;
    EXPECT_EQ(connector.getNodes(), nullptr);
    EXPECT_EQ(connector.getNodes(), nullptr);

    auto first = std::make_shared<StringPtrList>(StringPtrList{text("10.0.0.1:8001")});
    connector.updateNodes(first);
    EXPECT_EQ(connector.getNodes(), first);  // the same list object, not a copy
    EXPECT_EQ(connector.getNodes(), first);

    auto second = std::make_shared<StringPtrList>();
    connector.updateNodes(second);
    EXPECT_EQ(connector.getNodes(), second);
    EXPECT_TRUE(connector.getNodes()->empty());
}

// The timer thread replaces the list while readers ask for it: every answer is one of the lists
// handed over, whole, and no reader waits on the writer for long.
TEST(CacheConnectorInterfaceTest, GetNodesAnswersWhileTheListIsReplaced) {
    BareConnector connector;
    std::vector<StringPtrListPtr> lists;
    for (int i = 0; i < 4; ++i) {
        lists.push_back(std::make_shared<StringPtrList>(
            StringPtrList(static_cast<size_t>(i + 1), text("127.0.0.1:9"))));
    }
    std::atomic<bool> stop{false};
    std::thread timer([&] {
        for (int i = 0; i < 20000; ++i) connector.updateNodes(lists[i % lists.size()]);
        stop = true;
    });
    while (!stop) {
        auto got = connector.getNodes();
        if (!got) continue;
        const bool known = got == lists[0] || got == lists[1] || got == lists[2] || got == lists[3];
        ASSERT_TRUE(known);
        ASSERT_GE(got->size(), 1u);
    }
    timer.join();
    EXPECT_EQ(connector.getNodes(), lists[19999 % lists.size()]);
}

// The local storage address a connector dials, from what the namespace connector filled in.
TEST(CacheConnectorInterfaceTest, LocalStorageAddressTakesTheFirstOfSeveralHosts) {
    struct Case {
        const char* name;
        StringPtr filled;
        const char* address;  // null: no local storage service
        bool warned;
    };
    const std::vector<Case> cases = {
        {"null", nullptr, nullptr, false},
        {"empty", text(""), nullptr, false},
        {"one host", text("127.0.0.1:7001"), "127.0.0.1:7001", false},
        {"several hosts", text("10.1.0.1:7001,10.1.0.2:7001"), "10.1.0.1:7001", true},
        {"leading comma", text(",10.1.0.2:7001"), nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCaptureLogger log;
        CacheConnectorOptions options;
        options.stsRpcAddress = c.filled;
        const StringPtr got = options.localStorageAddress();
        if (c.address) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.address);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        EXPECT_EQ(hasLine(log.lines(), "names several hosts"), c.warned);
        // The options keep what was filled in.
        if (c.filled) {
            EXPECT_EQ(options.stsRpcAddress, c.filled);
        }
    }
}

}  // namespace cache_connector_interface_test
}  // namespace kestrun::testing
