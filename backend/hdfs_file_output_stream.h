#pragma once

// HdfsFileOutputStream: the backend output stream of one HDFS file, over one client output
// stream. init creates a new file (replacing an existing one only when asked to) or appends to an
// existing file, as the create request asked, making missing parent directories.
//
// flush cannot make data durable on WebHDFS: it reports a failure the upload already met, and the
// data is durable only once close answered 0. close reports any failure of the upload; after a
// failed close the stream stays open, and a later close reports the failure again.
//
// Threading: write, flush and close of one stream are serialised by its mutex; init is called
// once by HdfsBackend::create before the stream is handed out.

#include <memory>

#include "backend/backend_streams.h"
#include "common/string_ptr.h"

namespace Hdfs {
class FileSystem;
}

class HdfsFileOutputStream : public BackendFileOutputStream {
  public:
    HdfsFileOutputStream(std::shared_ptr<Hdfs::FileSystem> fs, StringPtr path, bool append,
                         bool overwrite = false);
    ~HdfsFileOutputStream() override;

    HandleCtxPtr init() override;
    HandleCtxPtr flush() override;
    HandleCtxPtr write(char const* data, long length) override;
    HandleCtxPtr close() override;

  private:
    class Impl;
    std::shared_ptr<Impl> impl;
};
