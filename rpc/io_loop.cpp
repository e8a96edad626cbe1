/*
 * Builds the shared io_context on the first IoContext() call and starts detached threads running
 * it; the work guard keeps run() from returning while no work is queued.
 */
#include "rpc/io_loop.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

#include "rpc/settings.h"

namespace rpc {
namespace {

struct IoLoop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};

    IoLoop() {
        // Zero or negative settings still start one thread.
        int n = std::max(1, GetSettings().io_threads.load());
        for (int i = 0; i < n; ++i) std::thread([this] { io.run(); }).detach();
    }
};

}  // namespace

boost::asio::io_context& IoContext() {
    // Never destroyed: its threads run until the process ends.
    static IoLoop* loop = new IoLoop();
    return loop->io;
}

}  // namespace rpc
