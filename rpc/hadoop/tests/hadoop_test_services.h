// Services the Hadoop IPC tests and the benchmark register: a small NameNode holding a fixed tree,
// an echo service that reports the connection's users, and the SASL method. Each records what
// reached it, so tests assert what the client did.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_protocol.pb.h"
#include "hdfs_namenode.pb.h"
#include "rpc/auth_context.h"
#include "rpc/controller.h"
#include "sasl_processing.pb.h"

namespace rpc::hadoop_test {

// The cast assumes every controller passed in is this library's Controller; a call without an auth
// context gives an empty user.
inline std::string UserOf(google::protobuf::RpcController* controller) {
    const AuthContext* auth = static_cast<Controller*>(controller)->auth_context();
    return auth ? auth->user() : "";
}

// A NameNode with "/", "/dir", "/dir/a.txt" (5 bytes) and "/dir/b.txt" (7 bytes). Paths under
// "/gone" fail with code 1 (file not found), under "/secret" with 18 (access denied).
class NamenodeService : public hadoop::hdfs::ClientNamenodeProtocol {
  public:
    // One record per call that reached the service, refused calls included; recursive is filled
    // only by remove.
    struct Seen {
        std::string method;
        std::string src;
        std::string user;
        bool recursive = false;
    };

    // Returns a copy taken under the lock, so a test can read while server threads keep recording.
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

    void getFileInfo(google::protobuf::RpcController* c,
                     const hadoop::hdfs::GetFileInfoRequestProto* req,
                     hadoop::hdfs::GetFileInfoResponseProto* resp,
                     google::protobuf::Closure* done) override {
        // Recorded before the refusal check, so failed calls appear in seen() too. A path not in
        // the tree leaves fs unset in the reply.
        Record({"getFileInfo", req->src(), UserOf(c)});
        if (!Refused(c, req->src())) {
            auto it = Tree().find(req->src());
            if (it != Tree().end()) Fill(it->first, it->second, resp->mutable_fs());
        }
        done->Run();
    }

    void getListing(google::protobuf::RpcController* c,
                    const hadoop::hdfs::GetListingRequestProto* req,
                    hadoop::hdfs::GetListingResponseProto* resp,
                    google::protobuf::Closure* done) override {
        Record({"getListing", req->src(), UserOf(c)});
        if (!Refused(c, req->src())) {
            auto* list = resp->mutable_dirlist();
            list->set_remainingentries(0);
            // Direct children only: for "/dir" the prefix is "/dir/" and "/dir/a.txt" passes; for
            // "/" the entry "/dir/a.txt" is skipped since a '/' follows the prefix, and "/" itself
            // is skipped as no longer than the prefix.
            std::string prefix = req->src() == "/" ? "/" : req->src() + "/";
            for (const auto& [path, size] : Tree()) {
                if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
                    path.find('/', prefix.size()) != std::string::npos) {
                    continue;
                }
                // startAfter is compared with the bare name; the map iterates in sorted order, so
                // entries come out sorted and every one after startAfter is returned, hence
                // remainingEntries 0.
                if (!req->startafter().empty() && path.substr(prefix.size()) <= req->startafter()) {
                    continue;
                }
                Fill(path.substr(prefix.size()), size, list->add_partiallisting());
            }
        }
        done->Run();
    }

    void remove(google::protobuf::RpcController* c, const hadoop::hdfs::DeleteRequestProto* req,
                hadoop::hdfs::DeleteResponseProto* resp, google::protobuf::Closure* done) override {
        Record({"remove", req->src(), UserOf(c), req->recursive()});
        // The tree is constant, so nothing is removed and removing an existing path again still
        // returns true.
        if (!Refused(c, req->src())) resp->set_result(Tree().count(req->src()) > 0);
        done->Run();
    }

  private:
    // Path to size; -1 for a directory.
    static const std::map<std::string, int64_t>& Tree() {
        // A function-local static is built once, on first use, even with concurrent callers.
        static const std::map<std::string, int64_t> tree = {
            {"/", -1}, {"/dir", -1}, {"/dir/a.txt", 5}, {"/dir/b.txt", 7}};
        return tree;
    }

    static bool Refused(google::protobuf::RpcController* c, const std::string& src) {
        auto* cntl = static_cast<Controller*>(c);
        // rfind at position 0 is a prefix test, so "/gonefile" is refused too. Codes 1 and 18 are
        // the ones the exception table maps to FileNotFoundException and AccessControlException.
        if (src.rfind("/gone", 0) == 0) {
            cntl->SetFailed(1, "File does not exist: %s", src.c_str());
            return true;
        }
        if (src.rfind("/secret", 0) == 0) {
            cntl->SetFailed(18, "Permission denied: user may not read %s", src.c_str());
            return true;
        }
        return false;
    }

    static void Fill(const std::string& name, int64_t size, hadoop::hdfs::HdfsFileStatusProto* fs) {
        bool dir = size < 0;
        fs->set_filetype(dir ? hadoop::hdfs::HdfsFileStatusProto::IS_DIR
                             : hadoop::hdfs::HdfsFileStatusProto::IS_FILE);
        // Keeps the last component: "/dir/a.txt" gives "a.txt"; a bare name has no '/', so npos +
        // 1 wraps to 0 and keeps it whole; "/" gives an empty path.
        fs->set_path(name == "/" ? "" : name.substr(name.rfind('/') + 1));
        fs->set_length(dir ? 0 : static_cast<uint64_t>(size));
        fs->mutable_permission()->set_perm(dir ? 0755 : 0644);
        fs->set_owner("alice");
        fs->set_group("staff");
        // Fixed milliseconds since the epoch; the CLI test shows this as Nov 14 2023 under TZ=UTC.
        fs->set_modification_time(1700000000000ULL);
        fs->set_access_time(1700000000000ULL);
        fs->set_block_replication(dir ? 0 : 3);
        fs->set_blocksize(dir ? 0 : 128 * 1024 * 1024);
    }

    void Record(Seen s) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(std::move(s));
    }

    // Mutable so the const seen() can lock it.
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

// Echoes the message with the connection's users; on request sleeps, fails with a code, or
// answers with a response that lacks a required field.
class EchoService : public dozurovera::EchoService {
  public:
    // Counts every call, failed ones included; atomic since calls may run on several server
    // threads.
    std::atomic<int> calls{0};

    void echo(google::protobuf::RpcController* c, const dozurovera::EchoRequestProto* req,
              dozurovera::EchoResponseProto* resp, google::protobuf::Closure* done) override {
        ++calls;
        auto* cntl = static_cast<Controller*>(c);
        if (req->sleep_ms() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(req->sleep_ms()));
        if (req->fail_code() != 0) {
            // The text goes through "%s", so a '%' in it is printed, not read as a format.
            cntl->SetFailed(req->fail_code(), "%s", req->fail_text().c_str());
        } else {
            resp->set_message(req->message());
            // The user fields stay unset when the connection has no auth context.
            if (const AuthContext* auth = cntl->auth_context()) {
                resp->set_user(auth->user());
                resp->set_real_user(auth->real_user());
            }
            // Creating the sub-message without setting its required field leaves the reply
            // incomplete.
            if (req->incomplete_reply()) resp->mutable_required();
        }
        done->Run();
    }
};

// Answers a NEGOTIATE with a SUCCESS that offers SIMPLE.
class SaslService : public brpc::policy::RpcProcessingProtocol {
  public:
    std::atomic<int> calls{0};

    void saslProcess(google::protobuf::RpcController*, const brpc::policy::RpcSaslProto*,
                     brpc::policy::RpcSaslProto* resp, google::protobuf::Closure* done) override {
        ++calls;
        // The request is not read; every call gets the same answer.
        resp->set_state(brpc::policy::RpcSaslProto::SUCCESS);
        auto* auth = resp->add_auths();
        auth->set_method("SIMPLE");
        // mechanism is required in each auths entry, so it is set, even to an empty string, to
        // keep the reply complete.
        auth->set_mechanism("");
        done->Run();
    }
};

}  // namespace rpc::hadoop_test
