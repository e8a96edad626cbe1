/*
 * Queues support messages built from reported events until a drain moves them out. The queue, its
 * mutex and its condition variable live in Impl, and the outer methods lock that mutex to add to
 * the queue or empty it.
 */
#include "client/client_support.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "client/support_records.h"

class ClientSupport::Impl : private KestrunService {
  public:
    explicit Impl(std::shared_ptr<LibclientMain> main) : KestrunService(std::move(main)) {}
    ~Impl() override = default;

    std::deque<kestrun::protocol::type::MessageletProtoPtr> pending;
    bool flag = false;
    std::mutex mutex;
    std::condition_variable cond;
};

ClientSupport::ClientSupport(std::shared_ptr<LibclientMain> main)
    : KestrunService(main), impl(std::make_shared<Impl>(std::move(main))) {}

ClientSupport::~ClientSupport() = default;

// The event is converted before the lock is taken, so the locked section is only the push; the
// notify wakes one waiter on cond, if there is any.
void ClientSupport::reportEvent(const kestrun::protocol::type::EventletProtoPtr& event) {
    auto keep = event;
    auto message = event2Message(keep);
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->pending.push_back(std::move(message));
    }
    impl->cond.notify_one();
}

// Both reportMetric forms ignore their arguments.
void ClientSupport::reportMetric(MetricLevel, const kestrun::protocol::type::MetricletProtoPtr&) {}

void ClientSupport::reportMetric(MetricLevel, int64_t, const StringPtr&, const StringPtr&,
                                 const StringPtr&) {}

// Empties the queue into out in arrival order while holding the lock, so each message is handed
// out once.
void ClientSupport::getNewMessages(const std::shared_ptr<MessageList>& out) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    while (!impl->pending.empty()) {
        out->push_back(std::move(impl->pending.front()));
        impl->pending.pop_front();
    }
}
