// The server side of Hadoop IPC ("q9_hadoop_rpc") for rpc::Server: Hadoop clients (NameNode and
// DataNode protocols) are served on a server's ordinary port, beside "vaviz_std" and HTTP.
//
// Connection: the 7-byte preamble ("hrpc", version, service class, auth protocol) once, then
// frames of a 4-byte big-endian length N and N bytes: a delimited RpcRequestHeaderProto and a
// body chosen by its callId (-3 connection context, -4 ping, -33 SASL, others calls: a delimited
// RequestHeaderProto naming protocol and method, then the delimited request).
//
// Dispatch: the Hadoop protocol name maps to a registered service (see kProtocolTable in
// hadoop_rpc_process.cpp), the method name is the Hadoop one except "delete", which becomes
// "remove". A SASL NEGOTIATE goes to "saslProcess" of "brpc.policy.RpcProcessingProtocol". The
// connection's users (from its context) reach methods through Controller::auth_context().
// A failed call answers with status ERROR, ERROR_RPC_SERVER, the error text and the exception
// class HadoopResponseStatus::GetHadoopExceptionClass gives for the error code.
//
// Anything that breaks the protocol (an oversized or malformed frame, a header or context that
// does not decode, SASL out of place) closes that connection at once; calls still running on it
// finish without writing.
#pragma once

namespace rpc::policy {

// Registers the protocol with every rpc::Server of the process, for connections accepted
// afterwards. Safe to call more than once and from any thread.
void RegisterHadoopRpcProtocol();

}  // namespace rpc::policy
