#pragma once

// HdfsService: the HDFS mode's service object. It answers whether the data cache and the metadata
// cache are enabled, hands out the runtime's backend router (with its object-store, S3 and HDFS
// backends) and a download pool made on first use. The pool's workers stay joinable: the service
// stops and joins them when it goes, so no worker outlives its pool.
//
// Any thread may call it; only the pool's creation is guarded. The root must have run (or been
// bound to a runtime) before the service is made.

#include <memory>

class FixedThreadPool;
class FsBackend;
class LibHdfsMain;

namespace kestrun::modes::hdfs {

class HdfsService {
  public:
    explicit HdfsService(std::shared_ptr<LibHdfsMain> main);
    virtual ~HdfsService();
    HdfsService(const HdfsService&) = delete;
    HdfsService& operator=(const HdfsService&) = delete;

    void start() {}
    // Logs only; the pool keeps running until the service is destroyed.
    void stop();

    std::shared_ptr<FsBackend> getFsBackend() const;
    // "vnf.cache.data-cache.enable".
    bool supportHdfs() const;
    // False when the namespace-service address option holds no value at all; otherwise
    // "vnf.cache.meta-cache.enable".
    bool supportMetadataHdfs() const;
    // "QorDownload": the download thread count and queue size of the options; started on first use.
    std::shared_ptr<FixedThreadPool> getDownloadThreadPool();

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};

}  // namespace kestrun::modes::hdfs
