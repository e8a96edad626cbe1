#include "client/lock_calls.h"

#include "common/generated/nss_lock_request_proto.h"
#include "common/generated/nss_unlock_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"

namespace pt = kestrun::protocol::type;

namespace {

constexpr int32_t kNssLock = 4100;    // nssLockRequestId
constexpr int32_t kNssUnlock = 4101;  // nssUnlockRequestId

const char* orNull(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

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

clLockCall::clLockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName,
                       StringPtr lockCategory, StringPtr lockKey)
    : ClientCallBase(std::move(main), nsName, StringPtr()),
      nsName(std::move(nsName)),
      lockCategory(std::move(lockCategory)),
      lockKey(std::move(lockKey)) {
    _methodId = kNssLock;
    auto request = lockRequest<pt::NssLockRequestProto>(this->nsName, this->lockCategory,
                                                        this->lockKey);
    request->setOwner(kSuperUser);
    request->setAttrInt6(0);
    _clientRequest = std::make_shared<SimpleRequest>(request);
}

clLockCall::~clLockCall() = default;

void clLockCall::execute() {
    KLOG(INFO) << "Send lock request " << orNull(lockKey) << ", nsName " << orNull(nsName);
    rpcCall2Nss();
}

void clLockCall::processReply(StringPtr reply) {
    KLOG(INFO) << "Receive lock reply " << orNull(lockKey) << ", nsName " << orNull(nsName);
    ClientCallBase::processReply(std::move(reply));
}

clUnlockCall::clUnlockCall(std::shared_ptr<LibclientMain> main, StringPtr nsName,
                           StringPtr lockCategory, StringPtr lockKey)
    : ClientCallBase(std::move(main), nsName, StringPtr()),
      nsName(std::move(nsName)),
      lockCategory(std::move(lockCategory)),
      lockKey(std::move(lockKey)) {
    _methodId = kNssUnlock;
    _clientRequest = std::make_shared<SimpleRequest>(lockRequest<pt::NssUnlockRequestProto>(
        this->nsName, this->lockCategory, this->lockKey));
}

clUnlockCall::~clUnlockCall() = default;

void clUnlockCall::execute() {
    KLOG(INFO) << "Send unlock request " << orNull(lockKey) << ", nsName " << orNull(nsName);
    rpcCall2Nss();
}

void clUnlockCall::processReply(StringPtr reply) {
    KLOG(INFO) << "Receive unlock reply " << orNull(lockKey) << ", nsName " << orNull(nsName);
    ClientCallBase::processReply(std::move(reply));
}
