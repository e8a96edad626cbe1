// The WebHDFS request machinery shared by a file system and its streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Hdfs {

class Config;

class WebHdfs {
  public:
    using Params = std::vector<std::pair<std::string, std::string>>;
    struct Reply {
        long status = 0;
        std::string body;
    };

    WebHdfs(const Config& conf, std::string authority, std::string user, std::string token);

    const std::string& user() const { return user_; }
    // Bytes an output stream gathers before it sends them ("dfs.webhdfs.write.chunk.bytes").
    size_t writeChunk() const { return writeChunk_; }

    // One name-node request; tries the name nodes in turn on a standby answer or a failed
    // connection. Error replies raise the mapped exception.
    Reply call(const char* method, const std::string& path, const std::string& op,
               const Params& params) const;
    // A two-step request: the name node answers with a redirect to a data node, which gets
    // `body` (when given) and whose reply is returned. `sink`, when set, receives the data
    // node's reply body instead of Reply::body.
    Reply callRedirected(const char* method, const std::string& path, const std::string& op,
                         const Params& params, const std::string* body,
                         const std::function<void(const char*, size_t)>& sink = {}) const;

    // The length of a file, from a GETFILESTATUS request.
    int64_t fileLength(const std::string& path) const;

    // Refuses relative paths and ".." components; returns the percent-encoded path.
    static std::string encodePath(const std::string& path);
    static std::string encode(const std::string& text);

  private:
    // Sends a request to the first name node that is reachable and not a standby; error
    // replies raise. `location`, when set, receives a redirect's target.
    Reply askNameNode(const char* method, const std::string& path, const std::string& op,
                      const Params& params, std::string* location) const;
    std::string url(const std::string& nameNode, const std::string& path, const std::string& op,
                    const Params& params) const;

    std::vector<std::string> nameNodes_;
    std::string user_;
    std::string token_;
    long timeoutMs_;
    size_t writeChunk_;
    bool kerberos_;
    mutable std::atomic<size_t> active_{0};
};

// Raises the exception a RemoteException reply names (HdfsIOException for anything else).
[[noreturn]] void ThrowRemote(long status, const std::string& body);

}  // namespace Hdfs
