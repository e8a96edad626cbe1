#pragma once

// FakeOnWriteCacheWriter: the cache-on-write writer of FakeCacheConnector. Each blocklet it is
// given is kept as a real local replica, a file "fake-cache-<n>-<blocklet id>" (0600, created
// anew) in the first of the context's temporary directories, so the writer under test can upload
// it. getLocalBlockletReplica describes the blocklet written last while its length or state
// changed since the previous call; the replica stops `writing` once the blocklet's last piece
// (CacheWriteRequest::lastPiece) went in. cleanUp removes the replica files still there; close
// leaves them (the cached copy).
//
// Each operation is recorded with its owner and answered from its script (OnWriteInit, OnWrite,
// OnWriteClose, OnWriteCleanUp); a write whose outcome is not 0 writes nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/blocklet_cache_io.h"

class LocalBlockletReplica;

namespace kestrun::testing {

class FakeCacheConnector;

class FakeOnWriteCacheWriter : public OnWriteCacheWriter {
  public:
    FakeOnWriteCacheWriter(std::shared_ptr<FakeCacheConnector> owner,
                           std::shared_ptr<WriteCacheContext> context);
    ~FakeOnWriteCacheWriter() override;

    int32_t init() override;
    int32_t write(const std::shared_ptr<CacheWriteRequest>& request) override;
    int32_t close() override;
    void cleanUp() override;
    std::shared_ptr<LocalBlockletReplica> getLocalBlockletReplica() override;

  private:
    void closeFile();

    std::shared_ptr<FakeCacheConnector> owner;
    std::shared_ptr<WriteCacheContext> context;
    std::mutex mutex;
    std::string dir;
    uint64_t serial = 0;
    std::string blockletId;  // the blocklet written last
    std::string path;
    int fd = -1;
    int64_t length = 0;
    bool writing = false;
    int64_t handedLength = -1;  // the replica last handed out
    bool handedWriting = false;
    std::vector<std::string> files;
};

}  // namespace kestrun::testing
