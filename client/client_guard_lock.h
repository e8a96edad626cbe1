#pragma once

// ClientGuardLock: the lock held for the duration of one atomic rename of an object-store file.
// The constructor takes the lock and the destructor releases it; where the lock lives is chosen
// by the rename's atomic-rename type:
//   NS:   a named lock at the namespace service of `nsName` (clLockCall / clUnlockCall);
//   QOR:  no lock; the object store's own atomic rename is trusted, the guard counts as locked;
//   LODO: a row of a lock table in the table service, written only when absent and holding the
//         time it was taken; a row older than the lock timeout is taken as left behind and
//         deleted (the guard that found it still fails). Rows are deleted only while they still
//         hold the value that was read or written, so a guard never deletes another's live lock.
// A rename that is not atomic leaves the guard inert. A failure to lock never throws: the owner
// reads `locked`, `errorCode` and `errorMessage` and fails the rename when it is not locked. A
// failed release is only logged.
//
// The guard blocks its thread while the namespace service answers.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/generated/message_enums.h"
#include "common/string_ptr.h"

class LibclientMain;

namespace torrimo::cellvane {
class AtomicRenameLodoClient;
class LodoCredentialSource;
struct LodoOptions;
struct LodoRuntime;
}  // namespace torrimo::cellvane

// What the guard reads of a rename's options. The object-store rename context implements it.
class RenameLockContext {
  public:
    virtual ~RenameLockContext() = default;
    virtual bool isAtomicRename() const = 0;
    virtual kestrun::protocol::type::AtomicRenameType getAtomicRenameType() const = 0;
    // Lock-table settings (LODO type).
    virtual StringPtr getLodoTableName() const { return nullptr; }
    virtual std::shared_ptr<torrimo::cellvane::LodoCredentialSource> getLodoCredential() const {
        return nullptr;
    }
    virtual std::shared_ptr<torrimo::cellvane::LodoOptions> getLodoOption() const {
        return nullptr;
    }
    // Milliseconds after which a lock row counts as left behind.
    virtual int64_t getLockTimeout() const { return 100000; }
    // Sleeps and random numbers of the table client's retries; null: the process's own.
    virtual std::shared_ptr<torrimo::cellvane::LodoRuntime> getLodoRuntime() const {
        return nullptr;
    }
};

class ClientGuardLock {
  public:
    // Code of an atomic-rename type this guard does not handle.
    static constexpr int32_t kUnsupportedType = 23000;
    // Code of a lock-table client that could not be set up.
    static constexpr int32_t kLodoInitFailed = 26000;

    ClientGuardLock(std::shared_ptr<void> main, StringPtr lockCategory, StringPtr lockKey,
                    StringPtr nsName, std::shared_ptr<RenameLockContext> renameContext);
    virtual ~ClientGuardLock();
    ClientGuardLock(const ClientGuardLock&) = delete;
    ClientGuardLock& operator=(const ClientGuardLock&) = delete;

    bool isLocked() const { return locked; }
    int32_t getErrorCode() const { return errorCode; }
    StringPtr getErrorMessage() const { return errorMessage; }
    int32_t getAtomicRenameType() const { return atomicRenameType; }

    StringPtr lockCategory;
    StringPtr lockKey;
    StringPtr nsName;
    StringPtr lockTableName;
    bool locked = false;
    int32_t errorCode = 0;
    int32_t atomicRenameType = 0;
    StringPtr errorMessage;
    bool atomicRename = false;
    std::shared_ptr<RenameLockContext> renameContext;
    std::shared_ptr<torrimo::cellvane::AtomicRenameLodoClient> lodoClient;
    std::shared_ptr<void> main;

  private:
    std::shared_ptr<LibclientMain> runtime() const;
    void lockRow();
    void unlockRow();
    std::string tableText() const;

    // The value of the lock row this guard wrote.
    StringPtr writtenValue;
};

namespace kestrun {

// Message-only exceptions of the client module.
class NotImplementedYet : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class FastMergeError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class ParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CompressionVerifyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace kestrun
