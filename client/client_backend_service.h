#pragma once

// ClientBackendService: the runtime's holder of the storage backends and of the two pools that
// move object data. It builds, once, the object-store and S3 backends behind one FsBackend router
// (the HDFS backend joins the router where it is built), and hands out the router to the read
// contexts, calls, readers and writers. The "QorDownload" pool runs the readers' read-ahead
// tasks, the "QorUpload" pool the writers' part uploads; each is created on first use, started
// and detached, and lives until the process ends. A full pool queue runs a submitted task on the
// submitting thread, which throttles the submitter instead of refusing the task.
//
// Threading: the backends and the options are set in the constructor and never replaced; a pool
// is created once under its own mutex and published atomically, so callers that find it made take
// no lock.

#include <memory>

class FixedThreadPool;
class FsBackend;
class LibclientMain;
class QorBackend;

class ClientBackendService {
  public:
    explicit ClientBackendService(std::shared_ptr<LibclientMain> main);
    virtual ~ClientBackendService();
    ClientBackendService(const ClientBackendService&) = delete;
    ClientBackendService& operator=(const ClientBackendService&) = delete;

    void start() {}
    // Logs only: the pools' workers were detached and run on.
    void stop();

    std::shared_ptr<FsBackend> getFsBackend() const;
    std::shared_ptr<QorBackend> getQorBackend() const;
    // Created, started and detached on the first call.
    std::shared_ptr<FixedThreadPool> getUploadThreadPool();
    std::shared_ptr<FixedThreadPool> getDownloadThreadPool();

    // "vnf.cache.data-cache.enable".
    bool supportCache() const;
    // False when the namespace-service address option holds no value at all; otherwise
    // "vnf.cache.meta-cache.enable".
    bool supportMetadataCache() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
