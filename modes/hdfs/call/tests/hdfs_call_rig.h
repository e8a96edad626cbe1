/*
 * Runs HDFS-mode calls against a per-rig WebHDFS server and the object-store rig, with every
 * listed namespace pointed at that server. Construction starts the server, builds the CallRig with
 * the rewritten namespace URIs, then binds a LibHdfsMain to the rig's main. Helpers wrap request
 * protos with the rig's header for ns1 and run a call until it finishes. Others count the server's
 * logged operations and decode status or list replies back into names.
 */
#pragma once

// The HDFS-mode calls against real peers: the local WebHDFS server (a child process per rig) as
// the cluster, and the object-store calls' rig (the in-process fake namespace service, its
// namespace table, the backend service, the namespace manager) with every namespace's URI set to
// hdfs://hdfs@127.0.0.1:<port>/ (the server's super user). An HDFS-mode root is bound to the rig's
// runtime.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/clt_truncate_request_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_cache_filelet_open_reply_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "modes/hdfs/call/hdfs_call_common.h"
#include "modes/hdfs/call/hdfs_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace kestrun::testing {

using namespace kestrun::modes::hdfs;

struct HdfsRig {
    // The initializer reads cluster.address(). Members are built in declaration order, and cluster
    // is declared before rig.
    explicit HdfsRig(RigSettings s = {}) : rig(withCluster(std::move(s), cluster)) {
        root = std::make_shared<LibHdfsMain>();
        root->bind(rig.main);
    }

    static RigSettings withCluster(RigSettings s, const hdfs_test::WebHdfsServer& w) {
        // Only the namespaces listed in `s` are rewritten. Each gets the hdfs user and the
        // server's address.
        for (auto& ns : s.namespaces) ns.uri = "hdfs://hdfs@" + w.address() + "/";
        return s;
    }

    std::string url(const std::string& rel) const {
        return "hdfs://hdfs@" + cluster.address() + "/" + rel;
    }

    template <typename Call>
    std::shared_ptr<Call> run(const std::shared_ptr<ClientRequestBase>& request) {
        auto call = std::make_shared<Call>(root, request);
        call->execute();
        // Uses EXPECT, so a call that times out is still returned for the caller's own checks.
        EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
        return call;
    }

    // How often the cluster saw `op` (GETFILESTATUS, LISTSTATUS, DELETE, ...).
    size_t clusterOps(const std::string& op) const {
        const std::string text = cluster.requests();
        const std::string needle = "\"op\": \"" + op;  // LISTSTATUS counts LISTSTATUS_BATCH
        size_t n = 0;
        // Each match advances the search by one character, so every occurrence counts. An empty
        // log gives 0.
        for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; ++p) ++n;
        return n;
    }

    template <typename Proto>
    std::shared_ptr<RecordingRequest> request(const std::shared_ptr<Proto>& message,
                                              const std::string& ns = "ns1") {
        // The header's namespace is ns1 unless the caller names another.
        return CallRig::request(message, rig.header(ns));
    }

    std::shared_ptr<RecordingRequest> open(const std::string& path) {
        auto m = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
        m->setPath(S(path));
        return request(m);
    }
    std::shared_ptr<RecordingRequest> status(const std::string& path, bool lsExtended = false) {
        auto m = std::make_shared<pt::CltStatusRequestProto>();
        m->setPath(S(path));
        m->setLsExtended(lsExtended);
        return request(m);
    }
    std::shared_ptr<RecordingRequest> list(const std::string& path, bool recursive = false) {
        auto m = std::make_shared<pt::CltListRequestProto>();
        m->setPath(S(path));
        m->setRecursive(recursive);
        return request(m);
    }
    std::shared_ptr<RecordingRequest> remove(const std::string& path, bool recursive = true) {
        auto m = std::make_shared<pt::CltDeleteRequestProto>();
        m->setPath(S(path));
        m->setRecursive(recursive);
        return request(m);
    }
    std::shared_ptr<RecordingRequest> truncate(const std::string& path, int64_t length) {
        auto m = std::make_shared<pt::CltTruncateRequestProto>();
        m->setPath(S(path));
        m->setLength(length);
        return request(m);
    }
    std::shared_ptr<RecordingRequest> mkdir(const std::string& path) {
        auto m = std::make_shared<pt::CltMkdirRequestProto>();
        m->setPath(S(path));
        return request(m);
    }
    std::shared_ptr<RecordingRequest> rename(const std::string& src, const std::string& dst) {
        auto m = std::make_shared<pt::CltRenameRequestProto>();
        m->setSrcPath(S(src));
        m->setDstPath(S(dst));
        return request(m);
    }

    // The name in a FileletStatus reply.
    static std::string nameOf(const StringPtr& data) {
        auto status = data ? pt::FileletStatusProto::fromData(data) : nullptr;
        auto inode = status ? status->getInode() : nullptr;
        return inode && inode->getFileName() ? *inode->getFileName() : "<none>";
    }
    // The names in a FileletStatusList reply.
    static std::vector<std::string> namesOf(const StringPtr& data) {
        std::vector<std::string> out;
        auto list = data ? pt::FileletStatusListProto::fromData(data) : nullptr;
        // A single "<undecodable>" entry makes a bad reply fail a name comparison visibly instead
        // of passing as empty.
        if (!list) return {"<undecodable>"};
        if (const auto& files = list->getFiles()) {
            // Each entry is re-encoded and read through nameOf.
            for (const auto& f : *files) out.push_back(nameOf(f->encode()));
        }
        // Sorted, so comparisons do not depend on the order the cluster or service lists entries
        // in.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A FileletStatus of a file named `name`, as the namespace service would keep it.
    static std::string statusBytes(const std::string& name) {
        InodeInfo info;
        info.fileName = S(name);
        info.type = 1;
        info.size = 7;
        // Encoded the way the call sends status over RPC, so the bytes can stand as a service
        // reply.
        return *info.encodeForRpc();
    }

    // Declared before rig so it is started before the rig's constructor needs its address.
    hdfs_test::WebHdfsServer cluster;
    CallRig rig;
    std::shared_ptr<LibHdfsMain> root;
};

}  // namespace kestrun::testing
