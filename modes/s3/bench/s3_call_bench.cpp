// Opens and 1 MiB reads through the S3-mode calls against moto_server, calls per second, beside
// the same store requests made straight through the storage backend (the HEAD and GET the calls
// end in, as s3-cli sends them) in the same run, rounds alternating between the two. Not part of
// CI; needs moto_server on the PATH.
//
//   modes_s3_s3_call_bench [calls] [rounds]   (defaults 1000, 3)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/generated/clt_read_request_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/s3/tests/s3_call_moto_rig.h"

namespace {

using namespace kestrun::testing;
using namespace kestrun::modes::s3;
using Clock = std::chrono::steady_clock;

// 1 << 20 = 1048576 bytes is both the object's size and each read's length, so every read covers
// the whole object.
constexpr int64_t kReadBytes = 1 << 20;
const char* const kKey = "bench/object";

// Runs `body` `calls` times and returns calls divided by elapsed seconds. For example, 1000 calls
// in 0.5 s give 2000 per second. Any false ends the process with status 1, so no figure includes a
// failed call.
template <typename Body>
double perSecond(int calls, Body body) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        if (!body()) {
            std::fprintf(stderr, "call %d failed\n", i);
            std::exit(1);
        }
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number.
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (!s3CallMotoServer().ready()) {
        std::fprintf(stderr, "moto_server is not available\n");
        return 1;
    }
    RigSettings settings;
    settings.s3Endpoint = s3CallMotoServer().address();
    settings.bucket = "s3-call-bench";
    CallRig rig(settings);
    auto root = s3RootOf(rig);
    const std::string body(static_cast<size_t>(kReadBytes), 'b');
    // The object is put once, before all rounds, so every open, read, HEAD and GET sees the same
    // object.
    rig.put(kKey, body);
    const std::string path = std::string("vnf://ns1/") + kKey;
    // Every read call uses this one buffer as its destination.
    std::string buffer(static_cast<size_t>(kReadBytes), '\0');

    auto callOpen = [&] {
        auto message = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
        message->setPath(S(path));
        auto call = runOnS3Root<clS3OpenObjectCall>(root, CallRig::request(message, rig.header()));
        return CallRig::code(call) == 0;
    };
    auto callRead = [&] {
        auto message = std::make_shared<pt::CltReadRequestProto>();
        message->setPath(S(path));
        message->setOffset(0);
        message->setLength(kReadBytes);
        auto r = CallRig::request(message, rig.header());
        r->_buffer = buffer.data();
        r->_bufferLength = buffer.size();
        auto call = runOnS3Root<clS3ReadObjectCall>(root, r);
        // Besides a zero code, the call must report all kReadBytes as read.
        return CallRig::code(call) == 0 && r->reported == kReadBytes;
    };
    auto backend = rig.main->getCacheService()->getFsBackend();
    auto storeHead = [&] {
        InodeInfo info;
        auto r = std::make_shared<BeGetStatusRequest>();
        // The direct requests address the same object as the calls' vnf path, through the rig's
        // base path.
        r->path = S(rig.base() + kKey);
        r->info = &info;
        r->context = rig.context();
        return backend->getStatus(r)->code == 0;
    };
    auto storeGet = [&] {
        IOBufPtr data;
        auto r = std::make_shared<BeReadRequest>();
        r->path = S(rig.base() + kKey);
        r->offset = 0;
        r->length = kReadBytes;
        r->data = &data;
        r->context = rig.context();
        return backend->read(r)->code == 0 && data && data->size() == kReadBytes;
    };

    std::vector<double> opens, heads, reads, gets;
    // Each round runs all four figures in turn, so a slow stretch of the machine touches both the
    // call and its direct twin.
    for (int round = 0; round < rounds; ++round) {
        opens.push_back(perSecond(calls, callOpen));
        heads.push_back(perSecond(calls, storeHead));
        reads.push_back(perSecond(calls, callRead));
        gets.push_back(perSecond(calls, storeGet));
    }
    // Takes a copy and sorts it. With an even count it picks the upper middle: 4 values give index
    // 2.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%d calls per figure, median of %d rounds\n", calls, rounds);
    std::printf("open through clS3OpenObjectCall   %8.0f /s\n", median(opens));
    std::printf("HEAD through the backend          %8.0f /s  (the call adds %.1f%%)\n",
                median(heads), 100.0 * (median(heads) / median(opens) - 1.0));
    std::printf("1 MiB read through clS3ReadObjectCall %5.0f /s\n", median(reads));
    std::printf("1 MiB GET through the backend     %8.0f /s  (the call adds %.1f%%)\n",
                median(gets), 100.0 * (median(gets) / median(reads) - 1.0));
    return 0;
}
