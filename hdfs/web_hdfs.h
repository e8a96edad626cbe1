// The WebHDFS request machinery shared by a file system and its streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Hdfs {

class Config;

class WebHdfs {
  public:
    using Params = std::vector<std::pair<std::string, std::string>>;
    using Sink = std::function<void(const char*, size_t)>;
    struct Reply {
        long status = 0;
        std::string body;
    };
    class Upload;

    WebHdfs(const Config& conf, std::string authority, std::string user, std::string token);
    ~WebHdfs();
    WebHdfs(const WebHdfs&) = delete;
    WebHdfs& operator=(const WebHdfs&) = delete;

    const std::string& user() const { return user_; }

    // One name-node request. A standby answer moves on to the next name node; so does a failed
    // connection, but for anything but a GET only when the request cannot have been sent (no
    // connection was made), so a change is never applied twice. Error replies raise the mapped
    // exception.
    Reply call(const char* method, const std::string& path, const std::string& op,
               const Params& params) const;
    // A two-step request: the name node answers with a redirect to a data node, which gets
    // `body` (when given) and whose reply is returned. `sink`, when set, receives the data
    // node's reply body instead of Reply::body. `scope`, when not empty, is the only data-node
    // host name the request may go to: a redirect elsewhere fails without being followed.
    Reply callRedirected(const char* method, const std::string& path, const std::string& op,
                         const Params& params, const std::string* body, const Sink& sink = {},
                         const std::string& scope = {}) const;
    // Starts a two-step request whose body is written while it runs (see Upload).
    std::unique_ptr<Upload> startUpload(const char* method, const std::string& path,
                                        const std::string& op, const Params& params) const;

    // The length of a file, from a GETFILESTATUS request.
    int64_t fileLength(const std::string& path) const;

    // Refuses relative paths and ".." components; returns the percent-encoded path.
    static std::string encodePath(const std::string& path);
    static std::string encode(const std::string& text);

  private:
    struct Request;
    struct Result;
    class HandlePool;

    // Sends a request to the first name node that is reachable and not a standby; error
    // replies raise. `location`, when set, receives a redirect's target.
    Reply askNameNode(const char* method, const std::string& path, const std::string& op,
                      const Params& params, std::string* location) const;
    // The data-node target of a redirected request, checked.
    std::string redirectTarget(const char* method, const std::string& path, const std::string& op,
                               const Params& params) const;
    std::string url(const std::string& nameNode, const std::string& path, const std::string& op,
                    const Params& params) const;
    // Runs one HTTP exchange on a curl handle of this connection's pool, so connections to the
    // name and data nodes are kept and reused from one request to the next.
    Result perform(const Request& request) const;

    std::vector<std::string> nameNodes_;
    std::string user_;
    std::string token_;
    long timeoutMs_;
    bool kerberos_;
    mutable std::atomic<size_t> active_{0};
    std::unique_ptr<HandlePool> handles_;
};

// A data-node request (CREATE or APPEND) whose body is streamed with chunked transfer encoding
// while it runs, so a file is never held whole in memory. The exchange runs on a thread of its
// own; write() hands it bytes through a bounded buffer.
//
// A request ends on its own once it has waited for bytes longer than the idle limit (a quarter
// of "dfs.webhdfs.timeout.ms"): what was written is complete on the data node, and write()
// answers false so the caller starts the next request.
class WebHdfs::Upload {
  public:
    // Abandons a request that finish() did not end: its body is cut short, which fails it at
    // the data node; bytes already sent may remain in the file.
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // Hands all `size` bytes to the request, waiting while the buffer is full. Returns false,
    // having taken nothing, when the request has already ended on its idle limit. Raises the
    // failure of a request that failed.
    bool write(const char* data, size_t size);
    // Ends the body and waits for the data node's answer; raises when the request failed.
    void finish();

  private:
    friend class WebHdfs;
    struct State;
    Upload(const WebHdfs& web, std::string target, const char* method, std::string what);

    std::shared_ptr<State> state_;
};

// Raises the exception a RemoteException reply names (HdfsIOException for anything else).
[[noreturn]] void ThrowRemote(long status, const std::string& body);

}  // namespace Hdfs
