// The stream-cache read context and the family's timed read.

#include "client/stream_cache_read_context.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/qor_op_context.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_uri.h"
#include "common/kestrun_url.h"
#include "common/kestrun_util.h"
#include "common/secret_mask.h"
#include "qor/torrimo_dezev_auth.h"
#include "rpc/iobuf.h"

namespace {

// What the reading thread of a timed read owns and the caller looks at under the mutex.
struct TimedRead {
    // The mutex guards done, result and data. The reading thread sets all three and then notifies,
    // so the caller reads result and data only after it has seen done under the lock.
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    HandleCtxPtr result;
    IOBufPtr data;
};

}  // namespace

// Reads exactly `length` bytes at `position` on a detached thread and waits up to `timeoutMs` for
// them. The shared TimedRead outlives whichever side finishes last, so a read that completes after
// the caller returned writes only into that state, never into `chain`.
HandleCtxPtr timedReadExactly(const BackendFileInputStreamPtr& stream, int64_t position,
                              int64_t length, int64_t timeoutMs, IOBufPtr& chain,
                              const std::string& what) {
    auto task = std::make_shared<TimedRead>();
    try {
        // The lambda captures the stream and the task by shared pointer, which keeps both alive
        // for the thread after this function returns.
        std::thread([task, stream, position, length] {
            IOBufPtr data;
            auto result = readExactly(stream, position, length, data);
            std::lock_guard<std::mutex> lock(task->mutex);
            task->result = result;
            task->data = data;
            task->done = true;
            task->cond.notify_one();
        }).detach();
    } catch (const std::system_error& e) {
        // A thread that cannot be started is reported with the time-out code, so the caller sees
        // the same error kind for both failures.
        const std::string text = std::string("Cannot start a timed read: ") + e.what();
        return std::make_shared<HandleCtx>(ErrorCode::kQorReadTimeout, text.c_str());
    }
    std::unique_lock<std::mutex> lock(task->mutex);
    // A negative time-out is clamped to zero. wait_for with a predicate still checks done first,
    // so a read that has already finished is taken even with a zero limit.
    const auto limit = std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
    // On time-out the reading thread keeps running; its result is dropped and `chain` is left as
    // it was.
    if (!task->cond.wait_for(lock, limit, [&] { return task->done; })) {
        KLOG(WARNING) << "Qor read timeout for " << what << ", range " << position << "~" << length;
        const std::string text = "Qor read timeout for " + what;
        return std::make_shared<HandleCtx>(ErrorCode::kQorReadTimeout, text.c_str());
    }
    if (task->result->code == 0) {
        KLOG(INFO) << "Successfully read qor " << what << ", range " << position << "~" << length
                   << ", error " << task->result->code;
        // The read bytes are appended after anything `chain` already holds; a null chain is
        // created first.
        if (!chain) chain = std::make_shared<rpc::IOBuf>();
        chain->append(*task->data);
    } else {
        KLOG(WARNING) << "Failed to read qor " << what << ", range " << position << "~" << length
                      << ", error " << task->result->code;
    }
    return task->result;
}

int StreamCacheReadContext::init() {
    // Returns -1 when the inode or its file name is missing or empty.
    const StringPtr filePath = inode ? inode->fileName : nullptr;
    if (!filePath || filePath->empty()) return -1;
    KestrunUri uri(*filePath);
    if (!uri.isValid()) {
        KLOG(ERROR) << "Invalid path " << *filePath;
        return -1;
    }
    const std::string name = uri.getNs();
    // The cache-mode namespace needs no backend, so init succeeds with the bucket, key prefix and
    // operation context unset. Reads on such a context then fail in openBlocklet with
    // noBackendUrl.
    if (name == *CACHE_MODE_NS_NAME) return 0;
    auto manager = main ? main->getNamespaceManager() : nullptr;
    // The namespace lookup is keyed by the connector pointer of the request header, or by 0 when
    // there is no header.
    const int64_t handle = requestHeader ? requestHeader->getConnectorPtr() : 0;
    auto info =
        manager ? manager->getNamespaceInfo(std::make_shared<std::string>(name), handle) : nullptr;
    const StringPtr backendUri = info ? info->getUri() : nullptr;
    if (!backendUri || backendUri->empty()) {
        KLOG(WARNING) << "Cannot find namespace " << name;
        return -1;
    }
    KestrunUrl url(*backendUri);
    if (!url.isValid()) {
        KLOG(WARNING) << "Namespace " << name
                      << " is invalid: backend uri = " << maskUrlUserInfo(*backendUri);
        return -1;
    }
    bucket = std::make_shared<std::string>(url.getBucket());
    keyPrefix = std::make_shared<std::string>(url.getPath());
    // Both the bucket and the key prefix must be non-empty, since every blocklet object is named
    // under them.
    if (bucket->empty() || keyPrefix->empty()) {
        KLOG(WARNING) << "Invalid read path found being not able to parse:" << *filePath;
        return -1;
    }
    auto credential = TorrimoDezevAuth::getInstance()->getQorCredential(
        info->getAccessKey(), info->getAccessSecret(), nullptr);
    // The credential comes from the namespace's access key and secret.
    opContext = std::make_shared<QorOpContext>(credential);
    // The header's endpoint replaces the URI's; its addressing, https, retry and time-out
    // settings apply as they do to every other object-store read of the request.
    if (requestHeader) {
        applyRequestHeaderSettings(*opContext, *requestHeader, url.getEndpoint());
    } else {
        // Without a header, only the endpoint of the backend URI is set.
        opContext->setEndpoint(std::make_shared<std::string>(url.getEndpoint()));
    }
    return 0;
}

StringPtr StreamCacheReadContext::getBlobId() { return inode ? inode->fileId : nullptr; }

StringPtr StreamCacheReadContext::getBlockletId(int32_t index) {
    const StringPtr id = getBlobId();
    // A blocklet id is the blob id, a dash and the index: blob "abc" with index 3 gives "abc-3".
    return std::make_shared<std::string>((id ? *id : std::string()) + "-" + std::to_string(index));
}

StringPtr StreamCacheReadContext::getBlockletObject(int32_t index) {
    // Returns null until init has set the bucket, so reads before init, or in the cache-mode
    // namespace, find no object.
    if (!bucket || bucket->empty() || !keyPrefix) return nullptr;
    return KestrunUtil::getQorFullPath(bucket, keyPrefix, getBlockletId(index));
}

HandleCtxPtr StreamCacheReadContext::openBlocklet(int32_t index, BackendFileInputStreamPtr& stream,
                                                  StringPtr& url) {
    // `url` is set on every path, and is null when there is no object, so callers can name the
    // object in messages.
    url = getBlockletObject(index);
    if (!url) return noBackendUrl();
    return openBackend(url, stream);
}

// Each read opens its own stream on blocklet `index` and reads `length` bytes at `offset` within
// it; a failed open is returned as it is.
HandleCtxPtr StreamCacheReadContext::readBackend(char* destination, int32_t index, int64_t offset,
                                                 int64_t length, BlockletLocationInfoPtr) {
    BackendFileInputStreamPtr stream;
    StringPtr url;
    auto opened = openBlocklet(index, stream, url);
    if (opened->code != 0) return opened;
    return readExactly(stream, offset, length, destination);
}

HandleCtxPtr StreamCacheReadContext::readBackendIOBuf(IOBufPtr& chain, int32_t index,
                                                      int64_t offset, int64_t length) {
    BackendFileInputStreamPtr stream;
    StringPtr url;
    auto opened = openBlocklet(index, stream, url);
    if (opened->code != 0) return opened;
    return readExactly(stream, offset, length, chain);
}

HandleCtxPtr StreamCacheReadContext::randomReadBackend(char* destination, int64_t offset,
                                                       int64_t length, BlockletLocationListPtr) {
    // Splits the file range at blocklet boundaries and reads each piece from its own blocklet.
    // With 8 MiB blocklets, offset 8388508 and length 300 read 100 bytes at 8388508 of blocklet 0,
    // then 200 bytes at 0 of blocklet 1. A zero length reads nothing and succeeds. The first
    // failure is returned, with the earlier pieces already copied into destination.
    const int64_t end = offset + length;
    int64_t position = offset;
    int64_t done = 0;
    while (position < end) {
        const int32_t index = static_cast<int32_t>(position / kBlockletSize);
        const int64_t within = position % kBlockletSize;
        const int64_t chunk = std::min(end - position, kBlockletSize - within);
        auto result = readBackend(destination + done, index, within, chunk, nullptr);
        if (result->code != 0) return result;
        position += chunk;
        done += chunk;
    }
    return std::make_shared<HandleCtx>();
}

HandleCtxPtr StreamCacheReadContext::readBackendWithTimeout(IOBufPtr& chain, int32_t index,
                                                            int64_t offset, int64_t length,
                                                            int64_t timeoutMs) {
    BackendFileInputStreamPtr stream;
    StringPtr url;
    auto opened = openBlocklet(index, stream, url);
    if (opened->code != 0) return opened;
    // The object URL names the read in the time-out and failure messages.
    return timedReadExactly(stream, offset, length, timeoutMs, chain, *url);
}
