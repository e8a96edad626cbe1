/*
 * Plugs the Hadoop IPC parse and process steps into the server protocol registry under the name
 * "q9_hadoop_rpc". A once flag makes repeated calls register a single static instance, and a
 * failed registration ends the process.
 */
#include "rpc/hadoop/hadoop_rpc_protocol.h"

#include <cstdlib>
#include <mutex>

#include "rpc/channel_options.h"
#include "rpc/hadoop/hadoop_rpc_input.h"
#include "rpc/log.h"
#include "rpc/server_protocol.h"

namespace rpc::policy {
namespace {

class HadoopRpcProtocol : public ServerProtocol {
  public:
    const char* name() const override { return "q9_hadoop_rpc"; }
    ParseResult Parse(IOBuf* source, ServerSocket* socket,
                      std::unique_ptr<InputMessage>* out) override {
        return ParseHadoopRPCMessage(source, socket, out);
    }
    void Process(std::unique_ptr<InputMessage> msg) override {
        ProcessHadoopRPCRequest(std::move(msg));
    }
};

}  // namespace

void RegisterHadoopRpcProtocol() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, so the instance outlives every server that keeps a pointer to it.
        static HadoopRpcProtocol protocol;
        if (RegisterServerProtocol(PROTOCOL_Q9_HADOOP_RPC, &protocol) != 0) {
            RPC_LOG(ERROR) << "Fail to register protocol q9_hadoop_rpc";
            std::exit(1);
        }
    });
}

}  // namespace rpc::policy
