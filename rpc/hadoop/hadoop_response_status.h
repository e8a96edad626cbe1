// HadoopResponseStatus: an OK state or an error code with a message, and the table that maps a
// call's error code to the Java class name of a Hadoop exception. A Hadoop IPC client rebuilds the
// exception named in a failed reply, so a service method picks the exception its client sees by
// failing the call with one of the codes below.
//
// The state is a heap block: message length (u32, host order), code (1 byte), message bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace rpc::policy {

class HadoopResponseStatus {
  public:
    enum Code : int {
        kOk = 0,
        kNotFound = 1,
        kCorruption = 2,
        kNotImplemented = 3,
        kInvalidArgument = 4,
        kIOError = 5,
        kAlreadyBeingCreated = 15,
        kAccessControl = 18,
        kParentNotDirectory = 20,
    };

    HadoopResponseStatus() = default;  // OK
    // An error status: the message is msg, or msg ": " msg2 when msg2 is not empty. Throws
    // std::invalid_argument for kOk, which has no error state.
    HadoopResponseStatus(Code code, std::string_view msg, std::string_view msg2 = {});
    HadoopResponseStatus(const HadoopResponseStatus& other);
    HadoopResponseStatus& operator=(const HadoopResponseStatus& other);
    HadoopResponseStatus(HadoopResponseStatus&&) noexcept = default;
    HadoopResponseStatus& operator=(HadoopResponseStatus&&) noexcept = default;

    bool ok() const { return state_ == nullptr; }
    Code code() const;
    // "OK", or the code's prefix followed by the message.
    std::string ToString() const;

    // A byte-for-byte copy of a state block (null for null).
    static std::unique_ptr<char[]> CopyState(const char* state);
    // The Java exception class for a call's error code; "org.apache.hadoop.ipc.RemoteException"
    // for codes without a class of their own.
    static const char* GetHadoopExceptionClass(int code);

  private:
    std::unique_ptr<char[]> state_;
};

}  // namespace rpc::policy
