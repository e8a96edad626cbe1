/*
 * Declares the working body of the object-store cache-mode reader as a subclass of the client's
 * generic reader, overriding its init, close and submitQorTasks. Its per-file state is kept in
 * public fields: the variant, the cache read context, the inode, the object reader, the buffer
 * token and the cache connector. Sequential reads, random reads, small-file reads and slicelet
 * reads each have their own entry point, and readQor serves one blocklet range for a call.
 */
#pragma once

// The implementation of HalvexReaderQorImpl, visible to its source and its tests.

#include <memory>

#include "client/halvex_reader_impl.h"
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/read_task.h"

class BufferTokenRef;
class CacheConnector;
class CacheQorReader;
class CacheReadContext;

// Nested in HalvexReaderQorImpl, so only that class names it. It extends HalvexReaderImpl, whose
// init and close it replaces.
class HalvexReaderQorImpl::Impl : public HalvexReaderImpl {
  public:
    Impl(std::shared_ptr<LibclientMain> main, Variant variant);
    ~Impl() override;

    int init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle) override;
    void read(const std::shared_ptr<BlockletReaderReadCall>& call);
    void randomRead(const std::shared_ptr<BlockletReaderReadCall>& call);
    void close() override;
    void submitQorTasks(int64_t idx, uint64_t within, bool backendOnly) override;
    // Takes the same arguments as submitQorTasks but is not an override, so only code holding this
    // type can call it.
    void submitQorTasksAfterFail(int64_t idx, uint64_t within, bool backendOnly);
    int readSmallFile(char* buffer, int64_t offset, int64_t length);
    int readSlicelet(char* buffer, int64_t offset, int64_t length);
    int readQor(int32_t idx, int64_t within, int64_t len, char* buffer,
                const std::shared_ptr<BlockletReaderReadCall>& call);

    Variant variant;
    std::shared_ptr<CacheReadContext> context;
    bool cacheEnabled = false;
    bool sliceletEnabled = false;
    std::shared_ptr<InodeInfo> qorInode;
    // Starts at -1, before any read has set it.
    int64_t nextOffset = -1;
    std::shared_ptr<CacheQorReader> qorReader;
    std::shared_ptr<BufferTokenRef> bufferToken;
    std::shared_ptr<CacheConnector> cacheConnector;
    // False from construction on.
    bool closed = false;
    // The granted read buffer size.
    int64_t bufferSize = 0;
    // How long init waits for the read buffer's quota.
    int32_t bufferWaitSeconds = 30;

  private:
    // Its bool has the same role as the backendOnly argument that submitQorTasks takes, and it is
    // derived from one call.
    bool backendOnly(const std::shared_ptr<BlockletReaderReadCall>& call) const;
    ReadTaskPtr makeReadTask(int64_t i, int64_t idx, uint64_t within,
                             const BlockletLocationInfoPtr& location);
};
