// Crash recovery: a child process (this program, started again) writes a seeded stream through the
// recoverable writer, flushing every 3 MiB while part uploads are slowed down, and is killed at
// seeded points; the recover call then makes the object from what the child's flushes staged.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modes/qor/call/cache/tests/cache_recover_rig.h"

extern char** environ;

namespace kestrun::testing {
namespace {

constexpr size_t kStreamBytes = 27 * kRecoverMiB;
constexpr size_t kFlushEvery = 3 * kRecoverMiB;
constexpr int kPartUploadDelayMs = 400;

std::string stream(uint32_t seed) { return seededBytes(kStreamBytes, seed); }

void report(int fd, char event, size_t bytes) {
    const std::string line = std::string(1, event) + " " + std::to_string(bytes) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// The child's side: runs only when the parent starts it. Events on the pipe: "W n" after a write
// that brought the file to n bytes, "S n" when a flush of n bytes starts, "C n" once it is
// confirmed.
TEST(CacheAdminRecoverCrashTest, ChildWritesAndFlushes) {
    const char* fdText = getenv("RECOVER_CHILD_FD");
    const char* endpoint = getenv("RECOVER_CHILD_ENDPOINT");
    const char* key = getenv("RECOVER_CHILD_KEY");
    const char* seed = getenv("RECOVER_CHILD_SEED");
    if (!fdText || !endpoint || !key || !seed) GTEST_SKIP() << "child only";
    CallRig rig;
    rig.endpoint = endpoint;  // the parent's store
    enableWriters(rig);
    const int fd = atoi(fdText);
    const std::string data = stream(static_cast<uint32_t>(atoi(seed)));
    StagedFile file(rig, key);
    for (size_t at = 0; at < data.size(); at += kRecoverMiB) {
        ASSERT_EQ(file.write(data.substr(at, kRecoverMiB)), 0);
        const size_t written = at + kRecoverMiB;
        report(fd, 'W', written);
        if (written % kFlushEvery == 0) {
            report(fd, 'S', written);
            ASSERT_EQ(file.flush(), 0);
            report(fd, 'C', written);
        }
    }
    pause();  // waits for the kill
}

struct KillPoint {
    const char* name;
    char event;
    size_t bytes;
};

// Waits until the store has handled no new request for a while, so that a part upload the child
// had in flight is not overtaken by the recovery.
void waitForQuietStore(CallRig& rig) {
    size_t seen = rig.storeRequests();
    auto quietSince = std::chrono::steady_clock::now();
    const auto deadline = quietSince + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t now = rig.storeRequests();
        if (now != seen) {
            seen = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >
                   std::chrono::milliseconds(3 * kPartUploadDelayMs)) {
            return;
        }
    }
}

TEST(CacheAdminRecoverCrashTest, ObjectHoldsWhatAFlushCoveredAfterTheWriterWasKilled) {
    if (getenv("RECOVER_CHILD_FD")) GTEST_SKIP() << "parent only";
    const std::vector<KillPoint> points = {
        {"before the first full part", 'C', 3 * kRecoverMiB},
        {"after two parts", 'C', 18 * kRecoverMiB},
        {"mid-upload of part 3", 'S', 24 * kRecoverMiB},
        {"during a flush", 'S', 15 * kRecoverMiB},
    };
    RigSettings settings;
    settings.withService = true;
    CallRig rig(settings);
    rig.nss->always(kNssCacheCheckPermission, FakeOutcome::reply(""));
    FaultRule slow;
    slow.method = "PUT";
    slow.key_prefix = "prefix/crash/";
    slow.query_param = "uploadId";
    slow.delay_ms = kPartUploadDelayMs;
    slow.times = 1000;
    rig.store->controls().Inject(slow);

    const uint32_t seedBase = 4600;
    for (size_t i = 0; i < points.size(); ++i) {
        const KillPoint& point = points[i];
        const uint32_t seed = seedBase + static_cast<uint32_t>(i);
        SCOPED_TRACE(std::string(point.name) + ", seed " + std::to_string(seed));
        const std::string key = "crash/f" + std::to_string(i);
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        std::vector<std::string> env = {
            "RECOVER_CHILD_FD=" + std::to_string(pipeFds[1]),
            "RECOVER_CHILD_ENDPOINT=" + rig.endpoint,
            "RECOVER_CHILD_KEY=" + key,
            "RECOVER_CHILD_SEED=" + std::to_string(seed),
        };
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=CacheAdminRecoverCrashTest.ChildWritesAndFlushes";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        close(pipeFds[1]);

        // Read events up to the kill point, wait a seeded moment, kill, then read what the
        // child managed to report before it died.
        FILE* events = fdopen(pipeFds[0], "r");
        size_t confirmed = 0;
        std::set<size_t> started;
        bool reached = false;
        char line[64];
        auto take = [&](const char* text) {
            const char event = text[0];
            const size_t bytes = std::strtoull(text + 2, nullptr, 10);
            if (event == 'C') {
                confirmed = bytes;
                started.clear();
            } else if (event == 'S') {
                started.insert(bytes);
            }
            return event == point.event && bytes == point.bytes;
        };
        while (!reached && fgets(line, sizeof line, events)) reached = take(line);
        ASSERT_TRUE(reached) << "the child ended before the kill point";
        std::mt19937 gen(seed);
        std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 40));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        while (fgets(line, sizeof line, events)) take(line);
        fclose(events);
        waitForQuietStore(rig);

        auto call = recover(rig, "vnf://ns1/" + key);
        ASSERT_EQ(CallRig::code(call), 0) << CallRig::message(call);
        const std::string made = objectBytes(rig, key);
        std::set<size_t> allowed = started;
        allowed.insert(confirmed);
        EXPECT_TRUE(allowed.count(made.size()) == 1)
            << made.size() << " bytes, last confirmed flush " << confirmed;
        EXPECT_TRUE(made == stream(seed).substr(0, made.size())) << "the bytes differ";
        EXPECT_EQ(recordedOf(call).at(0).checksum, crcText(made));
        EXPECT_TRUE(keysBelow(rig, "stage/prefix/" + key + "/").empty());
    }
    // A second recovery of the directory finds nothing.
    auto again = recover(rig, "vnf://ns1/crash", true);
    ASSERT_EQ(CallRig::code(again), 0) << CallRig::message(again);
    EXPECT_TRUE(recordedOf(again).empty());
}

}  // namespace
}  // namespace kestrun::testing
