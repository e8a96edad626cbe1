#pragma once

// The moto variant of the call rig for the S3-mode call tests: one moto_server for the test
// program (the ctest pool's, or one of its own when run by hand) and a CallRig whose namespaces
// map to a bucket of the running test on it. A test without a server is skipped.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "modes/qor/call/cache/tests/cache_call_rig.h"
#include "modes/s3/lib_s3_main.h"
#include "s3/tests/moto_process.h"

namespace kestrun::testing {

// The program's moto_server, started on first use and stopped at exit.
inline s3test::MotoProcess& s3CallMotoServer() {
    static s3test::MotoProcess server;
    return server;
}

// A CallRig on moto with `settings` (their s3Endpoint filled in).
inline std::unique_ptr<CallRig> motoRig(RigSettings settings = {}) {
    settings.s3Endpoint = s3CallMotoServer().address();
    return std::make_unique<CallRig>(std::move(settings));
}

// An S3 root bound to the rig's runtime (the Java binding's form of the calls).
inline std::shared_ptr<LibS3Main> s3RootOf(CallRig& rig) {
    auto root = std::make_shared<LibS3Main>();
    root->bind(rig.main);
    return root;
}

// Builds the call over the S3 root and the request, runs it and waits for its outcome.
template <typename Call>
std::shared_ptr<Call> runOnS3Root(const std::shared_ptr<LibS3Main>& root,
                                  const std::shared_ptr<ClientRequestBase>& request) {
    auto call = std::make_shared<Call>(root, request);
    call->execute();
    EXPECT_FALSE(call->_waiter.wait_for(30)) << "the call did not finish";
    return call;
}

}  // namespace kestrun::testing

#define KESTRUN_NEED_MOTO()                                    \
    do {                                                       \
        if (!::kestrun::testing::s3CallMotoServer().ready()) { \
            GTEST_SKIP() << "moto_server is not available";    \
        }                                                      \
    } while (0)
