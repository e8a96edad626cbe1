/*
 * Implements a guard that takes the atomic-rename lock in its constructor and releases it in its
 * destructor, choosing the mechanism from the rename context's type: a lock and unlock call pair
 * to the namespace service, nothing for the object-store type, or a table row written with a
 * forbid-overwrite put and removed by value. A failed lock leaves locked false with errorCode and
 * errorMessage for the caller to read. A row older than the context's lock timeout is removed so a
 * later guard can take it, but the guard that found it stays unlocked.
 */
#include "client/client_guard_lock.h"

#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/lock_calls.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/str_util.h"
#include "lodo/store/atomic_rename_lodo_client.h"

namespace pt = kestrun::protocol::type;
namespace lodo = torrimo::cellvane;

namespace {

// Runs a lock or unlock call to its end and gives its outcome.
template <typename Call>
void runLockCall(const std::shared_ptr<LibclientMain>& main, const StringPtr& nsName,
                 const StringPtr& category, const StringPtr& key, int32_t& code,
                 StringPtr& message) {
    auto call = std::make_shared<Call>(main, nsName, category, key);
    call->execute();
    // The wait has no timeout, so it relies on every call completing once, which the not-sent path
    // also does; a call without a request reports kCallNotSent.
    call->_waiter.wait();
    auto request = call->getClientRequest();
    code = request ? request->_errorCode : kCallNotSent;
    message = request ? request->_errorMsg : nullptr;
}

}  // namespace

ClientGuardLock::ClientGuardLock(std::shared_ptr<void> main, StringPtr lockCategory,
                                 StringPtr lockKey, StringPtr nsName,
                                 std::shared_ptr<RenameLockContext> renameContext)
    : lockCategory(std::move(lockCategory)),
      lockKey(std::move(lockKey)),
      nsName(std::move(nsName)),
      renameContext(std::move(renameContext)),
      main(std::move(main)) {
    // The parameters share the members' names and were moved from, so only this-> reaches the
    // stored values.
    if (!this->renameContext) {
        return;
    }
    atomicRename = this->renameContext->isAtomicRename();
    if (!atomicRename) {
        return;
    }
    atomicRenameType = static_cast<int32_t>(this->renameContext->getAtomicRenameType());
    KLOG(INFO) << "The atomic rename type is: " << atomicRenameType;
    switch (static_cast<pt::AtomicRenameType>(atomicRenameType)) {
        case pt::AtomicRenameType::NS:
            runLockCall<clLockCall>(runtime(), this->nsName, this->lockCategory, this->lockKey,
                                    errorCode, errorMessage);
            // Only code 0 counts as locked; any other code stays for the caller with the reply
            // text.
            locked = errorCode == 0;
            KLOG(INFO) << "Lock reply " << (this->lockKey ? *this->lockKey : "<null>")
                       << ", locked " << (locked ? 1 : 0) << ", ret " << errorCode;
            break;
        case pt::AtomicRenameType::QOR:
            // Nothing is locked here; marking it locked only makes the destructor log a release
            // with code 0.
            locked = true;
            break;
        case pt::AtomicRenameType::LODO:
            lockRow();
            break;
        default: {
            const char* name =
                pt::EnumNameAtomicRenameType(static_cast<pt::AtomicRenameType>(atomicRenameType));
            locked = false;
            errorCode = kUnsupportedType;
            errorMessage = std::make_shared<std::string>(
                std::string("does not support this atomic rename type: ") +
                (name && *name ? name : std::to_string(atomicRenameType).c_str()));
            break;
        }
    }
}

ClientGuardLock::~ClientGuardLock() {
    // Only a lock this guard actually took is released; release failures land in errorCode and the
    // log, and a thrown std::exception is caught so it does not leave the destructor.
    if (!atomicRename || !locked) {
        return;
    }
    try {
        const auto type = static_cast<pt::AtomicRenameType>(atomicRenameType);
        if (type == pt::AtomicRenameType::NS) {
            runLockCall<clUnlockCall>(runtime(), nsName, lockCategory, lockKey, errorCode,
                                      errorMessage);
        } else if (type == pt::AtomicRenameType::LODO) {
            unlockRow();
        } else {
            errorCode = 0;
        }
        KLOG(INFO) << "Unlock reply " << (lockKey ? *lockKey : "<null>") << ", ret " << errorCode;
    } catch (const std::exception& e) {
        KLOG(ERROR) << "Unlock of " << (lockKey ? *lockKey : "<null>") << " failed: " << e.what();
    }
}

std::shared_ptr<LibclientMain> ClientGuardLock::runtime() const {
    // main is stored type-erased; the cast assumes it holds a LibclientMain and does no check.
    return std::static_pointer_cast<LibclientMain>(main);
}

std::string ClientGuardLock::tableText() const {
    return lockTableName ? *lockTableName : std::string();
}

void ClientGuardLock::lockRow() {
    const std::string key = lockKey ? *lockKey : std::string("<null>");
    lockTableName = renameContext->getLodoTableName();
    auto options = renameContext->getLodoOption();
    auto credential = renameContext->getLodoCredential();
    auto lodoRuntime = renameContext->getLodoRuntime();
    // Without options, credential or key no client is made, and the init check below reports the
    // same failure as a client that fails init.
    if (options && credential && lockKey) {
        lodoClient = std::make_shared<lodo::AtomicRenameLodoClient>(
            options, std::make_shared<std::string>(tableText()), credential,
            lodoRuntime ? *lodoRuntime : lodo::LodoRuntime{});
    }
    if (!lodoClient || !lodoClient->init()) {
        locked = false;
        errorCode = kLodoInitFailed;
        errorMessage = std::make_shared<std::string>("failed init LodoClient.");
        return;
    }
    // The current time in milliseconds is both the lock value and its age stamp; a put result of 0
    // is taken as this guard having written the row.
    writtenValue = std::make_shared<std::string>(std::to_string(KestrunTime::currentTimeMillis()));
    const int32_t written = lodoClient->forbidOverwritePut(lockKey, writtenValue);
    if (written == 0) {
        locked = true;
        KLOG(INFO) << "Successfully write " << key << " row to table " << tableText();
        return;
    }
    locked = false;
    errorCode = written;
    errorMessage =
        std::make_shared<std::string>("failed write " + key + " row to table " + tableText());

    // Is the row that is in the way left behind by a client that never released it?
    StringPtr value;
    lodoClient->get(lockKey, value);
    if (StrUtil::isEmpty(value)) {
        KLOG(ERROR) << "Failed to get write time of key: " << key;
    }
    int64_t writeTime = 0;
    // An empty or unparseable value leaves writeTime 0, so the age becomes the whole clock value
    // and the row is treated as stale.
    if (!StrUtil::stoll(value, writeTime)) {
        KLOG(ERROR) << "Failed to parse write time of key: " << key;
        writeTime = 0;
    }
    const int64_t timeout = renameContext->getLockTimeout();
    KLOG(INFO) << "Atomic rename timeout is: " << timeout;
    // Example: with timeout 30000, a row stamped 45000 ms ago gives age 45000, above the timeout,
    // so it is removed; one stamped 10000 ms ago is kept and this guard stays unlocked.
    const int64_t age = KestrunTime::currentTimeMillis() - writeTime;
    if (age <= timeout) {
        return;
    }
    KLOG(INFO) << "rename lock has been existing " << age
               << " milliseconds, atomic rename is timeout, start to delete key" << key
               << " from table " << tableText();
    // Only the row as it was read: one that another guard has replaced meanwhile stays.
    const int32_t removed =
        lodoClient->removeIfValue(lockKey, value ? value : std::make_shared<std::string>());
    // Even after a removal locked stays false and errorCode keeps the failed put's code, so this
    // attempt still fails and a later guard must take the row.
    if (removed == 0) {
        KLOG(INFO) << "Successfully delete " << key << " from table " << tableText();
        return;
    }
    errorCode = removed;
    errorMessage =
        std::make_shared<std::string>("failed delete " + key + " from table " + tableText());
}

// Called only from the destructor with locked true, which lockRow sets only after init succeeded,
// so lodoClient is set here.
void ClientGuardLock::unlockRow() {
    const std::string key = lockKey ? *lockKey : std::string("<null>");
    // Only the row this guard wrote: a row that replaced it after it was taken as left behind
    // belongs to another guard.
    const int32_t removed = lodoClient->removeIfValue(lockKey, writtenValue);
    // errorCode takes the removal result even on success, so it reads 0 after a clean release.
    errorCode = removed;
    if (removed == 0) {
        KLOG(INFO) << "Successfully delete " << key << " from table " << tableText();
        return;
    }
    errorMessage =
        std::make_shared<std::string>("failed delete " + key + " from table " + tableText());
}
