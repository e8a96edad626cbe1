/*
 * Builds the namespace service's lock and unlock calls on ClientCallBase. Each constructor fills a
 * request proto through lockRequest with the header for the super user and namespace, the category
 * as lock type, and the key. It wraps the proto in a SimpleRequest for the base class and sets the
 * method id. execute() logs the request and sends it to the namespace service, and processReply()
 * logs the reply and passes it to the base class.
 */
#include "client/lock_calls.h"

#include "common/generated/nss_lock_request_proto.h"
#include "common/generated/nss_unlock_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"

namespace pt = kestrun::protocol::type;

namespace {

constexpr int32_t kNssLock = 4100;    // nssLockRequestId
constexpr int32_t kNssUnlock = 4101;  // nssUnlockRequestId

// Works for any proto offering setRequestHeaderData, setLockType and setLockKey.
template <typename Proto>
std::shared_ptr<Proto> lockRequest(const StringPtr& nsName, const StringPtr& category,
                                   const StringPtr& key) {
    auto request = std::make_shared<Proto>();
    request->setRequestHeaderData(ClientCallBase::make_request_header_data(kSuperUser, nsName));
    request->setLockType(category);
    request->setLockKey(key);
    return request;
}

}  // namespace

NamedLockCall::NamedLockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName,
                             StringPtr lockCategory, StringPtr lockKey, int32_t methodId,
                             const char* what)
    : ClientCallBase(std::move(main), nsName, StringPtr()),
      nsName(std::move(nsName)),
      lockCategory(std::move(lockCategory)),
      lockKey(std::move(lockKey)),
      what(what) {
    // Set after the base constructor has run: 4100 for lock, 4101 for unlock, used when
    // rpcCall2Nss sends.
    _methodId = methodId;
}

NamedLockCall::~NamedLockCall() = default;

void NamedLockCall::execute() {
    KLOG(INFO) << "Send " << what << " request " << StrUtil::orNull(lockKey) << ", nsName "
               << StrUtil::orNull(nsName);
    rpcCall2Nss();
}

void NamedLockCall::processReply(StringPtr reply) {
    KLOG(INFO) << "Receive " << what << " reply " << StrUtil::orNull(lockKey) << ", nsName "
               << StrUtil::orNull(nsName);
    ClientCallBase::processReply(std::move(reply));
}

clLockCall::clLockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName,
                       StringPtr lockCategory, StringPtr lockKey)
    : NamedLockCall(std::move(main), std::move(nsName), std::move(lockCategory), std::move(lockKey),
                    kNssLock, "lock") {
    // The members are read through this-> because this constructor's own parameters were moved
    // into NamedLockCall and are now empty.
    auto request =
        lockRequest<pt::NssLockRequestProto>(this->nsName, this->lockCategory, this->lockKey);
    request->setOwner(kSuperUser);
    request->setAttrInt6(0);
    _clientRequest = std::make_shared<SimpleRequest>(request);
}

clUnlockCall::clUnlockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName,
                           StringPtr lockCategory, StringPtr lockKey)
    : NamedLockCall(std::move(main), std::move(nsName), std::move(lockCategory), std::move(lockKey),
                    kNssUnlock, "unlock") {
    // The unlock request carries no owner or attribute, only the header, category and key.
    _clientRequest = std::make_shared<SimpleRequest>(
        lockRequest<pt::NssUnlockRequestProto>(this->nsName, this->lockCategory, this->lockKey));
}
