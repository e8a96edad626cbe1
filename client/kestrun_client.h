#pragma once

// KestrunClient: this client process's identity and connection state as the namespace and
// storage services see it. The timer service records what connect and heartbeat replies return;
// connect calls send toFbString() (a ClientletInfo message: client id, storage id, options).
//
// Copies share one state object, so a change through one copy is seen by all.
// Threading: every member may be written and read from any thread (the timer writes while the
// data paths read); scalars are atomic and the shared strings sit behind a mutex.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"

class KestrunClient {
  public:
    // A client that has not heard from the services for longer than this is dead.
    static constexpr int64_t kDeadAfterSeconds = 60;

    // clientId -1, no strings, both flags false, stsStartTime 0; the last contact time is the
    // construction time.
    KestrunClient();

    void setClientId(int32_t id);
    int32_t getClientId() const;
    void setStorageId(const StringPtr& id);
    StringPtr getStorageId() const;
    void setStorageTransferAddress(const StringPtr& address);
    StringPtr getStorageTransferAddress() const;
    void setOptions(const StringPtr& options);
    StringPtr getOptions() const;
    void setStsConnected(bool connected);
    bool isStsConnected() const;
    void setNssConnected(bool connected);
    bool isNssConnected() const;
    void setStsStartTime(int64_t time);
    int64_t getStsStartTime() const;

    // Records the current wall-clock second (or the given one) as the last contact.
    void updateLastContactTime();
    void updateLastContactTime(int64_t nowSeconds);
    // True when more than 60 whole seconds passed since the last contact (at the given second).
    bool isDead() const;
    bool isDead(int64_t nowSeconds) const;

    // Fills clientId (0 when absent), storageId and options (null when absent) from ClientletInfo
    // bytes; false, with nothing changed, for null, empty or unverifiable bytes.
    bool decode(const StringPtr& data);
    // The ClientletInfo message of this client; null strings leave their fields absent.
    StringPtr toFbString() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};
