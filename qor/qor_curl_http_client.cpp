/*
 * Sends object-store requests through pooled libcurl easy handles, one blocking transfer per
 * attempt. sendQorRequest resets the response, builds the header list, borrows a handle from the
 * process-wide pool and points its read, write and header callbacks at a TransferState on its own
 * stack. The callbacks stream the request body out and gather the reply into 1 MiB blocks that a
 * small cache recycles. Afterwards the handle is reset, replaced when the transfer failed at the
 * transport level, and returned to the pool.
 */
#include "qor/qor_curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_utils.h"
#include "rpc/http_settings.h"
#include "rpc/iobuf.h"

namespace {

// Received bytes are gathered into blocks of this size before they join the body, so that a
// large body is a few hundred blocks rather than one per (16 KiB) piece the library hands over.
constexpr size_t kGatherBytes = 1 << 20;

// Released gather blocks kept for reuse (up to the HTTP channels' max_cached_body_blocks), so
// that large bodies do not fault fresh pages in for every reply.
struct GatherCache {
    std::mutex mu;
    std::vector<char*> free;
};

GatherCache& gatherCache() {
    static GatherCache* cache = new GatherCache();  // used up to process exit
    return *cache;
}

// The newest freed block comes first; otherwise a fresh malloc, which may be null and is checked
// by recvBody.
char* takeGather() {
    GatherCache& c = gatherCache();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        if (!c.free.empty()) {
            char* b = c.free.back();
            c.free.pop_back();
            return b;
        }
    }
    return static_cast<char*>(std::malloc(kGatherBytes));
}

// The signature fits the IOBuf user-data deleter. The limit is read on every return: with 8 blocks
// kept and a limit of 8, the block is freed.
void returnGather(void* block) {
    GatherCache& c = gatherCache();
    const int64_t keep = rpc::GetHttpSettings().max_cached_body_blocks.load();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        if (static_cast<int64_t>(c.free.size()) < keep) {
            c.free.push_back(static_cast<char*>(block));
            return;
        }
    }
    std::free(block);
}

// Per-transfer state shared by the three callbacks through libcurl's data pointers. It lives on
// sendQorRequest's stack, so the handle must not refer to it after that call.
struct TransferState {
    QorAbstractHttpRequest* request = nullptr;
    QorAbstractHttpResponse* response = nullptr;
    int64_t bodyLength = 0;
    int64_t transferred = 0;
    int64_t received = 0;
    // True until the first reply byte. recvBody installs a fresh body once, and a flag still true
    // after the transfer means the reply had no body.
    bool firstChunk = true;
    char* gather = nullptr;
    size_t gathered = 0;

    ~TransferState() {
        if (gather) returnGather(gather);
    }
    // Hands the gathered bytes to the response body.
    void flush() {
        if (!gather) return;
        // A filled block is lent to the body with returnGather as its deleter, so it returns to
        // the cache when the body lets go. An empty block, or one with no body, is returned at
        // once.
        const auto& body = response ? response->getRespBody() : nullptr;
        if (body && gathered > 0) {
            body->append_user_data(gather, gathered, &returnGather);
        } else {
            returnGather(gather);
        }
        gather = nullptr;
        gathered = 0;
    }
};

// libcurl's read callback: copies the next slice from offset `transferred`, and returning 0 ends
// the upload. Example: bodyLength 10, transferred 8 and a 16384-byte buffer give 2 bytes.
size_t sendBody(char* buf, size_t size, size_t count, void* data) {
    auto* st = static_cast<TransferState*>(data);
    if (!st || !st->request) return 0;
    size_t n = size * count;
    if (n == 0) return 0;
    if (st->bodyLength > 0)
        n = std::min<size_t>(n, static_cast<size_t>(st->bodyLength - st->transferred));
    if (st->request->isPortalBody()) {
        rpc::IOBuf* portal = st->request->getPortal();
        n = portal ? portal->copy_to(buf, n, static_cast<size_t>(st->transferred)) : 0;
    } else {
        const StringPtr& body = st->request->getBody();
        // A string slice is copied only when it fits whole; otherwise 0 ends the upload.
        if (body && static_cast<size_t>(st->transferred) + n <= body->size()) {
            std::memcpy(buf, body->data() + st->transferred, n);
        } else {
            n = 0;
        }
    }
    st->transferred += static_cast<int64_t>(n);
    return n;
}

// libcurl's write callback. Returning anything other than n (here n + 1) makes libcurl abort the
// transfer with a write error.
size_t recvBody(char* data, size_t size, size_t count, void* user) {
    auto* st = static_cast<TransferState*>(user);
    const size_t n = size * count;
    if (!st || !st->response || n == 0) return n + 1;
    // The first chunk of each transfer replaces any body from an earlier attempt with an empty
    // one.
    if (st->firstChunk) {
        rpc::IOBuf fresh;
        st->response->setRespBody(fresh);
        st->firstChunk = false;
    }
    if (!st->response->getRespBody()) return n + 1;
    size_t done = 0;
    while (done < n) {
        if (!st->gather) {
            st->gather = takeGather();
            if (!st->gather) return n + 1;
        }
        // Example: with 1,040,000 bytes gathered and a 16,384-byte chunk, 8,576 bytes fill the
        // block and flush it, and the other 7,808 start a new one.
        const size_t k = std::min(n - done, kGatherBytes - st->gathered);
        std::memcpy(st->gather + st->gathered, data + done, k);
        st->gathered += k;
        done += k;
        if (st->gathered == kGatherBytes) st->flush();
    }
    st->received += static_cast<int64_t>(n);
    return n;
}

// Called once per header line, the status line and blank line included; lines without a colon are
// skipped. The name keeps its case, and the value loses leading blanks and the trailing CR LF:
// "x-qor-request-id: abc\r\n" gives "abc".
size_t recvHeaders(char* data, size_t size, size_t count, void* user) {
    auto* st = static_cast<TransferState*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    const size_t colon = line.find(':');
    if (st && st->response && colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        size_t b = colon + 1;
        while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
        size_t e = line.rfind('\r');
        if (e == std::string_view::npos || e < b) e = line.size();
        if (e > b && line[e - 1] == '\n') --e;
        std::string value(line.substr(b, e > b ? e - b : 0));
        KVLOG(99) << "Response header " << name << ", value " << value;
        st->response->setHeader(name, std::make_shared<std::string>(std::move(value)));
    }
    return n;
}

}  // namespace

QorCurlPool& qorCurlPool() {
    static QorCurlPool* pool = new QorCurlPool();  // lives to process exit
    return *pool;
}

QorCurlPool::QorCurlPool() { curl_global_init(CURL_GLOBAL_ALL); }

QorCurlPool::~QorCurlPool() {
    shutdown_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (void* h : items_) curl_easy_cleanup(static_cast<CURL*>(h));
    items_.clear();
}

// Process-wide: the last client built sets these, and each handle picks them up through setOptions
// at its next Acquire or release.
void QorCurlPool::setTimeouts(int timeoutMs, int connectTimeoutMs, int idleTimeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.timeoutMs = timeoutMs;
    settings_.connectTimeoutMs = connectTimeoutMs;
    settings_.idleTimeoutMs = idleTimeoutMs;
}

void QorCurlPool::setTls(const std::string& caFile, bool verifyPeer) {
    if (!verifyPeer) {
        KLOG(WARNING) << "TLS certificate verification of the object store is turned off";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.caFile = caFile;
    settings_.verifyPeer = verifyPeer;
}

void QorCurlPool::setMaxSizeForTesting(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.maxSize = n;
}

int QorCurlPool::createdCount() {
    std::lock_guard<std::mutex> lock(growMutex_);
    return createdCount_;
}

// Settings are copied under the lock and applied without it. NOSIGNAL keeps libcurl's time-outs
// from using signals in a threaded process, and VERIFYHOST 2 checks the certificate name.
// Connection age is in seconds, at least 1: 500 ms gives 1 s.
void QorCurlPool::setOptions(void* handle) {
    QorCurlSettings s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = settings_;
    }
    CURL* h = static_cast<CURL*>(handle);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeoutMs));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::max(1, s.idleTimeoutMs / 1000)));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.verifyPeer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.verifyPeer ? 2L : 0L);
    if (!s.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.caFile.c_str());
}

// Pops an idle handle if there is one. Otherwise one thread at a time adds a batch, doubling the
// count up to maxSize: with a limit of 10 it goes 0, 2, 6, 10. Borrowers then wait up to
// borrowWaitMs, or the request time-out, and get null on time-out or shutdown.
void* QorCurlPool::Acquire() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!items_.empty() && !shutdown_) {
            void* h = items_.back();
            items_.pop_back();
            lock.unlock();
            setOptions(h);
            return h;
        }
    }
    {
        std::lock_guard<std::mutex> grow(growMutex_);
        int maxSize = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            maxSize = settings_.maxSize;
        }
        const int c = createdCount_;
        if (c < maxSize) {
            const int k = c == 0 ? std::min(2, maxSize) : std::min(2 * c, maxSize - c);
            int made = 0;
            for (int i = 0; i < k; ++i) {
                CURL* h = curl_easy_init();
                if (!h) break;
                setOptions(h);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    items_.push_back(h);
                }
                cond_.notify_one();
                ++made;
            }
            createdCount_ += made;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const int waitMs = settings_.borrowWaitMs > 0 ? settings_.borrowWaitMs : settings_.timeoutMs;
    const bool got = cond_.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 1)),
                                    [this] { return shutdown_ || !items_.empty(); });
    if (!got || shutdown_) return nullptr;
    void* h = items_.back();
    items_.pop_back();
    lock.unlock();
    setOptions(h);  // settings may have changed while it was idle
    return h;
}

void QorCurlPool::Release(void* handle) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(handle);
    }
    cond_.notify_one();
}

QorCurlHttpClient::QorCurlHttpClient(int timeoutMs, int connectionTimeoutMs, int idleTimeoutMs) {
    qorCurlPool().setTimeouts(timeoutMs, connectionTimeoutMs, idleTimeoutMs);
}

void QorCurlHttpClient::sendQorRequest(const std::shared_ptr<QorAbstractHttpRequest>& request,
                                       std::shared_ptr<QorAbstractHttpResponse>& response) {
    QorAbstractHttpRequest& req = *request;
    QorAbstractHttpResponse& resp = *response;
    resp.reset();
    if (!checkKeys(resp) || !prepare(req, resp)) return;
    // Host goes into the request's own header map and is overwritten with the current host on
    // every attempt.
    req.getHeaders()["Host"] = req.getHost();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : req.getHeaders()) {
        if (!value || value->empty()) continue;
        if (QorUtils::isSecretHeaderName(name)) {
            KVLOG(99) << "Request header " << name;
        } else {
            KVLOG(99) << "Request header " << name << ", value " << *value;
        }
        list = curl_slist_append(list, (name + ": " + *value).c_str());
    }
    // An empty Expect header stops libcurl from adding Expect: 100-continue to uploads, so the
    // body is sent without waiting for the server.
    list = curl_slist_append(list, "Expect:");
    CURL* h = static_cast<CURL*>(qorCurlPool().Acquire());
    if (!h) {
        curl_slist_free_all(list);
        resp.setStatus(
            ErrorCode::kOperationNotSupportedByStore,
            std::make_shared<std::string>("Failed to connect QOR service: " + *req.getEndpoint()));
        return;
    }
    TransferState st;
    st.request = &req;
    st.response = &resp;
    if (req.isPortalBody()) {
        st.bodyLength = req.getPortal() ? static_cast<int64_t>(req.getPortal()->size()) : 0;
    } else if (req.getBody() && !req.getBody()->empty()) {
        st.bodyLength = static_cast<int64_t>(req.getBody()->size());
    }
    const std::string& url = *req.getUrl();
    // libcurl writes failure detail here during perform. It must outlive the transfer, and it
    // starts empty so a failure with no detail appends nothing.
    char errorBuffer[CURL_ERROR_SIZE];
    errorBuffer[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    switch (req.getMethod()) {
        case HEAD:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case PUT:
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.bodyLength));
            break;
        case POST:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(st.bodyLength));
            break;
        case DELETE:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        default:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, qor::kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, recvHeaders);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, recvBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, sendBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &st);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    KVLOG(99) << "Send request to " << url << " method "
              << QorUtils::httpMethodToString(req.getMethod());
    const CURLcode rc = curl_easy_perform(h);
    // The last partial block joins the body before the outcome is judged.
    st.flush();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Success means CURLE_OK with a 2xx status. An HTTP error keeps its status as the code (404
    // gives 404, with the text "No error ERROR_CODE : 404") and its body stays in the response; a
    // transport failure takes its code from libcurl's text.
    if (rc == CURLE_OK && status >= 200 && status <= 299) {
        KVLOG(99) << "Successful send request to " << url;
        // A reply without body (HEAD, 204) still leaves an empty body, never an earlier one.
        if (st.firstChunk) {
            rpc::IOBuf empty;
            resp.setRespBody(empty);
        }
    } else {
        std::string text = curl_easy_strerror(rc);
        if (rc != CURLE_OK) text += std::string(".") + errorBuffer;
        KVLOG(99) << "Failed to send request to " << url << ", Error " << text;
        const int code = rc == CURLE_OK ? static_cast<int>(status) : parseHttpRetCode(text);
        resp.setStatus(
            code, std::make_shared<std::string>(text + " ERROR_CODE : " + std::to_string(status)));
    }
    // Reset clears every option, including the pointers to st, list and errorBuffer, which die
    // with this call.
    curl_easy_reset(h);
    // After a transport failure the handle is swapped for a fresh one, dropping its connections;
    // if no new handle can be made, the old one is kept.
    if (rc != CURLE_OK) {
        if (CURL* fresh = curl_easy_init()) {
            curl_easy_cleanup(h);
            h = fresh;
        }
    }
    qorCurlPool().setOptions(h);
    qorCurlPool().Release(h);
    // Freed only now, once the reset handle no longer points at it.
    curl_slist_free_all(list);
}
