// The fake connector's cache-on-write writer: local replicas in real files.

#include "testing/fake_cache_connector/fake_on_write_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "client/blocklet_buffer.h"
#include "client/replica_writer.h"
#include "common/inode_info.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"

namespace kestrun::testing {

namespace {

// Shared by every writer in the process; each constructor takes the next value, so two writers
// given the same blocklet id still create different file names.
std::atomic<uint64_t> fakeOnWriteSerial{0};

// Turns a null string pointer into an empty string, so recorded calls never dereference null.
std::string fakeOnWriteText(const StringPtr& s) { return s ? *s : std::string(); }

}  // namespace

FakeOnWriteCacheWriter::FakeOnWriteCacheWriter(std::shared_ptr<FakeCacheConnector> owner,
                                               std::shared_ptr<WriteCacheContext> context)
    : owner(std::move(owner)), context(std::move(context)), serial(++fakeOnWriteSerial) {
    // The first temporary directory is used only when the context, its list and that first entry
    // are all present; anything missing falls back to /tmp.
    if (this->context && this->context->tempDataDirs && !this->context->tempDataDirs->empty() &&
        this->context->tempDataDirs->front()) {
        dir = *this->context->tempDataDirs->front();
    } else {
        dir = "/tmp";
    }
}

// Only closes a still-open descriptor; replica files stay on disk, since only cleanUp removes
// them.
FakeOnWriteCacheWriter::~FakeOnWriteCacheWriter() { closeFile(); }

// Resets fd to -1, so a second call closes nothing.
void FakeOnWriteCacheWriter::closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Records the context's file name, kind and memory-cache flag, then answers from the OnWriteInit
// script; no file is touched here.
int32_t FakeOnWriteCacheWriter::init() {
    FakeCacheCall call;
    call.op = FakeCacheOp::OnWriteInit;
    if (context) {
        call.path = context->inode ? fakeOnWriteText(context->inode->fileName) : std::string();
        call.replica = context->kind;
        call.flag = context->memoryCache;
    }
    owner->record(std::move(call));
    auto outcome = owner->next(FakeCacheOp::OnWriteInit);
    if (outcome.action) outcome.action();
    return outcome.code;
}

// The call is recorded before the script is consulted. A nonzero outcome returns before any file
// work, and a null request, a negative length or a positive length without a buffer gives -1.
int32_t FakeOnWriteCacheWriter::write(const std::shared_ptr<CacheWriteRequest>& request) {
    FakeCacheCall call;
    call.op = FakeCacheOp::OnWrite;
    if (request) {
        call.blockletId = fakeOnWriteText(request->blockletId);
        call.offset = request->offset;
        call.length = request->length;
        call.flag = request->lastPiece;
    }
    owner->record(call);
    auto outcome = owner->next(FakeCacheOp::OnWrite);
    if (outcome.action) outcome.action();
    if (outcome.code != 0) return outcome.code;
    if (!request || request->length < 0 || (request->length > 0 && !request->buffer)) return -1;

    std::lock_guard<std::mutex> lock(mutex);
    // A different blocklet id, or a descriptor already closed by a last piece or by close, starts
    // a new file. It also resets the length and the handed-out marker, so the next
    // getLocalBlockletReplica reports it.
    if (call.blockletId != blockletId || fd < 0) {
        closeFile();
        blockletId = call.blockletId;
        path = dir + "/fake-cache-" + std::to_string(serial) + "-" + blockletId;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        files.push_back(path);
        length = 0;
        writing = true;
        handedLength = -1;
    }
    const auto* data = request->buffer ? request->buffer->data : nullptr;
    int64_t done = 0;
    // pwrite may write fewer bytes than asked, so the loop resumes where it stopped. For example,
    // 10 bytes at offset 4096 with 6 written continues with 4 bytes at 4102. A zero or negative
    // return gives -1.
    while (done < request->length) {
        const ssize_t n = ::pwrite(fd, data + done, static_cast<size_t>(request->length - done),
                                   request->offset + done);
        if (n <= 0) return -1;
        done += n;
    }
    // The replica length is the furthest end written, so pieces 0..100 then 200..250 give 250
    // whatever their order.
    length = std::max(length, request->offset + request->length);
    // The last piece closes the file and marks the replica finished.
    if (request->lastPiece) {
        closeFile();
        writing = false;
    }
    return 0;
}

// Gives null before any blocklet or when neither length nor writing changed since the last
// handout. After 100 bytes, one call gives length 100 writing true and the next gives null; after
// the last piece a call gives writing false.
std::shared_ptr<LocalBlockletReplica> FakeOnWriteCacheWriter::getLocalBlockletReplica() {
    std::lock_guard<std::mutex> lock(mutex);
    if (blockletId.empty() || (handedLength == length && handedWriting == writing)) return nullptr;
    handedLength = length;
    handedWriting = writing;
    auto replica = std::make_shared<LocalBlockletReplica>();
    replica->path = std::make_shared<std::string>(path);
    replica->offset = 0;
    replica->length = length;
    replica->blockletId = std::make_shared<std::string>(blockletId);
    replica->writing = writing;
    return replica;
}

int32_t FakeOnWriteCacheWriter::close() {
    FakeCacheCall call;
    call.op = FakeCacheOp::OnWriteClose;
    owner->record(std::move(call));
    auto outcome = owner->next(FakeCacheOp::OnWriteClose);
    if (outcome.action) outcome.action();
    std::lock_guard<std::mutex> lock(mutex);
    closeFile();
    return outcome.code;
}

// Removes every file this writer created, including closed ones; removal errors are ignored.
void FakeOnWriteCacheWriter::cleanUp() {
    FakeCacheCall call;
    call.op = FakeCacheOp::OnWriteCleanUp;
    owner->record(std::move(call));
    auto outcome = owner->next(FakeCacheOp::OnWriteCleanUp);
    if (outcome.action) outcome.action();
    std::lock_guard<std::mutex> lock(mutex);
    closeFile();
    for (const auto& file : files) std::remove(file.c_str());
    files.clear();
}

}  // namespace kestrun::testing
