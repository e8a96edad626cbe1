#pragma once

// HdfsFileInputStream: the backend input stream of one HDFS file, over one client input stream.
// It keeps two positions: where the caller's next sequential read starts, and where the client
// stream stands after the last read through this object; the client is asked to seek only when a
// read starts somewhere else (a lazy seek).
//
// Every read fills exactly the bytes asked for or fails with 23013 and the client's message
// (reading past the end of the file included); a failed read leaves both positions as they were.
// A stream whose init failed stays closed: its reads answer "Stream already closed".
//
// Threading: reads, seek and close of one stream are serialised by its mutex; init is called
// once by HdfsBackend::open before the stream is handed out.

#include <memory>

#include "backend/backend_streams.h"
#include "common/string_ptr.h"

namespace Hdfs {
class FileSystem;
}

class HdfsFileInputStream : public BackendFileInputStream {
  public:
    HdfsFileInputStream(std::shared_ptr<Hdfs::FileSystem> fs, StringPtr path);
    ~HdfsFileInputStream() override;

    HandleCtxPtr init() override;
    HandleCtxPtr readFully(char* buffer, int length) override;
    HandleCtxPtr readFully(IOBufPtr& chain, int length) override;
    HandleCtxPtr seek(long position) override;
    HandleCtxPtr readFully(long position, char* buffer, int length) override;
    HandleCtxPtr readFully(long position, IOBufPtr& chain, int length) override;
    // Not supported: always 23013 "Hdfs input stream does not support read total file".
    HandleCtxPtr readFully(IOBufPtr& chain) override;
    void close() override;

  private:
    class Impl;
    std::shared_ptr<Impl> impl;
};
