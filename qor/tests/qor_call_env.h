// Calls against the local Qor store: options for the store's static key, and the journal entries
// of one method.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/dezev_credential_info.h"
#include "qor/call/qor_object_calls.h"
#include "qor/qor_request_options.h"
#include "qor/tests/qor_test_env.h"
#include "testing/qor_store/qor_store_controls.h"

namespace qortest {

// A fault for the next `times` requests of that method, key prefix and query parameter.
inline kestrun::testing::FaultRule fault(const std::string& method, const std::string& key,
                                         const std::string& query, int status,
                                         const std::string& errorCode = "",
                                         const std::string& body = "", int delayMs = 0,
                                         int times = 1) {
    kestrun::testing::FaultRule r;
    r.method = method;
    r.key_prefix = key;
    r.query_param = query;
    r.status = status;
    r.error_code = errorCode;
    r.body = body;
    r.delay_ms = delayMs;
    r.times = times;
    return r;
}

class QorCallEnv : public QorStoreEnv {
  protected:
    // Path-style options for the store; distinct numbers give a client of their own.
    // Channels are kept per host: a time-out other than the default needs a host name of its
    // own, such as "localhost".
    std::shared_ptr<QorRequestOptions> options(int retries = 2, int timeoutMs = 5000,
                                               const std::string& host = "127.0.0.1") {
        auto cred = std::make_shared<DezevCredentialInfo>(S("AKID"), S("secret"), StringPtr());
        auto o = std::make_shared<QorRequestOptions>(
            S(host + ":" + std::to_string(server_->port())), cred, retries, timeoutMs, 1000);
        o->setSecondLevelDomain(true);
        return o;
    }
    // Pauses of the retry loop are recorded, not slept.
    template <class Call>
    Call& quiet(Call& call) {
        call.getHttpClient()->setSleeper(sleeps_.sleeper());
        return call;
    }
    std::vector<kestrun::testing::JournalEntry> journal(const std::string& method = "") {
        std::vector<kestrun::testing::JournalEntry> out;
        for (auto& e : server_->controls().Journal()) {
            if (method.empty() || e.method == method) out.push_back(e);
        }
        return out;
    }
    // Uploads an object; returns its ETag (empty on failure).
    std::string put(const std::string& key, const std::string& data,
                    const std::string& bucket = "bkt") {
        PutObjectCall call(options());
        call.getRequest()->setBucket(S(bucket));
        call.getRequest()->setObject(S(key));
        call.getRequest()->setBody(S(data));
        if (quiet(call).execute()->code != 0) return "";
        return *call.getResponse()->getEtag();
    }

    SleepLog sleeps_;
};

}  // namespace qortest
