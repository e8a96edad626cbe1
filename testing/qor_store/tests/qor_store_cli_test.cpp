// The qor-store-server program: start from the command line, plain and with TLS, stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/qor_store/tests/qor_store_fixture.h"
#include "testing/test_paths.h"

namespace kestrun::testing {
namespace {

const std::string kProgram =
    std::string(KESTRUN_BINARY_DIR) + "/testing/qor_store/qor-store-server";

// Runs the program with stdout on a pipe; kills and reaps it when the test ends.
class ServerProcess {
  public:
    // In the child, stdout becomes the pipe's write end and stderr optionally a truncated 0600
    // file. Both pipe ends are closed after dup2, and argv is built with the program path first
    // and a null terminator. If execv returns, _exit(127) ends the child without running the
    // parent's exit handlers.
    explicit ServerProcess(std::vector<std::string> args, const std::string& stderr_file = "") {
        int fds[2];
        // If pipe fails, pid_ stays -1 and out_ null, so FirstLine returns "" and the destructor
        // does nothing.
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            if (!stderr_file.empty()) {
                int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (err >= 0) dup2(err, 2);
            }
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kProgram.c_str()));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kProgram.c_str(), argv.data());
            _exit(127);
        }
        // The parent closes its copy of the write end, so reads see end of file once the child
        // exits.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~ServerProcess() {
        // The process is killed and reaped only if Wait has not already collected it, so each
        // child is waited for exactly once.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    // The first line the program prints.
    std::string FirstLine() {
        char buf[512];
        // fgets keeps the line's newline; an empty string means end of file or a failed pipe.
        if (!out_ || !fgets(buf, sizeof buf, out_)) return std::string();
        return buf;
    }
    int Terminate() {
        kill(pid_, SIGTERM);
        return Wait();
    }
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        // The result is the exit code for a normal exit and -1 for death by signal. A Terminate
        // result of 0 therefore means the program handled SIGTERM and exited with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    FILE* out_ = nullptr;
};

uint16_t PortOf(const std::string& line) {
    size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0
                                      : static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
}

class QorStoreCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        creds_ = dir_ + "/credentials";
        // The file has a comment line, a key with its secret, and a key with secret and token. The
        // third form is what the temporary-credential clients below sign with.
        std::ofstream(creds_) << "# test keys\nCLIKEY clisecret\nTMP tmpsecret tmptoken\n";
        chmod(creds_.c_str(), 0600);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Only the command's stdout is captured. The curl calls below use -s or redirect stderr, so
    // the result is exactly the body or the status code.
    std::string Run(const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        if (p) pclose(p);
        return out;
    }
    // curl arguments that sign a GET of /bucket/key.
    std::string SignedCurlHeaders(const std::string& bucket, const std::string& key) {
        // The fields go positionally: method GET, empty Content-MD5 and Content-Type, the current
        // date, no x-qor- headers, the resource /bucket/key and no sub-resources. The same date is
        // sent in the Date header so the store rebuilds the same string.
        std::string date = HttpDate(WallClockMs());
        StringToSignParts parts{"GET", "", "", date, {}, "/" + bucket + "/" + key, ""};
        return " -H 'Date: " + date + "' -H 'Authorization: QOR CLIKEY:" +
               HmacSha1Base64("clisecret", BuildStringToSign(parts)) + "'";
    }
    std::string dir_;
    std::string creds_;
};

TEST_F(QorStoreCliTest, ServesFromTheCommandLineAndStopsOnSigterm) {
    ServerProcess p(
        {"--root", dir_ + "/root", "--port", "0", "--credentials", creds_, "--bucket", "demo"});
    std::string line = p.FirstLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    uint16_t port = PortOf(line);
    QorTestClient c(port, "CLIKEY", "clisecret");
    ASSERT_EQ(c.Put("demo", "hello.txt", "hi from the demo").status, 200);
    EXPECT_EQ(c.Get("demo", "hello.txt").body, "hi from the demo");
    // The key listed with a token in the credentials file also works.
    QorTestClient temp(port, "TMP", "tmpsecret", "tmptoken");
    EXPECT_EQ(temp.Get("demo", "hello.txt").status, 200);
    std::string curl = Run("curl -s http://127.0.0.1:" + std::to_string(port) + "/demo/hello.txt" +
                           SignedCurlHeaders("demo", "hello.txt"));
    EXPECT_EQ(curl, "hi from the demo");
    EXPECT_EQ(p.Terminate(), 0);
}

// With --verbose 2 each request is logged to the stderr file. The query token must appear as ***,
// and no token or secret may appear anywhere in the log.
TEST_F(QorStoreCliTest, RequestLogNeverShowsTokens) {
    std::string log = dir_ + "/stderr";
    ServerProcess p(
        {"--root", dir_ + "/root", "--port", "0", "--credentials", creds_, "--verbose", "2"}, log);
    uint16_t port = PortOf(p.FirstLine());
    ASSERT_NE(port, 0);
    QorTestClient temp(port, "TMP", "tmpsecret", "tmptoken");
    EXPECT_EQ(temp.Put("b", "k", "v").status, 200);
    EXPECT_EQ(
        temp.Send({"GET", "b", "k", {{"security-token", "querytoken"}, {"x", "1"}}, {}, ""}).status,
        200);
    EXPECT_EQ(p.Terminate(), 0);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("GET /b/k?security-token=***&x=1 200"), std::string::npos) << text;
    EXPECT_EQ(text.find("tmptoken"), std::string::npos);
    EXPECT_EQ(text.find("querytoken"), std::string::npos);
    EXPECT_EQ(text.find("tmpsecret"), std::string::npos);
}

TEST_F(QorStoreCliTest, ServesTlsWithAGeneratedCertificate) {
    std::string cert = dir_ + "/cert.pem";
    std::string key = dir_ + "/key.pem";
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " 2>/dev/null");
    ASSERT_TRUE(std::filesystem::exists(cert));
    ServerProcess p({"--root", dir_ + "/root", "--port", "0", "--credentials", creds_, "--tls-cert",
                     cert, "--tls-key", key});
    std::string line = p.FirstLine();
    ASSERT_NE(line.find("(TLS)"), std::string::npos) << line;
    std::string base = "https://127.0.0.1:" + std::to_string(PortOf(line));
    std::string date = HttpDate(WallClockMs());
    // Content-Type text/plain is part of the signed string, so curl must send exactly that header
    // with the PUT.
    StringToSignParts parts{"PUT", "", "text/plain", date, {}, "/tls/k", ""};
    std::string put = Run(
        "curl -s -o /dev/null -w '%{http_code}' --cacert " + cert +
        " -X PUT --data-binary secure -H 'Content-Type: text/plain' -H 'Date: " + date +
        "' -H 'Authorization: QOR CLIKEY:" + HmacSha1Base64("clisecret", BuildStringToSign(parts)) +
        "' " + base + "/tls/k");
    EXPECT_EQ(put, "200");
    EXPECT_EQ(
        Run("curl -s --cacert " + cert + " " + base + "/tls/k" + SignedCurlHeaders("tls", "k")),
        "secure");
    // A client that does not trust the certificate is refused by curl itself.
    EXPECT_EQ(Run("curl -s -o /dev/null -w '%{http_code}' " + base + "/tls/k"), "000");
    EXPECT_EQ(p.Terminate(), 0);
}

TEST_F(QorStoreCliTest, BadArgumentsAndFilesAreReported) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The program exits with 2 for command-line errors (no root, no port, a port out of range, an
    // unknown flag) and 1 for files that cannot be read.
    const Case cases[] = {
        {{"--port", "0"}, 2},
        {{"--root", dir_ + "/r"}, 2},
        {{"--root", dir_ + "/r", "--port", "70000"}, 2},
        {{"--root", dir_ + "/r", "--port", "0", "--bogus", "1"}, 2},
        {{"--root", dir_ + "/r", "--port", "0", "--credentials", dir_ + "/missing"}, 1},
        {{"--root", dir_ + "/r", "--port", "0", "--tls-cert", dir_ + "/none.pem", "--tls-key",
          dir_ + "/none.pem"},
         1},
    };
    for (const auto& c : cases) {
        ServerProcess p(c.args);
        // Wait runs each process to its end; only the argument count is printed to tell the cases
        // apart.
        EXPECT_EQ(p.Wait(), c.status) << c.args.size();
    }
}

}  // namespace
}  // namespace kestrun::testing
