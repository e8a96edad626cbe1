/*
 * A fixed-limit pool of heap-allocated connections guarded by one mutex in HttpPoolState, which
 * HttpClient and every Lease share through a shared_ptr. Get hands out the most recently returned
 * idle connection after resetting it, or a new one while the live count is below the limit, or
 * null. Add frees a returned connection when keep-alive is off; otherwise it goes to the idle
 * front and the oldest idle entries may be trimmed. A Lease gives its connection back when
 * destroyed or assigned over.
 */
#include "lodo/http/http_client.h"

#include <list>
#include <mutex>
#include <utility>

#include "lodo/http/http_connection.h"

namespace torrimo::cellvane {

struct HttpPoolState {
    explicit HttpPoolState(const HttpConfig& c) : config(c) {}
    ~HttpPoolState() {
        for (HttpConnection* c : idle) delete c;
    }
    HttpConfig config;
    mutable std::mutex mutex;
    std::list<HttpConnection*> idle;
    // Connections created and not yet freed, lent ones included; the limit applies to this.
    int32_t count = 0;

    HttpConnection* Get() {
        std::lock_guard<std::mutex> lock(mutex);
        if (config.GetEnableKeepAlive() && !idle.empty()) {
            HttpConnection* c = idle.front();
            idle.pop_front();
            c->Reset();
            return c;
        }
        if (count >= config.GetMaxConnections()) return nullptr;
        auto* c =
            new HttpConnection(config.GetConnectTimeoutInMS(), config.GetRequestTimeoutInMS());
        ++count;
        return c;
    }

    void Add(HttpConnection* c) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!config.GetEnableKeepAlive()) {
            Free(c);
            return;
        }
        idle.push_front(c);
        const int32_t created = count;
        // Trims when more than half of all live connections sit idle and more than three exist,
        // freeing a quarter from the oldest end: with 8 created, the fifth return makes 5 idle,
        // over 4, and frees 2.
        if (static_cast<int64_t>(idle.size()) > created / 2 && created > 3) {
            int32_t trim = created / 4;
            if (trim < 1) trim = 1;
            for (int32_t i = 0; i < trim && !idle.empty(); ++i) {
                HttpConnection* last = idle.back();
                idle.pop_back();
                Free(last);
            }
        }
    }

    // Runs under the caller's lock.
    void Free(HttpConnection* c) {
        delete c;
        --count;
    }
};

HttpClient::HttpClient(const HttpConfig& config)
    : mState(std::make_shared<HttpPoolState>(config)) {}

HttpClient::~HttpClient() = default;

HttpConnection* HttpClient::GetConnection() { return mState->Get(); }

void HttpClient::AddConnection(HttpConnection* connection) {
    if (connection != nullptr) mState->Add(connection);
}

int32_t HttpClient::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->count;
}

size_t HttpClient::IdleCount() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->idle.size();
}

const HttpConfig& HttpClient::GetConfig() const { return mState->config; }

HttpClient::Lease HttpClient::Borrow() {
    Lease lease;
    lease.mConnection = mState->Get();
    if (lease.mConnection != nullptr) lease.mState = mState;
    return lease;
}

HttpClient::Lease::Lease(Lease&& other) noexcept
    : mState(std::move(other.mState)), mConnection(std::exchange(other.mConnection, nullptr)) {}

HttpClient::Lease& HttpClient::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (mConnection != nullptr) mState->Add(mConnection);
        mState = std::move(other.mState);
        mConnection = std::exchange(other.mConnection, nullptr);
    }
    return *this;
}

HttpClient::Lease::~Lease() {
    if (mConnection != nullptr) mState->Add(mConnection);
}

}  // namespace torrimo::cellvane
