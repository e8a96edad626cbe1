// HttpClient: the connection pool of a table-service client. It bounds the number of
// connections, keeps returned ones for reuse (most recently returned first) and trims its idle
// list. GetConnection never waits; it returns null when the pool is exhausted. Both calls may
// come from any thread.
//
// The pool's state is shared with a Lease, so a call that holds a lease may outlive the client
// that made the pool: the connection goes back to (or is freed by) the state it came from.
#pragma once

#include <cstdint>
#include <memory>

#include "lodo/http/http_config.h"

namespace torrimo::cellvane {

class HttpConnection;
struct HttpPoolState;

class HttpClient {
  public:
    explicit HttpClient(const HttpConfig& config);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A reset idle connection, a new one while below the limit, or null.
    HttpConnection* GetConnection();
    // Gives a borrowed connection back; kept idle (keep-alive) or freed.
    void AddConnection(HttpConnection* connection);

    // Counts for tests and logs.
    int32_t ConnectionCount() const;
    size_t IdleCount() const;
    const HttpConfig& GetConfig() const;

    // A borrowed connection that returns itself to its pool, kept alive by the lease.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        HttpConnection* get() const { return mConnection; }
        explicit operator bool() const { return mConnection != nullptr; }

      private:
        friend class HttpClient;
        std::shared_ptr<HttpPoolState> mState;
        HttpConnection* mConnection = nullptr;
    };
    // GetConnection wrapped in a lease (empty when the pool is exhausted).
    Lease Borrow();

  private:
    std::shared_ptr<HttpPoolState> mState;
};

}  // namespace torrimo::cellvane
