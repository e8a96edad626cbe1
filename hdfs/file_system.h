// A connection to one HDFS cluster through its name nodes' WebHDFS REST interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hdfs/config.h"
#include "hdfs/exception.h"
#include "hdfs/file_status.h"

namespace Hdfs {

class WebHdfs;

// Every call raises an HdfsException subclass on failure: a RemoteException reply maps by its
// exception name (FileNotFoundException, AccessControlException, FileAlreadyExistsException,
// AlreadyBeingCreatedException, StandbyException as NameNodeStandbyException,
// UnsupportedOperationException), anything else is HdfsIOException with the server's message.
// Calls on a file system that is not connected raise HdfsIOException "FileSystem: not connected.".
// Paths are absolute; a path with a ".." component is refused before any request is made.
class FileSystem {
  public:
    explicit FileSystem(const Config& conf);
    ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // `uri` is "hdfs://[user@]authority[/...]". The user is, in order: `username`, the URI's
    // user, "hadoop.user.name" of the configuration; `token` (or the configured delegation
    // token) replaces user.name when given. Checks that a name node answers.
    void connect(const char* uri);
    void connect(const char* uri, const char* username, const char* token);
    void disconnect();
    bool isConnected() const;
    std::string getUser() const;

    FileStatus getFileStatus(const char* path) const;
    bool exist(const char* path) const;
    // Every direct child of a directory, in the server's order, paged with LISTSTATUS_BATCH.
    std::vector<FileStatus> listAllDirectoryItems(const char* path,
                                                  bool needLocation = false) const;
    // The bool results follow the name node's answer: false means nothing was done.
    bool mkdirs(const char* path, const Permission& permission) const;
    bool deletePath(const char* path, bool recursive) const;
    bool rename(const char* src, const char* dst) const;
    bool truncate(const char* path, int64_t length) const;
    ContentSummary getContentSummary(const char* path) const;

    // The connection the streams send their requests through.
    std::shared_ptr<WebHdfs> webHdfs() const;

  private:
    Config conf_;
    std::shared_ptr<WebHdfs> impl_;
};

}  // namespace Hdfs
