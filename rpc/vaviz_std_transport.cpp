#include "rpc/vaviz_std_transport.h"

#include "rpc/channel_options.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"

namespace rpc {
namespace {

class PendingTransport : public ChannelTransport {
  public:
    int Init(const std::string& address, const ChannelOptions&, std::string*) override {
        address_ = address;
        return 0;
    }
    void IssueCall(const TransportCall& call, std::function<void()> on_done) override {
        call.cntl->SetFailed(kEChannel, "vaviz_std transport not available yet");
        on_done();
    }
    std::string Describe() const override { return "vaviz_std " + address_; }

  private:
    std::string address_;
};

}  // namespace

std::unique_ptr<ChannelTransport> NewVavizStdTransport() {
    return std::make_unique<PendingTransport>();
}

}  // namespace rpc
