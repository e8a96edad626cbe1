#include "client/client_guard_lock.h"

#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/lock_calls.h"
#include "common/kestrun_log_message.h"

namespace pt = kestrun::protocol::type;

namespace {

// Runs a lock or unlock call to its end and gives its outcome.
template <typename Call>
void runLockCall(const std::shared_ptr<LibclientMain>& main, const StringPtr& nsName,
                 const StringPtr& category, const StringPtr& key, int32_t& code,
                 StringPtr& message) {
    auto call = std::make_shared<Call>(main, nsName, category, key);
    call->execute();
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
            locked = errorCode == 0;
            KLOG(INFO) << "Lock reply " << (this->lockKey ? *this->lockKey : "<null>")
                       << ", locked " << (locked ? 1 : 0) << ", ret " << errorCode;
            break;
        case pt::AtomicRenameType::QOR:
            locked = true;
            break;
        default: {
            const char* name = pt::EnumNameAtomicRenameType(
                static_cast<pt::AtomicRenameType>(atomicRenameType));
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
    if (!atomicRename || !locked) {
        return;
    }
    try {
        if (static_cast<pt::AtomicRenameType>(atomicRenameType) == pt::AtomicRenameType::NS) {
            runLockCall<clUnlockCall>(runtime(), nsName, lockCategory, lockKey, errorCode,
                                      errorMessage);
        } else {
            errorCode = 0;
        }
        KLOG(INFO) << "Unlock reply " << (lockKey ? *lockKey : "<null>") << ", ret "
                   << errorCode;
    } catch (const std::exception& e) {
        KLOG(ERROR) << "Unlock of " << (lockKey ? *lockKey : "<null>") << " failed: " << e.what();
    }
}

std::shared_ptr<LibclientMain> ClientGuardLock::runtime() const {
    return std::static_pointer_cast<LibclientMain>(main);
}
