// Listing one large directory of the local WebHDFS server through clHdfsListFileCall (metadata
// cache off: permission, path mapping, the backend listing, the names rebased and the
// FileletStatusList encoded) beside the backend's own listing of it (FsBackend::list) in the same
// run. Prints seconds per listing, best of the rounds, and their ratio. Not part of CI.
//
//   modes_hdfs_call_hdfs_list_bench [entries] [rounds]   (defaults 100000, 3)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_manager.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace {

namespace pt = kestrun::protocol::type;
using Clock = std::chrono::steady_clock;

// Wraps a string in the shared pointer type the protos take.
StringPtr text(const std::string& s) { return std::make_shared<std::string>(s); }

// Seconds elapsed since `since` on the steady clock.
double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-numeric argument. With zero rounds the loop never runs, `listed`
    // stays 0, and the run fails unless entries is also 0.
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    hdfs_test::WebHdfsServer cluster({"--batch", "1000"});
    const auto dir = std::filesystem::path(cluster.root()) / "big";
    std::filesystem::create_directories(dir);
    // Each temporary ofstream creates one empty file, f0 through f<entries-1>.
    for (int i = 0; i < entries; ++i) std::ofstream(dir / ("f" + std::to_string(i)));

    auto owner = std::make_shared<LibclientMain>(nullptr);
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto manager = std::make_shared<NamespaceManager>(main);
    main->setNamespaceManager(manager);
    main->setCacheService(std::make_shared<ClientBackendService>(main));
    const std::string uri = "hdfs://hdfs@" + cluster.address() + "/";
    auto info = std::make_shared<pt::NamespaceInfoProto>();
    info->setName(text("big"));
    info->setUri(text(uri));
    // The namespace is registered directly, with no connector to wait for.
    manager->addNamespaceInfo(info);
    auto root = std::make_shared<LibHdfsMain>();
    root->bind(main);

    auto header = std::make_shared<pt::RequestHeaderProto>();
    header->setUser(text("bench"));
    header->setNsName(text("big"));
    // Starting at 1e9, the first round always sets the minimum.
    double bestCall = 1e9;
    double bestBackend = 1e9;
    size_t listed = 0;
    for (int r = 0; r < rounds; ++r) {
        auto message = std::make_shared<pt::CltListRequestProto>();
        message->setRequestHeaderData(header->encode());
        // Namespace "big", directory "big", the same directory the backend lists by its full URI
        // below.
        message->setPath(text("vnf://big/big"));
        // Each round gets a fresh request and call, so no reply data carries over between rounds.
        auto request = std::make_shared<SimpleRequest>();
        request->_request = message->encode();
        request->_requestHeader = header;
        auto start = Clock::now();
        auto call = std::make_shared<kestrun::modes::hdfs::clHdfsListFileCall>(root, request);
        call->execute();
        call->_waiter.wait();
        bestCall = std::min(bestCall, seconds(start));
        if (request->_errorCode != 0) {
            std::fprintf(stderr, "listing failed: %d\n", request->_errorCode);
            return 1;
        }
        // Decodes the reply only to count its entries.
        auto list = pt::FileletStatusListProto::fromData(request->_data);
        listed = list && list->getFiles() ? list->getFiles()->size() : 0;

        std::vector<InodeInfo> items;
        auto be = std::make_shared<BeListRequest>();
        be->path = text(uri + "big");
        // The backend fills this local vector, which the count check below reads.
        be->entries = &items;
        start = Clock::now();
        auto done = main->getCacheService()->getFsBackend()->list(be);
        bestBackend = std::min(bestBackend, seconds(start));
        // The backend must succeed and see every file; otherwise the ratio would compare unlike
        // listings.
        if (done->code != 0 || items.size() != static_cast<size_t>(entries)) {
            std::fprintf(stderr, "backend listing failed: %d\n", done->code);
            return 1;
        }
    }
    std::printf("entries %d listed %zu\n", entries, listed);
    std::printf("clHdfsListFileCall  %.3f s\n", bestCall);
    std::printf("FsBackend::list     %.3f s\n", bestBackend);
    // Above 1, the call costs more than the backend listing alone.
    std::printf("ratio               %.2f\n", bestCall / bestBackend);
    manager->stop();
    return listed == static_cast<size_t>(entries) ? 0 : 1;
}
