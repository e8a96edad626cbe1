#pragma once

// A client runtime over the local Qor store for the writer tests: the store on 127.0.0.1, a
// runtime with the backend service, buffer quota and namespace manager, the library root bound to
// it, and helpers that make write contexts and calls and read objects back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/blocklet_stream_calls.h"
#include "testing/qor_store/qor_store_server.h"

class CacheWriteContext;
class FsBackend;
class LibQorMain;
class LibclientMain;
class QorOpContext;

namespace kestrun::qor_writer_test {

constexpr size_t kMiB = 1048576;
// The writers' part size.
constexpr size_t kPart = 8 * kMiB;

// Deterministic bytes of a given length (seeded, so files differ).
std::string pattern(size_t length, uint32_t seed);

struct CallResult {
    bool completed = false;
    int32_t code = 0;
    std::string message;
    std::string reply;
};

class QorWriterFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the runtime with these temporary data directories (default: one under the test's
    // directory) and extra client settings (a flat JSON object's members, without braces).
    void startRuntime(const std::vector<std::string>& tempDirs = {}, const std::string& extra = "");

    std::string endpoint() const;
    std::string url(const std::string& key) const { return "qor://bkt/" + key; }
    std::shared_ptr<CacheWriteContext> makeContext(const std::string& key, bool flushable = false,
                                                   const std::string& stagingDir = "/stage");

    std::shared_ptr<BlockletWriterWriteCall> writeCall(const std::string& data);
    std::shared_ptr<BlockletWriterFlushCall> flushCall();
    std::shared_ptr<BlockletWriterFinalizeCall> closeCall();
    static CallResult resultOf(const std::shared_ptr<ClientCallBase>& call);
    // Writes `data` in the mount's pieces of at most 1 MiB, kept in `chunks_` while the writer
    // may read them; with `flushes` a flush follows every third piece. Returns the first failed
    // call, or success.
    template <typename Writer>
    CallResult writeAll(Writer& writer, const std::string& data, bool flushes = false) {
        constexpr size_t kPiece = 1048576;
        size_t pieces = 0;
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(kPiece, data.size() - at);
            chunks_.push_back(data.substr(at, n));
            auto call = writeCall(chunks_.back());
            writer.write(call);
            auto r = resultOf(call);
            if (!r.completed || r.code != 0) return r;
            at += n;
            if (flushes && ++pieces % 3 == 0) {
                auto flush = flushCall();
                writer.flush(flush);
                auto f = resultOf(flush);
                if (!f.completed || f.code != 0) return f;
            }
        }
        return CallResult{true, 0, "", ""};
    }

    // The object's bytes through the cache-mode read context; "<missing>" when it has none.
    std::string readBack(const std::string& key);
    // The object's bytes through the backend stream; "<missing>" when it has none.
    std::string getObject(const std::string& key);
    bool exists(const std::string& key);
    std::string storeCrc64(const std::string& key);
    // Keys below a prefix, in the store's order.
    std::vector<std::string> keysBelow(const std::string& prefix);
    // Regular files in a local directory.
    std::vector<std::string> filesIn(const std::string& dir);
    size_t countRequests(const std::string& method, const std::string& queryParam);

    std::string dir_;
    std::string tempDir_;
    std::unique_ptr<kestrun::testing::QorStoreServer> server_;
    std::shared_ptr<LibclientMain> runtime_;
    std::shared_ptr<LibQorMain> root_;
    std::vector<std::shared_ptr<ClientRequestBase>> keep_;
    std::deque<std::string> callData_;
    std::string data_;
    std::vector<std::string> chunks_;
};

}  // namespace kestrun::qor_writer_test
