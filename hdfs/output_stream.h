// Writes one HDFS file through WebHDFS CREATE and APPEND requests, each sent to the data node the
// name node redirects to. Not safe for concurrent use; callers serialise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Hdfs {

class FileSystem;
class WebHdfs;

enum CreateFlag { Create = 1, Overwrite = 2, Append = 4, SyncBlock = 8 };

class OutputStream {
  public:
    OutputStream();
    // Drops unsent data without a request; call close to keep it.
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
    // Gathers data and sends it in chunks with APPEND requests. A failed send breaks the
    // stream: this and every later call, close included, raise the failure.
    void append(const char* buf, int64_t size);
    // WebHDFS has no way to make written data durable before the file is closed: flush only
    // checks the stream's state and keeps the gathered data for the next send. The data is
    // durable once close returned without raising.
    void flush();
    void sync() { flush(); }
    int64_t tell() const;
    // Sends what is left and closes the stream; raises when any send of the stream failed, so
    // a failed upload is never reported as a finished file.
    void close();

  private:
    void checkOpen() const;
    void send();

    std::shared_ptr<WebHdfs> web_;
    std::string path_;
    std::string buffer_;
    int64_t pos_ = 0;
    std::string failure_;
};

}  // namespace Hdfs
