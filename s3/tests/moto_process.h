#pragma once

// A moto_server (testing/moto/moto_s3_server.py) on 127.0.0.1 for the tests of one program, with
// a small minimum part size so that multipart uploads of a few kilobytes complete. Under ctest,
// which hands out the servers of the run's pool as resources (testing/moto), the test has one of
// them to itself: it is emptied and used. Otherwise a server of its own is started on a free port
// and stopped (by its process id) when the object goes away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/test_paths.h"

namespace s3test {

class MotoProcess {
  public:
    static constexpr int kPartMinSize = 1024;

    MotoProcess() {
        if (usePoolServer()) return;
        port_ = freePort();
        if (port_ == 0) return;
        // moto_server with every signed request taken as S3 (see the script).
        const char* server = kestrun_test::TestPaths::inSource("testing/moto/moto_s3_server.py");
        pid_ = fork();
        if (pid_ == 0) {
            setenv("S3_UPLOAD_PART_MIN_SIZE", std::to_string(kPartMinSize).c_str(), 1);
            const std::string port = std::to_string(port_);
            execlp("python3", "python3", server, "-H", "127.0.0.1", "-p", port.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (accepts()) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~MotoProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    MotoProcess(const MotoProcess&) = delete;
    MotoProcess& operator=(const MotoProcess&) = delete;

    bool ready() const { return ready_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    // The pool server ctest gave this test ("CTEST_RESOURCE_GROUP_0_MOTO=id:2,slots:1"), emptied
    // of what earlier tests left.
    bool usePoolServer() {
        const char* group = std::getenv("CTEST_RESOURCE_GROUP_0_MOTO");
        if (group == nullptr) return false;
        const std::string assigned = group;
        const auto start = assigned.find("id:");
        if (start == std::string::npos) return false;
        const std::string id = assigned.substr(start + 3, assigned.find(',', start) - start - 3);
        std::ifstream in(kestrun_test::TestPaths::binaryDir() + "/moto-pool/moto-" + id + ".port");
        int port = 0;
        if (!(in >> port) || port <= 0) return false;
        port_ = port;
        ready_ = post("/moto-api/reset");
        return ready_;
    }

    // One HTTP/1.0 POST without a body; true on a 200 reply.
    bool post(const std::string& path) const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        bool ok = false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            const std::string request = "POST " + path + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                std::string reply;
                char buf[512];
                for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) reply.append(buf, n);
                ok = reply.compare(0, 12, "HTTP/1.0 200") == 0 ||
                     reply.compare(0, 12, "HTTP/1.1 200") == 0;
            }
        }
        close(fd);
        return ok;
    }

    static int freePort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        close(fd);
        return port;
    }

    bool accepts() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        return ok;
    }

    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace s3test
