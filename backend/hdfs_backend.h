#pragma once

// HdfsBackend: the storage backend for "hdfs" paths, over the HDFS client layer (namespace Hdfs,
// WebHDFS underneath). The router FsBackend hands it the backend request records of hdfs:// paths;
// every operation answers with a HandleCtx, and no client exception leaves an operation.
//
// One connected client file system is kept per name-node authority and user (the URL's user
// info, host and port), built from the configuration read at construction from
// $BRIGHTLOOM_CONF_DIR/hdfs-site.xml (the client's defaults when the variable, the file or its
// contents are missing or broken). The caller's user from the URL is the user the requests are
// made as, and file systems of different users or clusters are never shared.
//
// Threading: any number of threads may call at once. The map lock is held across the connect of
// a new file system; operations themselves run without a lock of the backend's.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/backend_requests.h"
#include "backend/handle_ctx.h"
#include "common/string_ptr.h"

namespace Hdfs {
class Config;
class FileStatus;
class FileSystem;
class HdfsException;
}  // namespace Hdfs

class KestrunUrl;

// Code of a standby name node and of an operation the cluster does not support: one of the
// retriable RPC codes, so that callers try again later.
inline constexpr int32_t kHdfsNameNodeUnavailable = 27002;

class HdfsBackend {
  public:
    HdfsBackend();
    virtual ~HdfsBackend();
    HdfsBackend(const HdfsBackend&) = delete;
    HdfsBackend& operator=(const HdfsBackend&) = delete;

    // The connected file system of the URL's authority and user, connecting it on first use.
    // Raises the client's exception when the connect fails; nothing is kept then.
    std::shared_ptr<Hdfs::FileSystem> getFilesystem(const std::shared_ptr<KestrunUrl>& url);

    HandleCtxPtr getStatus(const std::shared_ptr<BeGetStatusRequest>& request);
    HandleCtxPtr list(const std::shared_ptr<BeListRequest>& request);
    HandleCtxPtr mkdir(const std::shared_ptr<BeMkdirRequest>& request);
    HandleCtxPtr remove(const std::shared_ptr<BeRemoveRequest>& request);
    HandleCtxPtr rename(const std::shared_ptr<BeRenameRequest>& request);
    // No batch rename exists on HDFS: answers 28000 rather than claiming that paths moved.
    HandleCtxPtr renameBatch(const std::shared_ptr<BeRenameRequest>& request);
    HandleCtxPtr truncate(const std::shared_ptr<BeTruncateRequest>& request);
    HandleCtxPtr getContentSummary(const std::shared_ptr<BeGetContentSummaryRequest>& request);
    // Hands out a new stream through `stream` and returns its init result. When no file system
    // can be had for the URL, the result is the mapped failure and `stream` is cleared.
    HandleCtxPtr open(const std::shared_ptr<BeOpenRequest>& request,
                      BackendFileInputStreamPtr& stream);
    HandleCtxPtr create(const std::shared_ptr<BeCreateRequest>& request,
                        BackendFileOutputStreamPtr& stream);

    // The direct children of `path` (recursive false), or every file below it, depth first and
    // without directory entries (recursive true).
    static std::vector<Hdfs::FileStatus> listAllDirectoryItems(
        std::shared_ptr<Hdfs::FileSystem>& fs, const char* path, bool recursive);
    static void listAllDirectoryItemsRecursive(std::shared_ptr<Hdfs::FileSystem>& fs,
                                               std::vector<Hdfs::FileStatus>& out,
                                               const char* path);

    // The configuration file in use; empty when none was found.
    const StringPtr& configPath() const { return confPath; }

  private:
    std::mutex fsLock;
    std::unordered_map<std::string, std::shared_ptr<Hdfs::FileSystem>> fsMap;
    StringPtr confPath;
    std::shared_ptr<Hdfs::Config> conf;
};

// The file-status record of a client status: type, name (double slashes folded), size,
// modification time, owner, group, state Finalized and the octal mode with the sticky bit.
std::shared_ptr<InodeInfo> convert2InodeInfo(const Hdfs::FileStatus& status);
// The result of a client exception, chosen by its exact type; the message is its detail text.
HandleCtxPtr convertException(const Hdfs::HdfsException& e);
