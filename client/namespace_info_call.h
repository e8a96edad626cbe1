#pragma once

// clGetNamespaceInfoCall: the description of one namespace, or the list of all, for callers
// outside the mount path (the Java binding, the destroy-cache call). It first starts the
// namespace connectors and waits, polling every 50 ms and at most
// "client.nsinfo.timeout.second", for them to connect; then it answers from the namespace
// manager. Answers are encoded messages: a NamespaceInfo for one namespace, a ConfigurationInfo
// for the list. A failure is in-band: a NamespaceInfo that carries only an error text (field 18);
// the list form then holds that entry alone.
//
// Blocks the calling thread; any thread may call it. A missing runtime, options or namespace
// manager gives an error entry naming what is missing.

#include <chrono>
#include <memory>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class LibclientMain;

class clGetNamespaceInfoCall {
  public:
    explicit clGetNamespaceInfoCall(
        std::shared_ptr<LibclientMain> main,
        std::chrono::milliseconds pollInterval = std::chrono::milliseconds(50));
    virtual ~clGetNamespaceInfoCall();

    virtual StringPtr getNamespaceInfo(const StringPtr& nsName, const StringPtr& nsAddress);
    virtual StringPtr getNamespaceInfoList();

    // Null when the connectors of the address (or all connectors) are connected; otherwise the
    // error entry.
    kestrun::protocol::type::NamespaceInfoProtoPtr waitForRegistry(const StringPtr& nsAddress);
    kestrun::protocol::type::NamespaceInfoProtoPtr waitForRegistry();

    // An entry with only the error text set.
    static kestrun::protocol::type::NamespaceInfoProtoPtr errorEntry(const std::string& text);

  private:
    std::shared_ptr<LibclientMain> main;
    std::chrono::milliseconds pollInterval;
};
