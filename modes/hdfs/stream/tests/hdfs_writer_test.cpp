// The HDFS streaming writer and its adapter against the local WebHDFS server and the in-process
// namespace service.

#include <gtest/gtest.h>

#include "client/blocklet_stream_calls.h"
#include "client/client_metrics_service.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "modes/hdfs/stream/halvex_writer_hdfs_impl.h"
#include "modes/hdfs/stream/hdfs_writer.h"
#include "modes/qor/cache_write_context.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::hdfs::HalvexWriterHdfsImpl;
using kestrun::modes::qor::kNssCacheFinalize;

struct WriterRig {
    explicit WriterRig(bool metaCache) : h(settings(metaCache)) {}

    static RigSettings settings(bool metaCache) {
        RigSettings s;
        s.withService = metaCache;
        s.metaCache = metaCache;
        return s;
    }

    std::shared_ptr<CacheWriteContext> context(const std::string& name, bool append = false,
                                               int64_t size = 0) {
        auto c = std::make_shared<CacheWriteContext>(S("vnf://ns1/" + name), h.rig.header());
        c->inode = std::make_shared<InodeInfo>();
        c->inode->fileName = S("vnf://ns1/" + name);
        c->inode->size = size;
        c->append = append;
        return c;
    }

    std::shared_ptr<BlockletWriterWriteCall> writeCall(const std::string& data) {
        auto call = std::make_shared<BlockletWriterWriteCall>(h.rig.main, S("ns1"), nullptr);
        auto request = std::make_shared<SimpleRequest>();
        kept.push_back(std::make_unique<std::string>(data));
        request->_buffer = kept.back()->data();
        request->_bufferLength = kept.back()->size();
        call->setClientRequest(request);
        return call;
    }
    std::shared_ptr<BlockletWriterFinalizeCall> closeCall() {
        auto call = std::make_shared<BlockletWriterFinalizeCall>(h.rig.main, S("ns1"), nullptr);
        call->setClientRequest(std::make_shared<SimpleRequest>());
        return call;
    }
    static int32_t code(const std::shared_ptr<ClientCallBase>& call) {
        return call->getClientRequest()->_errorCode;
    }

    HdfsRig h;
    std::vector<std::unique_ptr<std::string>> kept;
};

// 100 + 200 bytes and a direct upload of 50 register one file of 350 bytes (3017); then an
// append adds to the same file.
TEST(HdfsModeWriterTest, CreateWriteCloseRegistersEveryByte) {
    WriterRig w(true);
    auto& nss = *w.h.rig.nss;
    nss.always(kNssCacheFinalize, FakeOutcome::reply(""));
    HalvexWriterHdfsImpl adapter(w.h.root);
    auto handle = std::make_shared<HandleCtx>();
    ASSERT_EQ(adapter.init(w.context("out"), handle), 0);
    const std::string a(100, 'a'), b(200, 'b'), c(50, 'c');
    for (const auto& part : {a, b}) {
        auto call = w.writeCall(part);
        adapter.write(call);
        EXPECT_EQ(WriterRig::code(call), 0);
    }
    auto direct = w.writeCall(c);
    adapter.directUpload(direct);
    EXPECT_EQ(WriterRig::code(direct), 0);
    auto close = w.closeCall();
    adapter.close(close);
    ASSERT_EQ(WriterRig::code(close), 0);
    EXPECT_EQ(w.h.cluster.readFile("out"), a + b + c);
    auto registered = nss.received(kNssCacheFinalize);
    ASSERT_EQ(registered.size(), 1u);
    auto m = pt::NssFileletCreateRequestProto::fromData(S(registered[0].body));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->getPath(), "vnf://ns1/out");
    auto info = InodeInfo::convertFrom(pt::FileletStatusProto::fromData(m->getStatusData()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 350);
    adapter.cleanUp();
    adapter.cleanUp();

    HalvexWriterHdfsImpl appender(w.h.root);
    ASSERT_EQ(appender.init(w.context("out", true, 350), handle), 0);
    auto more = w.writeCall("tail");
    appender.write(more);
    EXPECT_EQ(WriterRig::code(more), 0);
    auto closeAgain = w.closeCall();
    appender.close(closeAgain);
    ASSERT_EQ(WriterRig::code(closeAgain), 0);
    EXPECT_EQ(w.h.cluster.readFile("out"), a + b + c + "tail");
    registered = nss.received(kNssCacheFinalize);
    ASSERT_EQ(registered.size(), 2u);
    auto second = pt::NssFileletCreateRequestProto::fromData(S(registered[1].body));
    auto appended =
        InodeInfo::convertFrom(pt::FileletStatusProto::fromData(second->getStatusData()));
    EXPECT_EQ(appended->size, 354);
    EXPECT_GE(w.h.clusterOps("APPEND"), 1u);
    appender.cleanUp();
}

// A close whose data never reached the cluster fails and registers nothing.
TEST(HdfsModeWriterTest, FailedCloseRegistersNothing) {
    WriterRig w(true);
    auto& nss = *w.h.rig.nss;
    nss.always(kNssCacheFinalize, FakeOutcome::reply(""));
    HalvexWriterHdfsImpl adapter(w.h.root);
    ASSERT_EQ(adapter.init(w.context("lost"), std::make_shared<HandleCtx>()), 0);
    // The data node fails before the bytes arrive: the upload may start inside write().
    w.h.cluster.control("fail_datanode=20");
    auto write = w.writeCall("some bytes");
    adapter.write(write);
    auto close = w.closeCall();
    adapter.close(close);
    EXPECT_NE(WriterRig::code(close), 0);
    EXPECT_EQ(nss.count(kNssCacheFinalize), 0u);
    adapter.cleanUp();
}

// A refused registration is the close's failure; with the metadata cache off nothing is sent.
TEST(HdfsModeWriterTest, RegistrationFailureAndMetadataCacheOff) {
    {
        WriterRig w(true);
        auto& nss = *w.h.rig.nss;
        nss.script(kNssCacheFinalize, {FakeOutcome::failure(23007, "no")});
        HalvexWriterHdfsImpl adapter(w.h.root);
        ASSERT_EQ(adapter.init(w.context("refused"), std::make_shared<HandleCtx>()), 0);
        adapter.write(w.writeCall("x"));
        auto close = w.closeCall();
        adapter.close(close);
        EXPECT_EQ(WriterRig::code(close), 23007);
        adapter.cleanUp();
    }
    {
        WriterRig w(false);
        HalvexWriterHdfsImpl adapter(w.h.root);
        ASSERT_EQ(adapter.init(w.context("plain"), std::make_shared<HandleCtx>()), 0);
        adapter.write(w.writeCall("bytes"));
        auto close = w.closeCall();
        adapter.close(close);
        EXPECT_EQ(WriterRig::code(close), 0);
        EXPECT_EQ(w.h.cluster.readFile("plain"), "bytes");
        adapter.cleanUp();
    }
}

// A data-node fault set before a write large enough to stream out inside write(): the failure
// is reported (by the write or at the latest by the close), the close fails, nothing is
// registered and the cluster does not hold the whole file. (The name node's CREATE is made at
// init; the fault hits the upload.)
TEST(HdfsModeWriterTest, InjectedWriteFailure) {
    WriterRig w(true);
    auto& nss = *w.h.rig.nss;
    nss.always(kNssCacheFinalize, FakeOutcome::reply(""));
    HalvexWriterHdfsImpl adapter(w.h.root);
    ASSERT_EQ(adapter.init(w.context("faulty"), std::make_shared<HandleCtx>()), 0);
    w.h.cluster.control("fail_datanode=20");
    const std::string data(4 << 20, 'w');
    auto write = w.writeCall(data);
    adapter.write(write);
    auto close = w.closeCall();
    adapter.close(close);
    EXPECT_NE(WriterRig::code(close), 0) << "write " << WriterRig::code(write);
    EXPECT_EQ(nss.count(kNssCacheFinalize), 0u);
    EXPECT_FALSE(w.h.cluster.readFile("faulty") == data) << "the file is whole after a failure";
    adapter.cleanUp();
}

// Without append the written bytes replace a file that exists (a mount handle writes a file it
// already committed once anew); with append they follow it.
TEST(HdfsModeWriterTest, CreateReplacesAnExistingFile) {
    WriterRig w(false);
    w.h.cluster.writeFile("again", "an older and longer content");
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append);
        HalvexWriterHdfsImpl adapter(w.h.root);
        auto handle = std::make_shared<HandleCtx>();
        ASSERT_EQ(adapter.init(w.context("again", append, append ? 5 : 0), handle), 0)
            << (handle->message ? *handle->message : "");
        auto write = w.writeCall("fresh");
        adapter.write(write);
        EXPECT_EQ(WriterRig::code(write), 0);
        auto close = w.closeCall();
        adapter.close(close);
        ASSERT_EQ(WriterRig::code(close), 0);
        adapter.cleanUp();
    }
    EXPECT_EQ(w.h.cluster.readFile("again"), "freshfresh");
}

// A path of a namespace whose URI is not an hdfs one is refused at init, and later calls are
// refused rather than left waiting.
TEST(HdfsModeWriterTest, InitRefusesANonHdfsBackend) {
    RigSettings s;
    s.namespaces = {{"ns1", true, "", "qor://bkt/prefix"}};
    CallRig rig(s);
    auto root = std::make_shared<LibHdfsMain>();
    root->bind(rig.main);
    HalvexWriterHdfsImpl adapter(root);
    auto context = std::make_shared<CacheWriteContext>(S("vnf://ns1/x"), rig.header());
    context->inode = std::make_shared<InodeInfo>();
    auto handle = std::make_shared<HandleCtx>();
    EXPECT_EQ(adapter.init(context, handle), -1);
    ASSERT_TRUE(handle->message);
    EXPECT_NE(handle->message->find("No hdfs backend"), std::string::npos);
    auto call = std::make_shared<BlockletWriterWriteCall>(rig.main, S("ns1"), nullptr);
    call->setClientRequest(std::make_shared<SimpleRequest>());
    adapter.write(call);
    EXPECT_NE(call->getClientRequest()->_errorCode, 0);
    adapter.cleanUp();
}

}  // namespace
}  // namespace kestrun::testing
