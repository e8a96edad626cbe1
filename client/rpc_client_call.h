#pragma once

// RpcClientCall: one request to an internal service (namespace, storage or transfer) over the
// RPC layer, with its retries, and the reply body handed to the subclass.
//
// The envelope carries the method code and the call id; the request body travels in the
// request attachment (`makeRequest`, run before every attempt) and the reply body comes back in
// the response attachment, zstd-compressed when it ends in RPC_COMPRESS_MAGIC_TAIL. The call
// owns itself once `proceed` ran: it ends in exactly one of `processReply` and `processError`
// and then deletes itself. The creator must not touch it after `proceed`.
//
// Retry rule: at most 8 attempts when the retry setting is negative, else setting + 3; a failed
// attempt is tried again only with retries on and an error code of at most 3999 or within
// 27000..27099. The first three attempts follow each other at once; before attempt n + 1
// (n >= 3) the call waits RpcCallBase::calculateSleepTime(n) milliseconds. The wait is a timer
// (RetryScheduler), never a sleep on the RPC layer's completion thread. The envelope is reused,
// so every attempt carries the same call id and the service can recognise a retry.

#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/kestrun_log_message.h"
#include "common/kestrun_retry_policy.h"
#include "common/rpc_call_base.h"
#include "common/rpc_reply_body.h"
#include "common/string_ptr.h"
#include "rpc/controller.h"

// Runs a task after a delay without blocking the thread that asks.
class RetryScheduler {
  public:
    virtual ~RetryScheduler() = default;
    // The pause before the attempt that follows `attemptCount` finished attempts.
    virtual uint64_t backoffMillis(int attemptCount) {
        return RpcCallBase::calculateSleepTime(attemptCount);
    }
    // Runs `task` after `delayMs` on some thread (a delay of 0 may run it at once).
    virtual void schedule(uint64_t delayMs, std::function<void()> task);

    // The process's timer-based scheduler.
    static std::shared_ptr<RetryScheduler> defaultScheduler();
};

// Logs a retry and the end of a failed call; shared by every instance of the template.
void logRpcRetry(const rpc::Controller& cntl, int attemptCount, uint64_t sleepMs);
void logRpcFailure(const rpc::Controller& cntl);
void logRpcReplySize(size_t size, bool compressed);

template <typename Stub, typename Request, typename Reply>
class RpcClientCall {
  public:
    using Method = void (Stub::*)(google::protobuf::RpcController*, const Request*, Reply*,
                                  google::protobuf::Closure*);

    // `stub` must outlive the call; `stubOwner` (may be null) is held until the call is deleted
    // so that whoever owns the stub stays alive while the call is in flight.
    RpcClientCall(Stub& stub, std::shared_ptr<void> stubOwner)
        : _stub(stub), _stubOwner(std::move(stubOwner)) {}
    virtual ~RpcClientCall() = default;
    RpcClientCall(const RpcClientCall&) = delete;
    RpcClientCall& operator=(const RpcClientCall&) = delete;

    // Issues the next attempt or finishes the call.
    virtual void proceed() {
        const int limit = _maxRetry < 0 ? 8 : _maxRetry + 3;
        if (_attemptCount >= limit) {
            handleReply();
            return;
        }
        if (_attemptCount > 0) {
            const int code = _cntl.ErrorCode();
            if (!_cntl.Failed() || !_retryEnabled || !KestrunRetryPolicy::isRetriableCode(code)) {
                handleReply();
                return;
            }
            const uint64_t sleepMs =
                _attemptCount <= 2 ? 0 : scheduler().backoffMillis(_attemptCount);
            logRpcRetry(_cntl, _attemptCount, sleepMs);
            _cntl.Reset();
            if (sleepMs > 0) {
                scheduler().schedule(sleepMs, [this] { startAttempt(); });
                return;
            }
        }
        startAttempt();
    }

    void setRetry(bool enabled, int maxRetry) {
        _retryEnabled = enabled;
        _maxRetry = maxRetry;
    }
    void setMethod(Method method) { _method = method; }
    void setScheduler(std::shared_ptr<RetryScheduler> scheduler) {
        _scheduler = std::move(scheduler);
    }
    Request& request() { return _request; }
    int attemptCount() const { return _attemptCount; }

  protected:
    // Appends the request body to the request attachment of `_cntl`.
    virtual void makeRequest() = 0;
    // Hands `_replyData` (null for an empty reply) to the owner.
    virtual void processReply() = 0;
    // Hands `_errorCode` and `_errorMsg` to the owner.
    virtual void processError() = 0;

    // Finishes the call: exactly one of processReply and processError, then deletion.
    virtual void handleReply() {
        if (_cntl.Failed()) {
            _errorCode = _cntl.ErrorCode();
            _errorMsg = std::make_shared<std::string>(_cntl.ErrorText());
            logRpcFailure(_cntl);
            processError();
            delete this;
            return;
        }
        const rpc::IOBuf& attachment = _cntl.response_attachment();
        if (attachment.size() > 0) {
            logRpcReplySize(attachment.size(), RpcReplyBody::isCompressed(attachment));
            auto body = std::make_shared<std::string>();
            if (RpcReplyBody::decode(attachment, body.get()) != 0) {
                _errorCode = -1;
                _errorMsg = std::make_shared<std::string>(RPC_DECOMPRESS_ERROR_TEXT);
            } else {
                _replyData = std::move(body);
            }
        }
        if (_errorCode != 0) {
            processError();
        } else {
            processReply();
        }
        delete this;
    }

    Stub& _stub;
    std::shared_ptr<void> _stubOwner;
    Request _request;
    Reply _reply;
    rpc::Controller _cntl;
    StringPtr _replyData;
    int32_t _errorCode = 0;
    StringPtr _errorMsg;
    int32_t _attemptCount = 0;
    bool _retryEnabled = false;
    int32_t _maxRetry = -1;
    Method _method = nullptr;
    std::shared_ptr<RetryScheduler> _scheduler;

  private:
    RetryScheduler& scheduler() {
        if (!_scheduler) {
            _scheduler = RetryScheduler::defaultScheduler();
        }
        return *_scheduler;
    }

    void startAttempt() {
        makeRequest();
        ++_attemptCount;
        google::protobuf::Closure* done =
            google::protobuf::NewCallback(this, &RpcClientCall::proceed);
        (_stub.*_method)(&_cntl, &_request, &_reply, done);
    }
};
