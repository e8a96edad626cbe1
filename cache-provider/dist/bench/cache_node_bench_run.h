#pragma once

// Shared pieces of the distributed cache's benchmarks: one cache-node-server over loopback in a
// private temp directory, seeded through the transfer service with 8 MiB blocklets, a raw
// transfer client to it, and the plain-channel pass (1 MiB downloads through a raw stub, each
// copied out once) that the readers' figures are set against.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/generated/sts_close_transmit_request_proto.h"
#include "common/generated/sts_download_blocklet_request_proto.h"
#include "testing/cache_node/cache_node_process.h"
#include "testing/cache_node/tests/cache_node_client.h"
#include "testing/test_paths.h"

namespace kestrun::bench {

constexpr int64_t kBenchBlocklet = 8 << 20;
constexpr int64_t kBenchRead = 1 << 20;

// The node and the blocklets "<fileId>-0" .. "<fileId>-<n-1>", each kBenchBlocklet bytes.
struct CacheNodeBenchRun {
    std::string dir;
    std::unique_ptr<testing::CacheNodeProcess> process;
    testing::cachetest::NodeClient client;
    bool ok = false;

    CacheNodeBenchRun(const std::string& fileId, int blocklets) {
        using namespace testing::cachetest;
        std::string tmpl = (std::filesystem::temp_directory_path() / "dist-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            return;
        }
        dir = tmpl;
        testing::CacheNodeProcessOptions o;
        o.program = kestrun_test::TestPaths::inBuild("testing/cache_node/cache-node-server");
        o.dataDir = dir + "/data";
        process = std::make_unique<testing::CacheNodeProcess>(o);
        if (!process->start() || !client.connect(process->address(), 30000)) {
            return;
        }
        for (int i = 0; i < blocklets; ++i) {
            const std::string id = fileId + "-" + std::to_string(i);
            const std::string bytes = pattern(kBenchBlocklet, static_cast<uint32_t>(i + 1));
            for (int64_t off = 0; off < kBenchBlocklet; off += kBenchRead) {
                const auto at = static_cast<int32_t>(static_cast<uint32_t>(i * kBenchBlocklet + off));
                if (client.transfer(3, transmitFrame(id, at, bytes.substr(off, kBenchRead), false),
                                    1).code != 0) {
                    return;
                }
            }
        }
        if (client.transfer(4, headerOnly<pt::StsCloseTransmitRequestProto>(), 1).code != 0) {
            return;
        }
        ok = true;
    }
    ~CacheNodeBenchRun() {
        process.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string host() const { return process->address() + "#11"; }
};

// Downloads blocklet `id` in 1 MiB ranges over the raw client, as long as the state runs.
inline void plainChannelPass(benchmark::State& state, CacheNodeBenchRun& r, const std::string& id) {
    using namespace testing::cachetest;
    if (!r.ok) {
        state.SkipWithError("cache-node-server did not start or take the blocklets");
        return;
    }
    std::vector<std::string> requests;
    for (int64_t off = 0; off < kBenchBlocklet; off += kBenchRead) {
        pt::StsDownloadBlockletRequestProto q;
        q.setRequestHeaderData(header());
        q.setBlockletId(S(id));
        q.setOffset(off);
        q.setLength(kBenchRead);
        requests.push_back(*q.encode());
    }
    int64_t reads = 0;
    for (auto _ : state) {
        for (const auto& q : requests) {
            auto reply = r.client.transfer(5, q, 2);
            if (reply.code != 0 || static_cast<int64_t>(reply.body.size()) != kBenchRead) {
                state.SkipWithError("download failed");
                return;
            }
            ++reads;
        }
    }
    state.SetBytesProcessed(reads * kBenchRead);
}

}  // namespace kestrun::bench
