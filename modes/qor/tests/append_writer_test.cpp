// Appending with the staged multipart writer against the local Qor store: the present content is
// kept ahead of the new bytes whatever the sizes on both sides of the 8 MiB part boundary, the old
// object stays readable until the close commits, a close without new bytes changes nothing, and a
// file changed by another writer fails the write or the close instead of losing bytes.

#include <gtest/gtest.h>

#include "backend/handle_ctx.h"
#include "common/inode_info.h"
#include "modes/qor/cache_common_writer.h"
#include "modes/qor/cache_recoverable_writer.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/cache_writer_core.h"
#include "modes/qor/tests/qor_writer_fixture.h"
#include "testing/qor_store/object_store.h"

namespace kestrun::qor_writer_test {
namespace {

class AppendWriterTest : public QorWriterFixture {
  protected:
    // Stores `data` as the object, as another client would; returns its ETag.
    std::string putObject(const std::string& key, const std::string& data) {
        std::unique_ptr<kestrun::testing::ObjectWriter> w;
        EXPECT_TRUE(server_->store().BeginWrite("bkt", &w).ok());
        EXPECT_TRUE(w->Write(data.data(), data.size()).ok());
        kestrun::testing::ObjectMeta meta;
        EXPECT_TRUE(server_->store().CommitWrite("bkt", key, *w, {}, false, &meta).ok());
        return meta.etag;
    }

    // An append context for the object as it is now in the store.
    std::shared_ptr<CacheWriteContext> appendContext(const std::string& key) {
        auto context = makeContext(key);
        kestrun::testing::ObjectMeta meta;
        if (server_->store().Head("bkt", key, &meta).ok()) {
            context->inode->size = meta.size;
            context->inode->etag = S(meta.etag);
        }
        context->append = true;
        return context;
    }

    CallResult close(CacheAbstractWriter& writer) {
        auto call = closeCall();
        writer.close(call);
        auto r = resultOf(call);
        writer.cleanUp();
        return r;
    }
};

TEST_F(AppendWriterTest, PresentContentStaysAheadOfTheNewBytes) {
    startRuntime();
    struct Case {
        size_t base;
        size_t added;
        size_t copies;  // whole parts copied inside the store
    };
    const Case cases[] = {
        {10, 5, 0},                   // small on small: one put of both
        {3 * kMiB + 7, 6 * kMiB, 0},  // the new bytes cross into a second part
        {kPart + 3, 2 * kMiB, 1},     // one copied part, the tail read back
        {2 * kPart, 1, 1},            // whole parts only: nothing read back
        {kPart - 1, kPart + 2, 0},    // the first new byte completes a part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " + " + std::to_string(c.added));
        const std::string key = "append/" + std::to_string(c.base) + "-" + std::to_string(c.added);
        const std::string base = pattern(c.base, static_cast<uint32_t>(c.base));
        const std::string added = pattern(c.added, static_cast<uint32_t>(c.added) + 1);
        putObject(key, base);
        server_->controls().ClearJournal();

        CacheCommonWriter writer(root_);
        auto handle = std::make_shared<HandleCtx>();
        ASSERT_EQ(writer.init(appendContext(key), handle), 0)
            << (handle->message ? *handle->message : "");
        auto wrote = writeAll(writer, added);
        ASSERT_EQ(wrote.code, 0) << wrote.message;
        // Until the close commits, readers see the file as it was.
        EXPECT_TRUE(getObject(key) == base);
        auto closed = close(writer);
        ASSERT_TRUE(closed.completed);
        ASSERT_EQ(closed.code, 0) << closed.message;

        const std::string got = getObject(key);
        EXPECT_EQ(got.size(), c.base + c.added);
        EXPECT_TRUE(got == base + added) << "bytes differ";
        EXPECT_TRUE(readBack(key) == base + added);
        size_t copies = 0;
        for (const auto& e : server_->controls().Journal()) {
            for (const auto& [name, value] : e.headers) {
                if (name == "x-qor-copy-source") ++copies;
            }
        }
        EXPECT_EQ(copies, c.copies);
        EXPECT_TRUE(filesIn(tempDir_).empty());
    }
}

TEST_F(AppendWriterTest, CloseWithoutNewBytesLeavesTheFileAlone) {
    startRuntime();
    const std::string base = pattern(kPart + 10, 7);
    const std::string etag = putObject("quiet", base);
    server_->controls().ClearJournal();
    CacheCommonWriter writer(root_);
    ASSERT_EQ(writer.init(appendContext("quiet"), std::make_shared<HandleCtx>()), 0);
    EXPECT_EQ(writer.core().pendingAppendBase(), static_cast<int64_t>(base.size()));
    auto closed = close(writer);
    ASSERT_EQ(closed.code, 0) << closed.message;
    EXPECT_EQ(countRequests("PUT", ""), 0u);
    EXPECT_EQ(countRequests("POST", ""), 0u);
    kestrun::testing::ObjectMeta meta;
    ASSERT_TRUE(server_->store().Head("bkt", "quiet", &meta).ok());
    EXPECT_EQ(meta.etag, etag);

    // An empty file takes the new bytes as its whole content.
    putObject("was-empty", "");
    CacheCommonWriter fresh(root_);
    ASSERT_EQ(fresh.init(appendContext("was-empty"), std::make_shared<HandleCtx>()), 0);
    ASSERT_EQ(writeAll(fresh, "abc").code, 0);
    ASSERT_EQ(close(fresh).code, 0);
    EXPECT_EQ(getObject("was-empty"), "abc");
}

TEST_F(AppendWriterTest, AFileChangedByAnotherWriterFailsInsteadOfLosingBytes) {
    startRuntime();
    // Changed between open and the first write: the write fails, the other content stays.
    putObject("early", "original");
    {
        CacheCommonWriter writer(root_);
        ASSERT_EQ(writer.init(appendContext("early"), std::make_shared<HandleCtx>()), 0);
        putObject("early", "replaced by someone else");
        auto wrote = writeAll(writer, "tail");
        EXPECT_NE(wrote.code, 0);
        EXPECT_NE(wrote.message.find("changed by another writer"), std::string::npos)
            << wrote.message;
        EXPECT_NE(close(writer).code, 0);
        EXPECT_EQ(getObject("early"), "replaced by someone else");
    }
    // Changed after the content was carried over: the close fails and aborts the upload.
    const std::string base = pattern(kPart + 5, 9);
    putObject("late", base);
    {
        CacheCommonWriter writer(root_);
        ASSERT_EQ(writer.init(appendContext("late"), std::make_shared<HandleCtx>()), 0);
        ASSERT_EQ(writeAll(writer, pattern(kPart, 10)).code, 0);
        ASSERT_TRUE(writer.core().getUploadId() && !writer.core().getUploadId()->empty());
        putObject("late", "other");
        auto closed = close(writer);
        EXPECT_NE(closed.code, 0);
        EXPECT_EQ(getObject("late"), "other");
        EXPECT_GE(countRequests("DELETE", "uploadId"), 1u);
    }
    // Gone before the first write: the write fails, nothing is created.
    putObject("gone", "x");
    {
        CacheCommonWriter writer(root_);
        ASSERT_EQ(writer.init(appendContext("gone"), std::make_shared<HandleCtx>()), 0);
        ASSERT_TRUE(server_->store().Delete("bkt", "gone").ok());
        EXPECT_NE(writeAll(writer, "y").code, 0);
        EXPECT_NE(close(writer).code, 0);
        EXPECT_FALSE(exists("gone"));
    }
}

TEST_F(AppendWriterTest, StoreFailuresWhileCarryingOverAreReported) {
    startRuntime();
    struct Case {
        const char* name;
        size_t base;
        kestrun::testing::FaultRule fault;
    };
    kestrun::testing::FaultRule copyFails;
    copyFails.method = "PUT";
    copyFails.query_param = "partNumber";
    copyFails.status = 500;
    copyFails.error_code = "InternalError";
    copyFails.times = 100;
    kestrun::testing::FaultRule readFails;
    readFails.method = "GET";
    readFails.status = 500;
    readFails.error_code = "InternalError";
    readFails.times = 100;
    const Case cases[] = {{"copy", kPart + 1, copyFails}, {"read", 100, readFails}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("fault/") + c.name;
        const std::string base = pattern(c.base, 11);
        putObject(key, base);
        CacheCommonWriter writer(root_);
        ASSERT_EQ(writer.init(appendContext(key), std::make_shared<HandleCtx>()), 0);
        server_->controls().Inject(c.fault);
        auto wrote = writeAll(writer, "new");
        server_->controls().ClearFaults();
        EXPECT_NE(wrote.code, 0);
        EXPECT_TRUE(writer.core().hasFailed());
        EXPECT_NE(close(writer).code, 0);
        EXPECT_TRUE(getObject(key) == base);
    }
}

TEST_F(AppendWriterTest, RefusedAppends) {
    startRuntime();
    putObject("f", "content");
    // No status of the file: nothing says what to keep.
    {
        auto context = appendContext("f");
        context->inode.reset();
        CacheCommonWriter writer(root_);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(writer.init(context, handle), -1);
        ASSERT_TRUE(handle->message);
        EXPECT_EQ(*handle->message, "Appending needs the status of the file");
    }
    // The flushable writer stages from the first byte of a file only.
    {
        auto context = appendContext("f");
        context->flushInfo = makeContext("f", true)->flushInfo;
        CacheRecoverableWriter writer(root_);
        auto handle = std::make_shared<HandleCtx>();
        EXPECT_EQ(writer.init(context, handle), -1);
        ASSERT_TRUE(handle->message);
        EXPECT_EQ(*handle->message, "A flushable file cannot be appended to");
    }
    // One put of a buffer would replace the content.
    {
        CacheCommonWriter writer(root_);
        ASSERT_EQ(writer.init(appendContext("f"), std::make_shared<HandleCtx>()), 0);
        chunks_.push_back("whole");
        auto call = writeCall(chunks_.back());
        writer.directUpload(call);
        auto r = resultOf(call);
        EXPECT_EQ(r.code, 28000);
        EXPECT_FALSE(writer.core().hasFailed());
        EXPECT_EQ(close(writer).code, 0);
    }
    EXPECT_EQ(getObject("f"), "content");
}

}  // namespace
}  // namespace kestrun::qor_writer_test
