// AuthContext: who a server connection's calls run for, as its protocol learnt it (for Hadoop
// IPC, from the connection context the client sends). A context never changes once made: a
// protocol that learns new names makes a new context, and each call keeps the one that was current
// when it was received, so names never change under a running call.
#pragma once

#include <string>

namespace rpc {

class AuthContext {
  public:
    AuthContext() = default;
    AuthContext(std::string user, std::string real_user)
        : user_(std::move(user)), real_user_(std::move(real_user)) {}

    // The user the calls run for; empty when the client named none.
    const std::string& user() const { return user_; }
    // The user who opened the connection when it acts for `user` (a proxy user); else empty.
    const std::string& real_user() const { return real_user_; }

  private:
    std::string user_;
    std::string real_user_;
};

}  // namespace rpc
