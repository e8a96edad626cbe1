// The S3 cache-mode writer against a scripted S3 peer: failures of a part, of the completion and
// of the lookup before registration, IO quota exhausted for a part, and a writer dropped without
// close, each reported and leaving exactly one abort of the upload it started; and the storage
// classes that cross the wire.

#include <functional>

#include "common/generated/clt_qor_write_close_response_proto.h"
#include "modes/qor/cache_qor_upload_task_group.h"
#include "modes/qor/cache_writer_core.h"
#include "modes/s3/halvex_writer_s3_impl.h"
#include "modes/s3/s3_cache_common_writer.h"
#include "modes/s3/tests/s3_stream_rig.h"

namespace kestrun::s3_stream_test {
namespace {

using kestrun::modes::s3::HalvexWriterS3Impl;
using kestrun::modes::s3::S3CacheCommonWriter;
using kestrun::testing::patternBytes;

// One scripted fault. `script` lists the replies the peer gives in order after the location
// answer, `bytes` is how much is written, and `aborts`/`partUploads` are the expected counts of
// DELETEs with `uploadId=` and PUTs with `partNumber=`.
struct FaultCase {
    std::string name;
    std::vector<s3test::Reply> script;
    StreamRigOptions options;
    size_t bytes;
    // Closes the writer (else it is cleaned up without close).
    bool close;
    // The close's code: 0 for "any failure", else this one.
    int32_t code;
    size_t aborts;
    size_t partUploads;
    // The process's IO quota is taken by others once the writer is open.
    bool exhaustQuota = false;
};

TEST(S3WriterFaultTest, EachFaultIsReportedAndAbortsTheUploadOnce) {
    // `kPart` (8 MiB) fills one part. The dropped case writes 1024 bytes more, so a second part is
    // pending when the writer is cleaned up without close.
    const std::vector<FaultCase> cases = {
        {"failing part", {initiated(), failure(403, "AccessDenied")}, {}, kPart, true, 0, 1, 1},
        {"failing completion",
         {initiated(), etagged(), failure(400, "InvalidPart")},
         {},
         kPart,
         true,
         0,
         1,
         1},
        {"quota exhausted", {initiated()}, {}, kPart, true, 23010, 1, 0, true},
        {"dropped without close", {initiated(), etagged()}, {}, kPart + 1024, false, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s3test::ScriptedS3Server peer;
        StreamRigOptions options = c.options;
        // A non-empty endpoint makes the rig skip creating a bucket and allow one attempt per
        // request, so every scripted reply is used exactly once.
        options.endpoint = peer.address();
        S3StreamRig rig(options);
        // The location question is answered before the script is pushed, so it does not consume a
        // scripted reply.
        rig.learnLocation(peer);
        for (const auto& reply : c.script) peer.push(reply);
        // Requests past the script, such as the abort DELETE, get 204.
        peer.setDefault(noContent());
        HalvexWriterS3Impl writer(rig.root);
        ASSERT_EQ(writer.init(rig.writeContext("obj"), std::make_shared<HandleCtx>()), 0);
        // A wait of 0 makes a missing buffer quota fail at once instead of blocking the part.
        writer.getWriter()->core().getTaskGroup()->bufferWaitSeconds = 0;
        std::shared_ptr<BufferTokenRef> others;
        if (c.exhaustQuota) {
            // This takes 1 GiB, the rig's whole default memory limit, leaving nothing for the
            // writer's part.
            others = rig.calls.main->getBufferManager()->allocateBufferToken(int32_t{1} << 30, 0);
            ASSERT_TRUE(others);
        }
        // In every case the writes themselves succeed; the fault surfaces at close or at cleanup.
        ASSERT_EQ(rig.writeAll(writer, patternBytes(c.bytes, 9)).code, 0);
        if (c.close) {
            auto close = rig.closeCall();
            writer.close(close);
            auto r = S3StreamRig::outcomeOf(close);
            ASSERT_TRUE(r.completed);
            // A case code of 0 accepts any non-zero code.
            if (c.code != 0) {
                EXPECT_EQ(r.code, c.code) << r.message;
            } else {
                EXPECT_NE(r.code, 0);
            }
            EXPECT_TRUE(writer.getWriter()->core().hasFailed());
        }
        // `cleanUp` runs in every case. For the dropped writer, it is what sends the single abort.
        writer.cleanUp();
        const auto seen = peer.requests();
        EXPECT_EQ(countSeen(seen, "DELETE", "uploadId="), c.aborts);
        if (c.close) {
            EXPECT_EQ(countSeen(seen, "PUT", "partNumber="), c.partUploads);
        } else {
            // A part that had not started when the writer was dropped is never sent.
            EXPECT_LE(countSeen(seen, "PUT", "partNumber="), c.partUploads);
        }
        // No `s3-write-` part file may be left in the parts directory after cleanup.
        EXPECT_TRUE(rig.s3PartFiles().empty());
    }
}

TEST(S3WriterFaultTest, AFailedLookupBeforeRegistrationFailsTheCloseAndRegistersNothing) {
    struct Case {
        const char* name;
        size_t bytes;
        std::vector<s3test::Reply> script;
        std::vector<std::string> methods;
    };
    // With 10 bytes, a single PUT is followed by a failing HEAD. With 8 MiB, the upload is
    // initiated, a part sent, the upload completed, and then HEAD fails. Neither list holds a
    // DELETE.
    const std::vector<Case> cases = {
        {"single put", 10, {etagged(), failure(403, "AccessDenied")}, {"PUT", "HEAD"}},
        // The completed upload is the object: it is not aborted afterwards.
        {"multipart",
         kPart,
         {initiated(), etagged(), completed(), failure(403, "AccessDenied")},
         {"POST", "PUT", "POST", "HEAD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s3test::ScriptedS3Server peer;
        S3StreamRig rig({.endpoint = peer.address(), .withService = true, .metaCache = true});
        rig.learnLocation(peer);
        for (const auto& reply : c.script) peer.push(reply);
        peer.setDefault(noContent());
        // Finalize is answered if it is called, so its count of 0 shows that registration never
        // started.
        rig.calls.nss->always(kNssCacheFinalize, kestrun::testing::FakeOutcome::reply(""));
        HalvexWriterS3Impl writer(rig.root);
        ASSERT_EQ(writer.init(rig.writeContext("obj"), std::make_shared<HandleCtx>()), 0);
        ASSERT_EQ(rig.writeAll(writer, patternBytes(c.bytes, 10)).code, 0);
        auto close = rig.closeCall();
        writer.close(close);
        EXPECT_NE(S3StreamRig::outcomeOf(close).code, 0);
        writer.cleanUp();
        EXPECT_EQ(rig.calls.nss->count(kNssCacheFinalize), 0u);
        std::vector<std::string> methods;
        for (const auto& r : peer.requests()) methods.push_back(r.method);
        EXPECT_EQ(methods, c.methods);
    }
}

TEST(S3WriterFaultTest, StorageClassesOnTheWire) {
    struct ClassCase {
        int32_t number;
        std::string sent;
    };
    // Class numbers 9 and 0 are expected to send no storage-class header.
    const std::vector<ClassCase> cases = {{1, "STANDARD"},     {2, "STANDARD_IA"}, {3, "GLACIER"},
                                          {4, "DEEP_ARCHIVE"}, {9, "<absent>"},    {0, "<absent>"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        s3test::ScriptedS3Server peer;
        S3StreamRig rig({.endpoint = peer.address()});
        rig.learnLocation(peer);
        // Every request gets the quoted ETag `"e1"`, and the close reply is expected to carry it
        // without quotes.
        peer.setDefault(etagged());
        S3CacheCommonWriter writer(rig.root);
        ASSERT_EQ(writer.init(rig.writeContext("obj", c.number), std::make_shared<HandleCtx>()), 0);
        ASSERT_EQ(rig.writeAll(writer, "abc").code, 0);
        auto close = rig.closeCall();
        writer.close(close);
        auto r = S3StreamRig::outcomeOf(close);
        ASSERT_EQ(r.code, 0) << r.message;
        auto reply = pt::CltQorWriteCloseResponseProto::fromData(S(r.reply));
        ASSERT_TRUE(reply && reply->getEtag());
        EXPECT_EQ(*reply->getEtag(), "e1");
        const auto seen = peer.requests();
        // Three bytes go out as one plain PUT, with no multipart upload.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "PUT");
        EXPECT_EQ(seen[0].body, "abc");
        EXPECT_EQ(seen[0].header("x-amz-storage-class"), c.sent);
    }
}

}  // namespace
}  // namespace kestrun::s3_stream_test

namespace kestrun::s3_stream_test {
namespace {

// No location is learned and nothing is scripted, so any request to the peer would show up in the
// final check.
TEST(S3WriterFaultTest, InitRefusesAPathWithoutABackendUrlAndAContextOfAnotherKind) {
    s3test::ScriptedS3Server peer;
    S3StreamRig rig({.endpoint = peer.address()});
    HalvexWriterS3Impl writer(rig.root);
    auto handle = std::make_shared<HandleCtx>();
    // A namespace the runtime does not know maps to no URL.
    auto context = rig.writeContext("obj");
    context->path = S("vnf://unknown/obj");
    // The file name is changed with the path, so that both name the unknown namespace.
    context->inode->fileName = context->path;
    EXPECT_EQ(writer.init(context, handle), -1);
    EXPECT_EQ(handle->code, -1);
    ASSERT_TRUE(handle->message);
    EXPECT_EQ(*handle->message, "Failed to parse url for path");
    EXPECT_FALSE(context->backendUrl);
    // The writer exists until cleanUp and refuses every call.
    auto write = rig.writeCall("x");
    writer.write(write);
    EXPECT_EQ(S3StreamRig::outcomeOf(write).message, "Writer has already failed");
    auto close = rig.closeCall();
    writer.close(close);
    EXPECT_EQ(S3StreamRig::outcomeOf(close).code, 23009);
    writer.cleanUp();
    EXPECT_FALSE(writer.getWriter());

    // A write context of the base kind is refused without touching the handle (its code stays 0)
    // and leaves no writer, so writes get a different code than after a failed parse.
    HalvexWriterS3Impl other(rig.root);
    auto untouched = std::make_shared<HandleCtx>();
    EXPECT_EQ(other.init(std::make_shared<LibclientWriteContext>(), untouched), -1);
    EXPECT_EQ(untouched->code, 0);
    EXPECT_FALSE(other.getWriter());
    auto refused = rig.writeCall("x");
    other.write(refused);
    EXPECT_EQ(S3StreamRig::outcomeOf(refused).code, 23005);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(S3WriterFaultTest, InitWithoutWriteBufferQuotaFails) {
    s3test::ScriptedS3Server peer;
    S3StreamRig rig({.endpoint = peer.address()});
    // Taking 1 GiB, the rig's default limit, leaves no quota for the write buffer.
    auto others = rig.calls.main->getBufferManager()->allocateBufferToken(int32_t{1} << 30, 0);
    ASSERT_TRUE(others);
    S3CacheCommonWriter writer(rig.root);
    writer.setBufferWaitSeconds(0);
    auto handle = std::make_shared<HandleCtx>();
    EXPECT_EQ(writer.init(rig.writeContext("obj"), handle), -1);
    ASSERT_TRUE(handle->message);
    // The failure message names the setting that sizes the write buffer.
    EXPECT_NE(handle->message->find("fs.vnf.cache.write.buffer.size"), std::string::npos)
        << *handle->message;
    // After a failed `init`, writes are refused with the same code that a close gets after a
    // failed parse.
    auto write = rig.writeCall("x");
    writer.write(write);
    EXPECT_EQ(S3StreamRig::outcomeOf(write).code, 23009);
    EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace kestrun::s3_stream_test
