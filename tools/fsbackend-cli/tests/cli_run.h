#pragma once

// Runs fsbackend-cli with keys in its environment and collects its output and exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/test_paths.h"

namespace fsclitest {

struct CliRun {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error (the failure line, and the SDK's log records)
};

inline CliRun cli(const std::string& keys, const std::string& endpoint, const std::string& args) {
    const std::string errFile =
        ::testing::TempDir() + "fsbackend_cli_err_" + std::to_string(::getpid());
    const std::string cmd = keys + " " + std::string(FSBACKEND_CLI_PATH) + " --endpoint " +
                            endpoint + " --path-style --retries 1 " + args + " 2>" + errFile;
    CliRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream err(errFile, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(err), {});
    std::remove(errFile.c_str());
    return r;
}

}  // namespace fsclitest
