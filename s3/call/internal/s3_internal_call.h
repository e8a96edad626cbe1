#pragma once

// Shared shape of the directory-level calls: the call base plus a plain request record and a
// plain response record; the record's endpoint is copied from the options and only carried.
// Also the failure collector of their parallel tasks.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "s3/call/base/s3_call_base.h"
#include "s3/model/s3_dir_records.h"

template <class Req, class Resp>
class S3InnerCall : public S3CallBase {
  public:
    explicit S3InnerCall(const std::shared_ptr<S3RequestOptions>& options)
        : S3CallBase(options),
          request(std::make_shared<Req>()),
          response(std::make_shared<Resp>()) {
        request->setEndpoint(options->getEndpoint());
    }
    const std::shared_ptr<Resp>& getResponse() const { return response; }

    std::shared_ptr<Req> request;
    std::shared_ptr<Resp> response;
};

// Failures of parallel tasks, one entry per failed status, in the order they were recorded.
// Every access takes the mutex; no lock is held across a request.
class S3TaskFailures {
  public:
    void record(const std::shared_ptr<S3Status>& status) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(status);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_.size();
    }
    // The first recorded failure (code and message), or null when none.
    std::shared_ptr<S3Status> first() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failures_.empty()) return nullptr;
        return failures_.front();
    }
    // All messages joined without separator, with the code of the last recorded failure.
    std::shared_ptr<S3Status> joined() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failures_.empty()) return nullptr;
        std::string message;
        for (const auto& f : failures_) message += s3call::text(f->message);
        return s3call::makeStatus(failures_.back()->code, message);
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<S3Status>> failures_;
};
