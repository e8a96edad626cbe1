#pragma once

// KestrunService: base of the client's services. It keeps a shared reference to the client main
// object for its whole life; start and stop do nothing unless a derived service overrides them.

#include <memory>

class LibclientMain;

class KestrunService {
  public:
    explicit KestrunService(std::shared_ptr<LibclientMain> main) : main(std::move(main)) {}
    KestrunService(const KestrunService&) = delete;
    KestrunService& operator=(const KestrunService&) = delete;
    virtual ~KestrunService() = default;

    virtual void start() {}
    virtual void stop() {}

  protected:
    std::shared_ptr<LibclientMain> main;
};
