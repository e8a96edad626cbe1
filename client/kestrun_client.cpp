/*
 * Keeps the client's identity and connection state in one shared Impl. The id, flags and times are
 * atomics read and written without a lock, while the three strings are read and replaced under one
 * mutex. Liveness compares wall-clock seconds with the last contact, which starts at construction
 * time. decode() and toFbString() convert between this state and a ClientletInfo message.
 */
#include "client/kestrun_client.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/generated/clientlet_info_proto.h"

using kestrun::protocol::type::ClientletInfoProto;

namespace {
// Whole seconds of the system clock since its epoch, so a wall-clock adjustment also shifts the
// liveness check.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

class KestrunClient::Impl {
  public:
    virtual ~Impl() = default;

    std::atomic<int32_t> clientId{-1};
    StringPtr storageId;
    StringPtr storageTransferAddress;
    StringPtr options;
    std::atomic<bool> stsConnected{false};
    std::atomic<bool> nssConnected{false};
    // Set when the Impl is built, so a new client counts as alive until its first 60 seconds have
    // passed.
    std::atomic<int64_t> lastContactTime{nowSeconds()};
    std::atomic<int64_t> stsStartTime{0};
    // Guards the three shared strings.
    mutable std::mutex mutex;
};

KestrunClient::KestrunClient() : impl_(std::make_shared<Impl>()) {}

void KestrunClient::setClientId(int32_t id) { impl_->clientId.store(id); }
int32_t KestrunClient::getClientId() const { return impl_->clientId.load(); }

void KestrunClient::setStorageId(const StringPtr& id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->storageId = id;
}

StringPtr KestrunClient::getStorageId() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->storageId;
}

void KestrunClient::setStorageTransferAddress(const StringPtr& address) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->storageTransferAddress = address;
}

StringPtr KestrunClient::getStorageTransferAddress() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->storageTransferAddress;
}

void KestrunClient::setOptions(const StringPtr& options) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->options = options;
}

StringPtr KestrunClient::getOptions() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->options;
}

void KestrunClient::setStsConnected(bool connected) { impl_->stsConnected.store(connected); }
bool KestrunClient::isStsConnected() const { return impl_->stsConnected.load(); }
void KestrunClient::setNssConnected(bool connected) { impl_->nssConnected.store(connected); }
bool KestrunClient::isNssConnected() const { return impl_->nssConnected.load(); }
void KestrunClient::setStsStartTime(int64_t time) { impl_->stsStartTime.store(time); }
int64_t KestrunClient::getStsStartTime() const { return impl_->stsStartTime.load(); }

void KestrunClient::updateLastContactTime() { updateLastContactTime(nowSeconds()); }
void KestrunClient::updateLastContactTime(int64_t now) { impl_->lastContactTime.store(now); }
bool KestrunClient::isDead() const { return isDead(nowSeconds()); }

// The test is strictly greater. With the last contact at second 1000, second 1060 is still alive
// and 1061 is dead.
bool KestrunClient::isDead(int64_t now) const {
    return now - impl_->lastContactTime.load() > kDeadAfterSeconds;
}

// All three fields are read from the message before anything is stored, so a failed parse leaves
// the whole state unchanged.
bool KestrunClient::decode(const StringPtr& data) {
    if (!data) return false;
    auto info = ClientletInfoProto::fromData(data);
    if (!info) return false;
    const int32_t id = info->getClientId();
    StringPtr storageId = info->getStorageId();
    StringPtr options = info->getOptions();
    impl_->clientId.store(id);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->storageId = storageId;
    impl_->options = options;
    return true;
}

// Only the id, storage id and options go into the message; the transfer address, both flags and
// both times do not. The two strings are copied under one lock, so they come from the same moment.
StringPtr KestrunClient::toFbString() const {
    auto info = std::make_shared<ClientletInfoProto>();
    info->setClientId(impl_->clientId.load());
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        info->setStorageId(impl_->storageId);
        info->setOptions(impl_->options);
    }
    return info->encode();
}
