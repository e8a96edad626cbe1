#pragma once

// CacheCommonWriter: the staged multipart writer of an object-store cache-mode file that is not
// written flushable. Written bytes go to 8 MiB local part files; full parts are uploaded in the
// background as a multipart upload; a file below 8 MiB is sent with one put at close and an empty
// file as an empty object. `flushMultipartUpload` uploads what was written so far as parts and
// reports them, leaving the upload open; the open part goes up however short it is, and a store
// refuses to complete an upload whose parts other than the last are below its minimum (5 MiB on
// S3), so writing on after such a flush makes the completion at close fail, reported on the close
// call. `directUpload` puts a whole object from one buffer; `flush` is not supported. Any failure
// makes the writer fail for good and aborts its multipart upload once its running part uploads
// have ended, so no upload is left behind by a failed writer; nor by one cleaned up unclosed.

#include <memory>

#include "modes/qor/cache_abstract_writer.h"

class CacheWriterCore;
class LibQorMain;

class CacheCommonWriter : public CacheForwardingWriter {
  public:
    explicit CacheCommonWriter(std::shared_ptr<LibQorMain> main);
    ~CacheCommonWriter() override;

    class Impl;
    // The shared writer state, for observers.
    const CacheWriterCore& core() const;
    // How long init waits for the write-buffer quota (30 seconds); set before init.
    void setBufferWaitSeconds(int32_t seconds);

  protected:
    // The shared writer state, for a writer of another store to set up before init.
    CacheWriterCore& mutableCore();

  private:
    explicit CacheCommonWriter(std::shared_ptr<Impl> made);
    std::shared_ptr<Impl> impl;
};
