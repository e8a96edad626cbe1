// Accepts TCP connections and runs each one on a thread of its own until the listener stops.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrun::testing {

class HttpListener {
  public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket&)>;

    HttpListener() = default;
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds host:port (port 0 picks a free one) and starts accepting.
    bool Start(const std::string& host, uint16_t port, Handler handler, std::string* error);
    uint16_t port() const { return port_; }
    // Stops accepting, shuts every open connection down and joins all threads. Idempotent.
    void Stop();
    void set_max_connections(size_t n) { max_connections_ = n; }

  private:
    struct Connection {
        int fd = -1;
        bool done = false;
        std::thread thread;
    };
    void AcceptLoop();
    void ReapFinished();

    boost::asio::io_context ioc_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    Handler handler_;
    std::thread accept_thread_;
    std::atomic<bool> stopping_{false};
    uint16_t port_ = 0;
    size_t max_connections_ = 512;
    std::mutex mu_;
    std::list<Connection> connections_;
};

}  // namespace kestrun::testing
