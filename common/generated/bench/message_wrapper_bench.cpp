// Cost of the wrapper paths on the busiest messages: building a listing, verifying and reading
// it, and forwarding a received request unchanged.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/request_header_proto.h"

namespace {

using namespace kestrun::protocol::type;

// Encodes the listing in two levels, so the timed cost covers both: each inode is encoded on its
// own and stored as its status's inode data, then the whole list is encoded. Sizes grow by 4096
// per entry; with 1000 entries the largest is 999 * 4096 = 4091904, well inside int.
std::shared_ptr<std::string> buildListing(int entries) {
    auto files = std::make_shared<std::vector<FileletStatusProtoPtr>>();
    for (int i = 0; i < entries; ++i) {
        InodeStatusProto inode;
        inode.setFileId(std::make_shared<std::string>("id-" + std::to_string(i)));
        inode.setFileName(std::make_shared<std::string>("file-" + std::to_string(i) + ".dat"));
        inode.setOwner(std::make_shared<std::string>("hadoop"));
        inode.setSize(i * 4096);
        auto status = std::make_shared<FileletStatusProto>();
        status->setInodeData(inode.encode());
        files->push_back(status);
    }
    FileletStatusListProto list;
    list.setFiles(files);
    return list.encode();
}

void BM_BuildListing(benchmark::State& state) {
    // Items are entries, not listings, so one iteration at Arg 1000 counts 1000 items.
    for (auto _ : state) benchmark::DoNotOptimize(buildListing(static_cast<int>(state.range(0))));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildListing)->Arg(1000);

void BM_DecodeAndReadListing(benchmark::State& state) {
    // The buffer is built once outside the timed loop, so each iteration times only decoding the
    // same bytes and reading two fields of every entry.
    const auto buf = buildListing(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto list = FileletStatusListProto::fromData(buf);
        int64_t total = 0;
        for (const auto& status : *list->getFiles()) {
            auto inode = status->getInode();
            total += inode->getSize() + static_cast<int64_t>(inode->getFileName()->size());
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeAndReadListing)->Arg(1000);

void BM_ForwardHeaderUnchanged(benchmark::State& state) {
    RequestHeaderProto header;
    header.setUser(std::make_shared<std::string>("hadoop"));
    header.setNsName(std::make_shared<std::string>("cache_ns"));
    // The encoded header is copied once into a fixed buffer. Each iteration decodes it, reads one
    // field and encodes it again, the path of a request passed on unchanged. No items are counted,
    // so the report is time per header.
    const auto buf = std::make_shared<std::string>(*header.encode());
    for (auto _ : state) {
        auto received = RequestHeaderProto::fromData(buf);
        benchmark::DoNotOptimize(received->getNsName());
        benchmark::DoNotOptimize(received->encode());
    }
}
BENCHMARK(BM_ForwardHeaderUnchanged);

}  // namespace

BENCHMARK_MAIN();
