/*
 * Implements the permit pool over a BlockingQueue of placeholder ints, where each queued element
 * is one permit. Taking a permit is a pop and returning one is a push. start fills the queue, and
 * stop and the destructor close it. After that, pushes fail and returned permits are dropped.
 */
#include "client/concurrency_manager.h"

#include "common/kestrun_log_message.h"

ConcurrencyManager::ConcurrencyManager(int32_t permitCount, StringPtr name)
    : permitCount(permitCount), name(std::move(name)) {}

ConcurrencyManager::~ConcurrencyManager() { queue.close(); }

const char* ConcurrencyManager::label() const { return name ? name->c_str() : "<null>"; }

void ConcurrencyManager::start() {
    // start has no guard, so calling it twice adds permitCount more permits.
    for (int32_t i = 0; i < permitCount; ++i) {
        queue.push(1);
    }
    KLOG(INFO) << "Init " << label() << " ConcurrencyManager with " << queue.size()
               << " parallelism";
}

bool ConcurrencyManager::fetchPermission() {
    KLOG(INFO) << "Request to fetch " << label() << " concurrency permission, " << queue.size()
               << " remained.";
    int32_t permit = 0;
    // The popped value is not used; only the result, whether a permit was taken, matters.
    const bool taken = queue.pop(permit);
    KLOG(INFO) << "Fetched " << label() << " concurrency permission, " << queue.size()
               << " remained.";
    return taken;
}

bool ConcurrencyManager::tryFetchPermission() {
    KLOG(INFO) << "Try to fetch " << label() << " concurrency permission, " << queue.size()
               << " remained.";
    int32_t permit = 0;
    return queue.tryPop(permit);
}

void ConcurrencyManager::returnPermission() {
    // push fails once the queue is closed, so the permit is lost.
    if (!queue.push(1)) {
        KLOG(WARNING) << "Dropped a " << label()
                      << " concurrency permission returned after the pool was stopped";
        return;
    }
    KLOG(INFO) << "Return " << label() << " concurrency permission, " << queue.size()
               << " remained.";
}

void ConcurrencyManager::stop() {
    KVLOG(99) << "stop ConcurrencyManager";
    queue.close();
}
