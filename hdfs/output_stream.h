// Writes one HDFS file through WebHDFS CREATE and APPEND requests, each sent to the data node the
// name node redirects to. Written bytes stream to the data node as the body of one APPEND
// request that stays open while the caller keeps writing (a new one starts after an idle pause),
// so memory use does not grow with the file. Not safe for concurrent use; callers serialise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hdfs/web_hdfs.h"

namespace Hdfs {

class FileSystem;

enum CreateFlag { Create = 1, Overwrite = 2, Append = 4, SyncBlock = 8 };

class OutputStream {
  public:
    OutputStream();
    // Abandons a stream that was not closed: a running upload is cut short and fails at the
    // data node. Call close to keep the data.
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // `flag`: Create makes a new file (an existing one raises FileAlreadyExistsException unless
    // Overwrite is set); Append adds to an existing file, and with Create also makes a missing
    // one. Without `createParent` a missing parent directory raises FileNotFoundException.
    // Replication and block size are left to the cluster (WebHDFS takes them as hints only; 0
    // means the default). On failure the stream stays closed.
    void open(FileSystem& fs, const char* path, int flag = Create, int permission = 0644,
              bool createParent = false, int replication = 0, int64_t blockSize = 0);
    // Streams the bytes to the data node (waiting while the request's buffer is full). A failed
    // upload breaks the stream: this and every later call, close included, raise the failure.
    void append(const char* buf, int64_t size);
    // WebHDFS has no way to make written data durable before the file is closed: flush only
    // checks the stream's state (it raises a failure the upload already met) and does not wait
    // for the data node. The data is durable once close returned without raising.
    void flush();
    void sync() { flush(); }
    int64_t tell() const;
    // Ends the upload, waits for the data node's answer and closes the stream; raises when any
    // upload of the stream failed, so a failed upload is never reported as a finished file.
    void close();

  private:
    void checkOpen() const;
    // Runs `step` on the upload; a failure breaks the stream.
    template <typename Step>
    void guarded(Step step);
    void endUpload();

    std::shared_ptr<WebHdfs> web_;
    std::string path_;
    int64_t pos_ = 0;
    std::string failure_;
    std::unique_ptr<WebHdfs::Upload> upload_;  // declared after web_: it ends first
};

}  // namespace Hdfs
