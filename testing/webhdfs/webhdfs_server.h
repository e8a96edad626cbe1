// Starts testing/webhdfs/webhdfs_server.py over a fresh directory on 127.0.0.1 port 0 (for tests
// and benchmarks).
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/test_paths.h"

namespace hdfs_test {

// Owns a child python3 process serving WebHDFS over a temporary directory. Both the process and
// the directory last as long as the object.
class WebHdfsServer {
  public:
    explicit WebHdfsServer(std::vector<std::string> extra = {}) {
        char tmpl[] = "/tmp/webhdfs_test_XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place and returns that buffer, which is copied
        // into root_.
        root_ = mkdtemp(tmpl);
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The child's standard output becomes the pipe's write end, so the parent can read the
            // line that announces the port.
            dup2(fds[1], 1);
            close(fds[0]);
            std::string script =
                std::string(KESTRUN_SOURCE_DIR) + "/testing/webhdfs/webhdfs_server.py";
            std::vector<std::string> args = {"python3", script, "--root", root_};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            // Runs only if execvp fails. _exit skips the parent's atexit handlers and stream
            // flushes in the child.
            _exit(127);
        }
        // The parent closes its write end, so fgets sees end of file when the child dies before
        // printing. That case then throws.
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[64] = {0};
        // The first line must read "PORT <n>". It gives the port the server actually bound.
        if (!fgets(line, sizeof line, out) || std::sscanf(line, "PORT %d", &port_) != 1) {
            fclose(out);
            throw std::runtime_error("webhdfs server did not start");
        }
        fclose(out);
    }
    ~WebHdfsServer() {
        // The process is stopped and reaped before its directory is removed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(root_);
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& root() const { return root_; }

    // Sends PUT /control?<query> (fault controls of the server).
    void control(const std::string& query) const { put("/control?" + query); }

    void writeFile(const std::string& rel, const std::string& data) const {
        // Writes straight into the served directory and creates any missing parent folders. The
        // server is not involved.
        auto p = std::filesystem::path(root_) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    std::string readFile(const std::string& rel) const {
        std::ifstream in(std::filesystem::path(root_) / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The requests the server saw, as its JSON text.
    std::string requests() const { return get("/requests"); }

  private:
    // Curl write callback. Returning s * n tells curl that every byte was taken.
    static size_t Collect(char* d, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, s * n);
        return s * n;
    }
    // Returns whatever body arrived. The result of curl_easy_perform is not checked.
    std::string get(const std::string& path) const {
        std::string out;
        CURL* h = curl_easy_init();
        std::string url = "http://" + address() + path;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(h);
        curl_easy_cleanup(h);
        return out;
    }
    // A PUT with no body. The response is collected and then dropped.
    void put(const std::string& path) const {
        std::string out;
        CURL* h = curl_easy_init();
        std::string url = "http://" + address() + path;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(h);
        curl_easy_cleanup(h);
    }

    std::string root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace hdfs_test
