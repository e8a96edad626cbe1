/*
 * Implements the HDFS backend. Each operation passes its request path to run, which parses the
 * URL, fetches the cached connected file system for the URL's authority, runs the operation's body
 * and turns any Hdfs client exception into a result. The file-system map is guarded by fsLock and
 * filled lazily by getFilesystem. Read results go into the request's own output fields (info,
 * entries, result) only when those are set. Client status records become InodeInfo through
 * convert2InodeInfo, and client exceptions become error codes through convertException.
 */
#include "backend/hdfs_backend.h"

#include <cstdlib>
#include <typeinfo>

#include "backend/hdfs_file_input_stream.h"
#include "backend/hdfs_file_output_stream.h"
#include "backend/hdfs_log_bridge.h"
#include "common/error_msg.h"
#include "common/file_util.h"
#include "common/inode_info.h"
#include "common/inode_info_summary.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "common/str_util.h"
#include "hdfs/exception.h"
#include "hdfs/file_system.h"

namespace {

constexpr int32_t kTypeDirectory = 0;
constexpr int32_t kTypeFile = 1;
constexpr int32_t kStateFinalized = 2;
// Directories made by mkdir get rwxr-xr-x.
constexpr int kMkdirPermission = 0755;

// The URL as a log line may show it.
std::string shown(const StringPtr& path) { return path ? maskUrlUserInfo(*path) : std::string(); }

HandleCtxPtr success() { return std::make_shared<HandleCtx>(); }

// A false answer of the name node to a change: nothing was done, which is a failure.
HandleCtxPtr notDone(const std::string& what) {
    // The HandleCtx constructor copies the text, so the temporary string may end right after this
    // call.
    return std::make_shared<HandleCtx>(ErrorCode::kHdfsStreamError, what.c_str());
}

// Runs one backend operation: parses the URL, obtains its file system and hands both to `body`;
// a client exception becomes the operation's result.
template <typename Body>
HandleCtxPtr run(HdfsBackend& backend, const StringPtr& path, Body body) {
    // The URL is checked before getFilesystem, so an invalid path never opens a connection; only
    // Hdfs::HdfsException is caught.
    try {
        // A null path is parsed as an empty string rather than dereferenced.
        auto url = std::make_shared<KestrunUrl>(path ? *path : std::string());
        if (!url->isValid()) {
            return std::make_shared<HandleCtx>(ErrorCode::kInvalidPath,
                                               ("Invalid HDFS path: " + shown(path)).c_str());
        }
        // A new file system's connect can throw here; the exception is converted below and nothing
        // is cached for that key.
        auto fs = backend.getFilesystem(url);
        return body(*url, fs);
    } catch (const Hdfs::HdfsException& e) {
        return convertException(e);
    }
}

}  // namespace

// Turns one client status into the backend's file-status record.
std::shared_ptr<InodeInfo> convert2InodeInfo(const Hdfs::FileStatus& status) {
    auto info = std::make_shared<InodeInfo>();
    info->type = status.isDirectory() ? kTypeDirectory : kTypeFile;
    std::string name = status.getPath();
    // Names without "//" are kept as given; the others are split on "/" and joined again behind
    // one leading slash.
    if (name.find("//") != std::string::npos) {
        StringPtrList pieces;
        StrUtil::splitString(name, "/", pieces);
        name = "/" + *StrUtil::joinStrings(pieces, "/");
    }
    info->fileName = std::make_shared<std::string>(std::move(name));
    info->size = status.getLength();
    info->mtime = status.getModificationTime();
    // Every converted status is reported as finalized.
    info->state = kStateFinalized;
    info->owner = std::make_shared<std::string>(status.getOwner());
    info->ownerGroup = std::make_shared<std::string>(status.getGroup());
    const Hdfs::Permission& p = status.getPermission();
    // Each action's value is weighted as an octal digit (user ×64, group ×8, other ×1) and the
    // sticky bit adds 512. For example, values 7, 5 and 5 with the sticky bit give 448 + 40 + 5 +
    // 512 = 1005, which is octal 1755.
    info->permission = static_cast<int16_t>(
        static_cast<int>(p.getUserAction()) * 64 + static_cast<int>(p.getGroupAction()) * 8 +
        static_cast<int>(p.getOtherAction()) + (p.getStickyBit() ? 512 : 0));
    return info;
}

// Matching compares the exact dynamic type through typeid, so a subclass of one of these
// exceptions falls through to the default stream-error code.
HandleCtxPtr convertException(const Hdfs::HdfsException& e) {
    const std::type_info& type = typeid(e);
    int32_t code = ErrorCode::kHdfsStreamError;
    if (type == typeid(Hdfs::FileNotFoundException)) {
        code = ErrorCode::kFileNotFound;
    } else if (type == typeid(Hdfs::AccessControlException)) {
        code = ErrorCode::kNoPermissionToFile;
    } else if (type == typeid(Hdfs::AlreadyBeingCreatedException) ||
               type == typeid(Hdfs::FileAlreadyExistsException)) {
        code = ErrorCode::kFileExistsAsFile;
    } else if (type == typeid(Hdfs::NameNodeStandbyException) ||
               type == typeid(Hdfs::UnsupportedOperationException)) {
        // A standby name node and an unsupported operation both map to the code the header marks
        // as retriable.
        code = kHdfsNameNodeUnavailable;
    }
    // The exception's text is copied; a null text would read as empty.
    return std::make_shared<HandleCtx>(code, e.msg());
}

HdfsBackend::HdfsBackend() {
    // The log bridge is installed before any client object is made.
    installHdfsLogBridge();
    // Every failure below (no variable, no file, a parse error) falls back to a default
    // Hdfs::Config, so conf is always set once construction ends.
    const char* dir = std::getenv("BRIGHTLOOM_CONF_DIR");
    if (!dir) {
        KVLOG(99) << "No conf dir env configured, will start HDFS backend without hdfs-site.xml";
        conf = std::make_shared<Hdfs::Config>();
        return;
    }
    std::string path = dir;
    // Example: "/etc/conf" and "/etc/conf/" both give "/etc/conf/hdfs-site.xml"; an empty variable
    // gives "/hdfs-site.xml".
    if (path.empty() || path.back() != '/') path += '/';
    path += "hdfs-site.xml";
    if (!FileUtil::checkFile(path.c_str())) {
        KVLOG(99) << "Config file " << path
                  << " not found, will start HDFS backend without hdfs-site.xml";
        conf = std::make_shared<Hdfs::Config>();
        return;
    }
    // confPath is set before parsing, so it still names the file when parsing fails and the
    // defaults are used.
    confPath = std::make_shared<std::string>(path);
    try {
        conf = std::make_shared<Hdfs::Config>(path.c_str());
    } catch (const Hdfs::HdfsException& e) {
        KLOG(WARNING) << "Failed to parse config file, " << e.msg()
                      << ", will start HDFS backend without hdfs-site.xml";
        conf = std::make_shared<Hdfs::Config>();
    } catch (const std::exception&) {
        KLOG(WARNING)
            << "Failed to parse config file, will start HDFS backend without hdfs-site.xml";
        conf = std::make_shared<Hdfs::Config>();
    }
}

HdfsBackend::~HdfsBackend() = default;

std::shared_ptr<Hdfs::FileSystem> HdfsBackend::getFilesystem(
    const std::shared_ptr<KestrunUrl>& url) {
    // The root without its scheme: user info, host and port. A user or a port of its own gets a
    // file system of its own.
    std::string root = url->getRoot();
    std::string key = root.substr(std::min(root.size(), root.find("://") + 3));
    while (!key.empty() && key.back() == '/') key.pop_back();
    // One lock covers lookup, connect and insert, so two threads asking for the same new key
    // cannot both connect; connects to different clusters are serialised too.
    std::lock_guard<std::mutex> lock(fsLock);
    KVLOG(99) << "Find filesystem for " << maskUrlUserInfo("hdfs://" + key) << " size "
              << fsMap.size() << " this " << this;
    auto it = fsMap.find(key);
    if (it != fsMap.end()) {
        KVLOG(99) << "Found filesystem for " << maskUrlUserInfo("hdfs://" + key);
        return it->second;
    }
    KVLOG(99) << "Create new file system " << maskUrlUserInfo("hdfs://" + key);
    // Every file system is built from the one configuration read at construction.
    auto fs = std::make_shared<Hdfs::FileSystem>(*conf);
    // The insert comes after connect, so a connect that throws leaves the map unchanged and the
    // next call tries again.
    fs->connect(("hdfs://" + key).c_str());
    fsMap.emplace(key, fs);
    KVLOG(99) << "Cache filesystem " << fsMap.size() << " this " << this;
    return fs;
}

HandleCtxPtr HdfsBackend::getStatus(const std::shared_ptr<BeGetStatusRequest>& request) {
    KestrunTime watch;
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        Hdfs::FileStatus status = fs->getFileStatus(url.getPath().c_str());
        auto info = convert2InodeInfo(status);
        // The client's name is replaced by the caller's full request path (empty when null), so
        // the reported name is the one that was asked for.
        info->fileName = std::make_shared<std::string>(request->path ? *request->path : "");
        // Copied into the caller's record only when one was supplied; a null info still returns
        // success.
        if (request->info) *request->info = *info;
        KLOG(INFO) << "HdfsBackend successfully get status for " << shown(request->path) << ", dur "
                   << watch.elapsed2();
        return success();
    });
}

HandleCtxPtr HdfsBackend::list(const std::shared_ptr<BeListRequest>& request) {
    KestrunTime watch;
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        std::string root = url.getRoot();
        if (!root.empty() && root.back() == '/') root.pop_back();
        auto items = listAllDirectoryItems(fs, url.getPath().c_str(), request->recursive);
        for (const auto& status : items) {
            auto info = convert2InodeInfo(status);
            info->fileName = std::make_shared<std::string>(root + *info->fileName);
            // Entries are appended to whatever the caller's list already holds.
            if (request->entries) request->entries->push_back(*info);
        }
        KLOG(INFO) << "HdfsBackend successfully list " << shown(request->path) << ", dur "
                   << watch.elapsed2();
        return success();
    });
}

std::vector<Hdfs::FileStatus> HdfsBackend::listAllDirectoryItems(
    std::shared_ptr<Hdfs::FileSystem>& fs, const char* path, bool recursive) {
    if (!recursive) return fs->listAllDirectoryItems(path);
    std::vector<Hdfs::FileStatus> out;
    listAllDirectoryItemsRecursive(fs, out, path);
    return out;
}

void HdfsBackend::listAllDirectoryItemsRecursive(std::shared_ptr<Hdfs::FileSystem>& fs,
                                                 std::vector<Hdfs::FileStatus>& out,
                                                 const char* path) {
    for (const auto& child : fs->listAllDirectoryItems(path)) {
        if (child.isDirectory()) {
            // Descends depth first through each child's own path, using one stack frame per
            // directory level.
            listAllDirectoryItemsRecursive(fs, out, child.getPath());
        } else {
            out.push_back(child);
        }
    }
}

HandleCtxPtr HdfsBackend::mkdir(const std::shared_ptr<BeMkdirRequest>& request) {
    KestrunTime watch;
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        std::string path = url.getPath();
        // A false answer is turned into a stream-error failure; exceptions still go through run's
        // conversion.
        if (!fs->mkdirs(path.c_str(), Hdfs::Permission(kMkdirPermission))) {
            return notDone("HdfsBackend failed to mkdir " + path + ": the name node made nothing");
        }
        KLOG(INFO) << "HdfsBackend successfully mkdir for " << path << ", dur " << watch.elapsed2();
        return success();
    });
}

HandleCtxPtr HdfsBackend::remove(const std::shared_ptr<BeRemoveRequest>& request) {
    KestrunTime watch;
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        std::string path = url.getPath();
        // The request's recursive flag is passed straight to the client, which decides whether a
        // non-empty directory may go.
        if (!fs->deletePath(path.c_str(), request->recursive)) {
            return notDone("HdfsBackend failed to delete " + path +
                           ": the name node deleted nothing");
        }
        KLOG(INFO) << "HdfsBackend successfully delete for " << path << ", dur "
                   << watch.elapsed2();
        return success();
    });
}

HandleCtxPtr HdfsBackend::rename(const std::shared_ptr<BeRenameRequest>& request) {
    KestrunTime watch;
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        std::string src = url.getPath();
        // Only the destination's path counts: a rename stays within the source's cluster.
        std::string dst = KestrunUrl(request->dstPath ? *request->dstPath : "").getPath();
        if (!fs->rename(src.c_str(), dst.c_str())) {
            return notDone("HdfsBackend failed to rename " + src + " to " + dst +
                           ": the name node renamed nothing");
        }
        KLOG(INFO) << "HdfsBackend successfully rename " << src << " to " << dst << ", dur "
                   << watch.elapsed2();
        return success();
    });
}

// Always fails with kOperationNotSupported and never touches a file system.
HandleCtxPtr HdfsBackend::renameBatch(const std::shared_ptr<BeRenameRequest>&) {
    return std::make_shared<HandleCtx>(ErrorCode::kOperationNotSupported,
                                       "Batch rename not supported on HDFS");
}

HandleCtxPtr HdfsBackend::truncate(const std::shared_ptr<BeTruncateRequest>& request) {
    KestrunTime watch;
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        std::string path = url.getPath();
        if (!fs->truncate(path.c_str(), request->length)) {
            // The name node still has to recover the last block: the file does not have the
            // new length yet.
            return notDone("HdfsBackend truncate " + path + " to " +
                           std::to_string(request->length) +
                           " is not complete: the name node is still recovering the last block");
        }
        KLOG(INFO) << "HdfsBackend successfully truncate " << path << " to " << request->length
                   << ", dur " << watch.elapsed2();
        return success();
    });
}

HandleCtxPtr HdfsBackend::getContentSummary(
    const std::shared_ptr<BeGetContentSummaryRequest>& request) {
    KestrunTime watch;
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        Hdfs::ContentSummary summary = fs->getContentSummary(url.getPath().c_str());
        // Counts are added to the caller's totals, so one result record can sum several paths.
        if (request->result) {
            request->result->fileSize += summary.getLength();
            request->result->fileCount += summary.getFileCount();
            request->result->dirCount += summary.getDirectoryCount();
        }
        KLOG(INFO) << "HdfsBackend successfully getContentSummary " << shown(request->path)
                   << ", dur " << watch.elapsed2();
        return success();
    });
}

HandleCtxPtr HdfsBackend::open(const std::shared_ptr<BeOpenRequest>& request,
                               BackendFileInputStreamPtr& stream) {
    KestrunTime watch;
    // Cleared before run, so a bad URL or failed connect leaves the caller with no stream.
    stream.reset();
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        auto path = std::make_shared<std::string>(url.getPath());
        // The stream shares the cached file system; its own client stream is opened by init.
        stream = std::make_shared<HdfsFileInputStream>(fs, path);
        // When init fails, the stream stays assigned but closed, and its reads answer "Stream
        // already closed".
        HandleCtxPtr result = stream->init();
        if (result->ok()) {
            KLOG(INFO) << "HdfsBackend successfully open " << *path << ", dur " << watch.elapsed2();
        }
        return result;
    });
}

HandleCtxPtr HdfsBackend::create(const std::shared_ptr<BeCreateRequest>& request,
                                 BackendFileOutputStreamPtr& stream) {
    KestrunTime watch;
    stream.reset();
    return run(*this, request->path, [&](const KestrunUrl& url, auto& fs) {
        auto path = std::make_shared<std::string>(url.getPath());
        // Inside the stream's init, append takes precedence over overwrite.
        stream = std::make_shared<HdfsFileOutputStream>(fs, path, request->append,
                                                        request->overwrite);
        HandleCtxPtr result = stream->init();
        if (result->ok()) {
            KLOG(INFO) << "HdfsBackend successfully create " << *path << ", dur "
                       << watch.elapsed2();
        }
        return result;
    });
}
