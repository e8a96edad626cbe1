// Starting the client runtime from a mount client: in a child process, since the runtime is once
// per process. Whatever the start-up meets, init_libclient returns to its caller (a mounting
// daemon reports the failure and does not mount); a second call after a success starts nothing.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "csdk/abstract_mode_client.h"

namespace {

constexpr int kStarted = 10;
constexpr int kRefused = 11;
constexpr int kSecondCallFailed = 12;

bool returnedToTheCaller(int status) {
    return WIFEXITED(status) &&
           (WEXITSTATUS(status) == kStarted || WEXITSTATUS(status) == kRefused);
}

}  // namespace

TEST(InitLibclientDeathTest, ReturnsToTheCallerInsteadOfEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const long rc = AbstractModeClient::init_libclient();
            if (rc != 0) std::_Exit(kRefused);
            std::_Exit(AbstractModeClient::init_libclient() == 0 &&
                               AbstractModeClient::getLibclientMain()
                           ? kStarted
                           : kSecondCallFailed);
        },
        returnedToTheCaller, "");
}
