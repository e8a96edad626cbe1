// Smoke test of s3-cli against moto_server: make a bucket, put, list, head, get, copy, remove.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "s3/tests/moto_process.h"
#include "testing/test_paths.h"

namespace {

// One s3-cli run's exit status and its standard output and error together; status stays -1 when
// popen fails or the process did not exit normally.
struct CliRun {
    int status = -1;
    std::string out;
};

// Two attempts: moto now and then answers a request with a 500 of its own; missing keys stay
// final at the first attempt.
CliRun cli(const std::string& endpoint, const std::string& args,
           const std::string& keys = "AWS_ACCESS_KEY_ID=AKIDCLI AWS_SECRET_ACCESS_KEY=secret") {
    // env -u clears inherited credential variables so only those in keys reach the program, which
    // lets a test pass no keys at all; 2>&1 puts error messages into out for the checks.
    const std::string cmd =
        "env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY -u "
        "S3_CREDENTIAL_URL " +
        keys + " " + std::string(S3_CLI_PATH) + " --endpoint " + endpoint +
        " --path-style --retries 2 " + args + " 2>&1";
    CliRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(S3CliSmoke, RoundTripAgainstMoto) {
    s3test::MotoProcess moto;
    if (!moto.ready()) GTEST_SKIP() << "moto_server is not available";
    const std::string e = moto.address();
    // Named per process: test runs of other build folders may share the temp directory.
    const std::string file =
        ::testing::TempDir() + "s3_cli_smoke_input_" + std::to_string(::getpid());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "smoke body";
    }
    EXPECT_EQ(cli(e, "mb smoke").status, 0);
    CliRun put = cli(e, "put smoke dir/one " + file);
    EXPECT_EQ(put.status, 0) << put.out;
    EXPECT_NE(put.out.find("etag "), std::string::npos);
    EXPECT_EQ(cli(e, "cp smoke dir/one smoke dir/two").status, 0);
    CliRun ls = cli(e, "ls smoke dir/");
    // Both objects are 10 bytes, the length of "smoke body", and are expected in key order.
    EXPECT_EQ(ls.out, "10 dir/one\n10 dir/two\n");
    // --sig 2 placed before the command checks that the other signature selector is accepted.
    CliRun head = cli(e, "--sig 2 head smoke dir/two");
    EXPECT_NE(head.out.find("size 10"), std::string::npos) << head.out;
    EXPECT_EQ(cli(e, "get smoke dir/two -").out, "smoke body");
    EXPECT_EQ(cli(e, "rm smoke dir/one dir/two").status, 0);
    EXPECT_EQ(cli(e, "ls smoke dir/").out, "");
    // dir/one was removed, so the head inside get fails with 404 and exit 1.
    CliRun missing = cli(e, "get smoke dir/one -");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("code 404"), std::string::npos) << missing.out;
    // An unknown command is a usage error, exit 2, before any request.
    EXPECT_EQ(cli(e, "bogus").status, 2);

    // An object of more than one read piece (8 MiB) comes back whole and in order.
    std::string big(9 << 20, '\0');
    // Every 4096th byte holds 'a' plus its MiB index, so bytes from the wrong range or in the
    // wrong order would differ; 9 MiB makes get send two pieces, 8 MiB and 1 MiB.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i >> 20));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(big.data(), static_cast<std::streamsize>(big.size()));
    }
    ASSERT_EQ(cli(e, "put smoke big " + file).status, 0);
    const std::string back = file + ".back";
    EXPECT_EQ(cli(e, "get smoke big " + back).status, 0);
    std::ifstream in(back, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == big);
    std::remove(back.c_str());
    std::remove(file.c_str());
}

// More keys than one multi-delete request may carry (the test server refuses more than 1,000 in
// one request, as S3 does): all of them are deleted.
TEST(S3CliSmoke, RemovesMoreKeysThanOneRequestCarries) {
    s3test::MotoProcess moto;
    if (!moto.ready()) GTEST_SKIP() << "moto_server is not available";
    const std::string e = moto.address();
    ASSERT_EQ(cli(e, "mb bulk").status, 0);
    // 1,003 keys make rm send one batch of 1,000 and one of 3.
    const int kKeys = 1003;
    // One python3 process creates the objects with boto3, four at a time; keys run k0000 to k1002,
    // the same names the loop below builds.
    const std::string fill =
        "python3 -c 'import boto3, concurrent.futures as f\n"
        "c = boto3.client(\"s3\", endpoint_url=\"http://" +
        e +
        "\", aws_access_key_id=\"a\", aws_secret_access_key=\"b\", region_name=\"us-east-1\")\n"
        "f.ThreadPoolExecutor(4).map(lambda i: c.put_object(Bucket=\"bulk\", Key=\"k%04d\" % i, "
        "Body=b\"x\"), range(" +
        std::to_string(kKeys) + "))' 2>/dev/null";
    // A nonzero status from this command skips the test, and the message names python3 with boto3.
    if (system(fill.c_str()) != 0) GTEST_SKIP() << "python3 with boto3 is not available";
    std::string keys;
    for (int i = 0; i < kKeys; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, " k%04d", i);
        keys += key;
    }
    const std::string listed = cli(e, "ls bulk").out;
    // One line per object, so the count checks that all 1,003 came back across the listing's two
    // pages.
    ASSERT_EQ(std::count(listed.begin(), listed.end(), '\n'), kKeys);
    CliRun rm = cli(e, "rm bulk" + keys);
    EXPECT_EQ(rm.status, 0) << rm.out;
    EXPECT_EQ(cli(e, "ls bulk").out, "");
}

// Without keys nothing is sent and the usage error names the way out; --anonymous sends
// unsigned requests.
TEST(S3CliSmoke, RefusesToRunWithoutKeysUnlessAnonymous) {
    // A loopback listener on a port the system picks, never accepted from: a run that connected
    // would leave a pending connection for the accept below to find.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string silent = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Each set lacks at least one of the two key variables, so each run must exit 2 and name
    // --anonymous.
    for (const char* keys : {"", "AWS_ACCESS_KEY_ID=AKIDCLI", "AWS_SECRET_ACCESS_KEY=secret"}) {
        CliRun none = cli(silent, "ls bucket", keys);
        EXPECT_EQ(none.status, 2) << keys;
        EXPECT_NE(none.out.find("--anonymous"), std::string::npos) << none.out;
    }
    // The socket is non-blocking, so accept returns -1 at once when no connection is queued.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a request was sent without keys";
    ::close(listener);

    s3test::MotoProcess moto;
    if (!moto.ready()) GTEST_SKIP() << "moto_server is not available";
    ASSERT_EQ(cli(moto.address(), "mb open").status, 0);
    // keys is empty, so the request goes out unsigned and moto still lists the bucket.
    CliRun anonymous = cli(moto.address(), "--anonymous ls open", "");
    EXPECT_EQ(anonymous.status, 0) << anonymous.out;
}

}  // namespace
