#pragma once

// Write contexts: what a writer backend needs to know of one file opened for writing.
//
//   LibclientWriteContext   base of every write context: the file's path and the request it came
//                           with.
//   CacheWriteContext       a cache-mode file of an object-store namespace: its status, the write
//                           buffer size, storage class, checksum, the backend URL the writer
//                           backend fills in and, for files written flushable, the flush
//                           information (flag and staging directory), and whether the written
//                           bytes go after the file's present content.
//
// A context belongs to one open file; its owner and the file's writer use it from one thread at a
// time.

#include <cstdint>
#include <memory>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class InodeInfo;

class LibclientWriteContext {
  public:
    using RequestHeaderPtr = std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>;

    LibclientWriteContext() = default;
    LibclientWriteContext(StringPtr path, RequestHeaderPtr header)
        : path(std::move(path)), requestHeader(std::move(header)) {}
    virtual ~LibclientWriteContext() = default;

    // The namespace mode of the file: 2 for the object-store modes, 1 for block mode.
    virtual int32_t getNsMode() const { return 2; }

    StringPtr path;
    RequestHeaderPtr requestHeader;
};

class CacheWriteContext : public LibclientWriteContext {
  public:
    static constexpr int32_t kDefaultBufferSize = 1048576;

    using LibclientWriteContext::LibclientWriteContext;
    ~CacheWriteContext() override = default;

    // The file's status; its file name is the cache-mode path the writers write.
    std::shared_ptr<InodeInfo> inode;
    // Asked for by the creator; the writer stores back what the memory quota granted.
    int32_t bufferSize = kDefaultBufferSize;
    // 1 Standard, 2 IA, 3 Archive, 4 ColdArchive.
    int32_t storageClass = 1;
    // Sent as object metadata; the writer stores an empty text when it is null.
    StringPtr checksum;
    // The text of the file's backend URL, filled by the writer backend's init.
    StringPtr backendUrl;
    // Absent when the file is not written flushable.
    std::shared_ptr<kestrun::protocol::type::FlushInfoProto> flushInfo;
    // The written bytes follow the file's present content, whose size and ETag `inode` gives;
    // otherwise the written bytes replace the file.
    bool append = false;
};
