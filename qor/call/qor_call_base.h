#pragma once

// QorCallBase: the frame of every object-store call. A call owns the request and the response of
// one operation, takes the HTTP client the factory keeps for its options, sends the request once
// (the client retries), writes the start, failure and success records with the store's request
// id and the durations, and returns the response's own status.

#include <functional>
#include <memory>
#include <string>

#include "common/string_ptr.h"
#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_http_client.h"
#include "qor/qor_request_options.h"
#include "qor/qor_status.h"

class QorCallBase {
  public:
    explicit QorCallBase(const std::shared_ptr<QorRequestOptions>& options);
    ~QorCallBase();

    const std::shared_ptr<QorHttpClient>& getHttpClient() const { return httpClient_; }
    const std::shared_ptr<QorRequestOptions>& getOptions() const { return options_; }

  protected:
    // What one execute writes and how it reads a successful reply.
    struct Records {
        explicit Records(const char* from, int verbosity = 1)
            : source(from), failureVerbosity(verbosity) {}
        const char* source;    // "call/base/<Call>"
        int failureVerbosity;  // failure record when the verbosity is above this
        const char* idOpen = "[ RequestId : ";
        const char* idClose = " ] ";
        std::function<std::string()> start;
        std::function<std::string()> failure;
        std::function<void()> parse;  // runs on a reply of code 0; may set a failure status
        std::function<std::string()> success;
        const char* durWord = " dur ";
    };

    void applyOptions(QorAbstractHttpRequest& request) const;
    // Sends once and writes the records. A parser that turns the reply into a failure gets the
    // failure record too.
    QorStatusPtr run(const std::shared_ptr<QorAbstractHttpRequest>& request,
                     const std::shared_ptr<QorAbstractHttpResponse>& response,
                     const std::function<void()>& prepare, const Records& records);

    std::shared_ptr<QorRequestOptions> options_;
    std::shared_ptr<QorHttpClient> httpClient_;
};

namespace qor {
// The text of a shared string for a record: "<null>" when absent.
std::string show(const StringPtr& s);
// The reply body copied into a string (empty when there is none).
std::string bodyText(const QorAbstractHttpResponse& response);
}  // namespace qor
