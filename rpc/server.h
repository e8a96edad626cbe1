// Server: serves registered protobuf services over the "vaviz_std" protocol, HTTP/1.1 and the
// protocols registered with RegisterServerProtocol (server_protocol.h), all on one port.
//
// Calls are dispatched by full service name and method name. Each method runs on a completion
// thread (an ordinary thread: it may block) with a server-side Controller that holds the request
// attachment; the reply (message and response attachment, or the code and text the method failed
// with) is sent when the method's `done` runs, which may be on any thread and later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/endpoint.h"

namespace google::protobuf {
class Service;
}

namespace rpc {

enum ServiceOwnership {
    SERVER_OWNS_SERVICE,
    SERVER_DOESNT_OWN_SERVICE,
};

struct ServerOptions {
    // Seconds after which a connection without traffic is closed; -1 never closes it.
    int idle_timeout_sec = -1;
    // Calls that may run at once; one more fails with ELIMIT. 0 or less: no limit.
    int max_concurrency = 0;
    // When set (not owned; must outlive the server), HTTP requests whose path contains "q9_rest"
    // go to its method "default_method", with the body as request attachment.
    google::protobuf::Service* http_master_service = nullptr;
};

class Server {
  public:
    Server();
    ~Server();  // stops and joins
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers a service before Start. Returns 0, or -1 for a null service or a name already
    // registered.
    int AddService(google::protobuf::Service* service, ServiceOwnership ownership);

    // Listens on "ip:port" (port 0 picks a free port; see listen_address()). Returns 0 or -1.
    int Start(const char* ip_and_port, const ServerOptions* options);
    // Listens on 127.0.0.1:port.
    int Start(int port, const ServerOptions* options);
    // Stops accepting and closes the connections; methods still running finish, their replies
    // are dropped.
    int Stop(int closewait_ms = 0);
    // Waits until every method that was started has run its `done`.
    int Join();
    bool IsRunning() const;
    EndPoint listen_address() const;
    // Calls refused so far before reaching their method (server stopping, connection
    // overcrowded, max_concurrency reached).
    int64_t refused_calls() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rpc
