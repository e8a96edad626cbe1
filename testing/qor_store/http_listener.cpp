/*
 * Start binds an acceptor and starts an accept thread. Each accepted socket then gets a thread of
 * its own that runs the handler. The accept loop joins finished threads as it goes. Stop wakes the
 * blocked accept and any live handlers by shutting their sockets down, then joins every thread.
 * Connections live in a std::list, so the pointer each thread captures stays valid while nodes are
 * spliced between lists. mu_ guards the list and each done flag.
 */
#include "testing/qor_store/http_listener.h"

#include <signal.h>
#include <sys/socket.h>

#include "testing/qor_store/store_log.h"

namespace kestrun::testing {

using boost::asio::ip::tcp;

HttpListener::~HttpListener() { Stop(); }

bool HttpListener::Start(const std::string& host, uint16_t port, Handler handler,
                         std::string* error) {
    // Stop leaves acceptor_ set but stopping_ true, so a stopped listener passes this check and
    // may be started again.
    if (acceptor_ && !stopping_) {
        *error = "already listening";
        return false;
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (ec) {
        *error = "bad listen address " + host + ": " + ec.message();
        return false;
    }
    acceptor_ = std::make_unique<tcp::acceptor>(ioc_);
    tcp::endpoint ep(address, port);
    acceptor_->open(ep.protocol(), ec);
    // reuse_address lets a restarted server bind a port that still has connections in TIME_WAIT.
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
        acceptor_.reset();
        return false;
    }
    // With port 0 the kernel picks the port, and it is read back here so port() reports it.
    port_ = acceptor_->local_endpoint().port();
    handler_ = std::move(handler);
    // Cleared before the thread starts, or the loop would exit at once after a Stop.
    stopping_ = false;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void HttpListener::ReapFinished() {
    std::list<Connection> finished;
    {
        std::lock_guard lock(mu_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    // Joined outside the lock, because a handler thread needs mu_ to finish.
    for (auto& c : finished) c.thread.join();
}

void HttpListener::AcceptLoop() {
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_->accept(socket, ec);
        // Stop shuts the acceptor down so accept returns. The flag is checked before ec so that
        // this wakeup error ends the loop instead of being retried.
        if (stopping_) break;
        if (ec) {
            if (ec == boost::asio::error::no_descriptors) {
                // When out of descriptors, a short pause keeps the loop from spinning until
                // another connection closes.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        ReapFinished();
        std::lock_guard lock(mu_);
        if (connections_.size() >= max_connections_) {
            StoreLog(0, "too many connections; one refused");
            // The refused socket is closed when it leaves scope at this continue.
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        connections_.emplace_back();
        Connection* c = &connections_.back();
        c->fd = socket.native_handle();
        // mutable lets handler_ take the moved socket by non-const reference.
        c->thread = std::thread([this, c, s = std::move(socket)]() mutable {
            // A peer that hangs up mid-reply must not kill the process: writes (sendfile
            // included) then fail with EPIPE on this thread instead of raising SIGPIPE.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            try {
                handler_(s);
            } catch (const std::exception& e) {
                StoreLog(0, std::string("connection failed: ") + e.what());
            }
            // Marked done before the socket closes, so Stop never touches a reused descriptor.
            std::lock_guard done_lock(mu_);
            c->done = true;
            boost::system::error_code ignored;
            s.close(ignored);
        });
    }
}

void HttpListener::Stop() {
    // exchange lets only the first call past, so a second Stop or the destructor's call returns at
    // once.
    if (!acceptor_ || stopping_.exchange(true)) return;
    ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    // The accept thread is joined before the acceptor closes, so the loop is no longer using it.
    if (accept_thread_.joinable()) accept_thread_.join();
    boost::system::error_code ec;
    acceptor_->close(ec);
    std::list<Connection> all;
    {
        std::lock_guard lock(mu_);
        for (auto& c : connections_) {
            // Shutting the socket down wakes a handler blocked in a read or write, so its thread
            // can end.
            if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
        }
        all.swap(connections_);
    }
    // Joined after the lock is released: each thread takes mu_ to set done, so joining while
    // holding mu_ would deadlock.
    for (auto& c : all) c.thread.join();
}

}  // namespace kestrun::testing
