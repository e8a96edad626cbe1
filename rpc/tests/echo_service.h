// A small service for the tests and benchmarks of the layer: echoes the message and the request
// attachment, and on request sleeps, fails with a given code, or replies with an attachment of a
// given size.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "echo.pb.h"
#include "rpc/controller.h"

namespace rpc::test {

class EchoServiceImpl : public EchoService {
  public:
    std::atomic<int> calls{0};

    void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
              EchoResponse* response, google::protobuf::Closure* done) override {
        ++calls;
        auto* cntl = static_cast<Controller*>(controller);
        if (request->sleep_ms() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(request->sleep_ms()));
        }
        if (request->fail_code() != 0) {
            cntl->SetFailed(request->fail_code(), "%s", request->fail_text().c_str());
            done->Run();
            return;
        }
        response->set_message(request->message());
        if (request->has_reply_attachment_size()) {
            std::string bytes(static_cast<size_t>(request->reply_attachment_size()), 'r');
            cntl->response_attachment().append(bytes);
        } else {
            cntl->response_attachment().append(cntl->request_attachment());
        }
        done->Run();
    }
};

}  // namespace rpc::test
