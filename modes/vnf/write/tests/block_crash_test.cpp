// A block-mode writer killed at seeded points: a child process writes file A (closed and
// finalized), then file B, against the parent's fake namespace service and local Qor store, and
// is killed with SIGKILL mid-blocklet, between B's uploads and their report, in B's flush and in
// B's finalize. A new client then reads A byte-equal, A's blocklet list at the namespace matches
// the store's objects, B is not finalized or reads byte-equal, and B written again holds only
// its own bytes.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "backend/handle_ctx.h"
#include "client/concurrency_manager.h"
#include "client/memory_buffer_manager.h"
#include "common/tests/time_scale.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/write/tests/block_write_fixture.h"

// Needed to copy the inherited environment into the child's environment in runChild.
extern char** environ;

namespace kestrun::testing {
namespace block_crash_test {

constexpr int64_t kMiB = 1048576;
// A is two full blocklets plus a partial third. B is three full blocklets plus a partial fourth,
// so both end mid-blocklet.
constexpr int64_t kSizeA = 2 * kBlockletSize + 12345;
constexpr int64_t kSizeB = 3 * kBlockletSize + 4321;
// With 1 MiB writes, B is flushed each time its written size reaches an exact multiple of 5 MiB.
constexpr int64_t kFlushEvery = 5 * kMiB;
constexpr const char* kIdA = "6001";
constexpr const char* kIdB = "6002";

// Different seeds give A and B different bytes, so a mix-up between the files shows on read.
std::string bytesA() { return blockSourceBytes(kSizeA, 61); }
std::string bytesB() { return blockSourceBytes(kSizeB, 62); }

// Uses the same state and storagePolicy values that check() sets when it writes B again.
std::shared_ptr<InodeInfo> crashInode(const std::string& id) {
    auto info = std::make_shared<InodeInfo>();
    info->fileId = S(id);
    info->fileName = S("vnf://blk/dir/f" + id);
    info->state = 1;
    info->storagePolicy = 3;
    return info;
}

// The child's client: a runtime of its own on the parent's namespace service and store.
class CrashChildClient {
  public:
    CrashChildClient(const std::string& nssAddress, const std::string& storeEndpoint,
                     const std::string& stagingDir)
        : endpoint(storeEndpoint) {
        // The child builds its own runtime the same way the mode-root tests do, then wires every
        // service by hand before binding the root.
        owner = std::make_shared<LibclientMain>(nullptr);
        main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
        auto opts = main->getLibclientOptions();
        opts->set(&LibclientSettings::qorRetry, 1);
        // Calls the parent holds must keep the child waiting until it is killed.
        opts->set(&LibclientSettings::rpcTimeoutMs, 120000);
        opts->set(&LibclientSettings::namespaceRpcAddress, S(nssAddress));
        opts->setDataDirs(std::make_shared<StringPtrList>(StringPtrList{S(stagingDir)}));
        // Short connector intervals so the child finds the parent's namespace service quickly.
        TimerSettings timer;
        timer.connectedIntervalMs = 50;
        timer.disconnectedIntervalMs = 100;
        timer.callWaitMs = 2000;
        timer.connectWaitSliceMs = 50;
        manager = std::make_shared<NamespaceManager>(main, timer);
        main->setNamespaceManager(manager);
        main->setCacheService(std::make_shared<ClientBackendService>(main));
        main->setBufferManager(std::make_shared<MemoryBufferManager>(int64_t{1} << 30, 0.9f));
        // Four local-flush permits, started before the root is bound to the runtime.
        auto permits = std::make_shared<ConcurrencyManager>(4, S("FlushLocal"));
        permits->start();
        main->setFlushLocalConcurrencyManager(permits);
        root = std::make_shared<LibVnfMain>();
        root->bind(main);
        manager->startConnectors();
        // Waits up to 30 seconds for the "blk" namespace to be known. The loop ends either way,
        // and a missing namespace then shows as failing writer calls.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline &&
               !manager->getNamespaceInfo(S("blk"), StringPtr())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Each call carries a token credential built from fixed test keys, and the header sends store
    // traffic to the parent's endpoint.
    std::shared_ptr<pt::RequestHeaderProto> header() {
        auto h = std::make_shared<pt::RequestHeaderProto>();
        h->setUser(S("tester"));
        h->setNsName(S("blk"));
        auto credential = std::make_shared<pt::DezevCredentialProto>();
        credential->setUseToken(true);
        auto keys = std::make_shared<pt::DezevCredentialTokenProto>();
        keys->setAccessKeyId(S("AKID"));
        keys->setAccessKeySecret(S("secret"));
        keys->setSecurityToken(S(""));
        credential->setTokenData(keys->encode());
        h->setCredentialsData(credential->encode());
        h->setQorEndpoint(S(endpoint));
        h->setUseSLD(true);
        h->setRetryCount(1);
        return h;
    }

    // One stream call; its code.
    template <typename Call>
    int32_t run(BlockCommonWriter& writer, const char* data, int64_t length) {
        auto request = BlockRig::raw("", header());
        request->_buffer = const_cast<char*>(data);
        request->_bufferLength = static_cast<uint64_t>(length);
        auto call = std::make_shared<Call>(main, request);
        // Picks the writer method from the call type at compile time. Any type other than write or
        // flush goes to close, which is how the finalize call is made.
        if constexpr (std::is_same_v<Call, BlockletWriterWriteCall>) {
            writer.write(call);
        } else if constexpr (std::is_same_v<Call, BlockletWriterFlushCall>) {
            writer.flush(call);
        } else {
            writer.close(call);
        }
        // Blocks until the call completes, then returns the code left on the request.
        call->_waiter.wait();
        return request->_errorCode;
    }

    std::string endpoint;
    std::shared_ptr<LibclientMain> owner;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<NamespaceManager> manager;
    std::shared_ptr<LibVnfMain> root;
};

void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    // Each progress line goes out in one write. A short write aborts the child, since the parent
    // reads whole lines.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

// The child's side: runs only when the parent starts it.
TEST(BlockCrashChild, WritesAThenB) {
    const char* fdText = getenv("BLOCK_CRASH_FD");
    // Without the variables the parent sets, this test is skipped, so a normal run does nothing
    // here.
    if (!fdText || !getenv("BLOCK_CRASH_NSS")) GTEST_SKIP() << "child only";
    const int fd = atoi(fdText);
    CrashChildClient client(getenv("BLOCK_CRASH_NSS"), getenv("BLOCK_CRASH_STORE"),
                            getenv("BLOCK_CRASH_DIR"));
    struct File {
        const char* id;
        std::string bytes;
    };
    // A goes first through its own writer and is finalized before any byte of B is written.
    for (const auto& file : {File{kIdA, bytesA()}, File{kIdB, bytesB()}}) {
        auto info = crashInode(file.id);
        auto context = std::make_shared<BlockWriteContext>(info->fileName, client.header(), info);
        BlockCommonWriter writer(client.root);
        ASSERT_EQ(writer.init(context, std::make_shared<HandleCtx>()), 0);
        const int64_t size = static_cast<int64_t>(file.bytes.size());
        for (int64_t at = 0; at < size; at += kMiB) {
            const int64_t length = std::min(kMiB, size - at);
            ASSERT_EQ(client.run<BlockletWriterWriteCall>(writer, file.bytes.data() + at, length),
                      0);
            // The line reads "<id> <bytes written so far>". The parent parses it to choose the
            // MidBlocklet kill.
            report(fd, std::string(file.id) + " " + std::to_string(at + length));
            // B is flushed every 5 MiB; A only closed.
            if (file.id == kIdB && (at + length) % kFlushEvery == 0) {
                ASSERT_EQ(client.run<BlockletWriterFlushCall>(writer, nullptr, 0), 0);
            }
        }
        // The finalize call goes through run's close branch.
        ASSERT_EQ(client.run<BlockletWriterFinalizeCall>(writer, nullptr, 0), 0);
        writer.cleanUp();
        report(fd, std::string(file.id) + " closed");
    }
    // Keeps the child alive after B, so the parent always ends it with SIGKILL.
    pause();  // waits for the kill
}

enum class KillPoint { MidBlocklet, BetweenUploadAndReport, InFlush, InFinalize };

class BlockCrashTest : public BlockWriteTest {
  protected:
    // Answers `method` from the model, except its `nth` call, which the model applies (when
    // `apply`) but the child never hears of; `reached` is set when that call came.
    void holdCall(int32_t method, int nth, bool apply) {
        // The counter is shared with the handler, which outlives this call. It counts every call
        // of the method, starting from 1.
        auto seen = std::make_shared<std::atomic<int>>(0);
        rig.nss->setHandler(method, [this, seen, nth, apply](const ReceivedCall& call) {
            // Every call but the nth is answered by the model unchanged.
            if (seen->fetch_add(1) + 1 != nth) return rig.model.handle(call);
            if (apply) rig.model.handle(call);
            reached.store(true);
            // The child never gets a reply. With its long RPC timeout it stays waiting until the
            // kill.
            return FakeOutcome::lost();
        });
    }

    // Starts the child, kills it at `point`; returns B's bytes the child had written then.
    void runChild(KillPoint point, int64_t killAfterB) {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        std::vector<std::string> env = {
            "BLOCK_CRASH_FD=" + std::to_string(pipeFds[1]), "BLOCK_CRASH_NSS=" + rig.nss->address(),
            "BLOCK_CRASH_STORE=" + rig.endpoint, "BLOCK_CRASH_DIR=" + staging.str()};
        // The test variables come first, followed by the whole inherited environment.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Re-runs this test binary, filtered to the child test only.
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=BlockCrashChild.WritesAThenB";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        ::close(pipeFds[1]);
        FILE* progress = fdopen(pipeFds[0], "r");
        char line[64];
        bool aClosed = false;
        // Reads progress until a B line reports at least killAfterB bytes. line + 5 skips the
        // four-digit id "6002" and its space, and "6001 closed" marks A done on the way.
        if (point == KillPoint::MidBlocklet) {
            while (fgets(line, sizeof line, progress)) {
                const std::string text(line);
                if (text == std::string(kIdA) + " closed\n") aClosed = true;
                if (text.rfind(std::string(kIdB) + " ", 0) == 0 &&
                    std::strtoll(line + 5, nullptr, 10) >= killAfterB) {
                    break;
                }
            }
        } else {
            // The other points wait, for at most 60 seconds scaled, for the held call to arrive.
            // Each held call comes after A's close, so aClosed is set.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(60000));
            while (!reached.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_TRUE(reached.load()) << "the child never reached the kill point";
            aClosed = true;
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        fclose(progress);
        // The status must show death by SIGKILL, not an exit such as a failed child assertion.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        EXPECT_TRUE(aClosed) << "the child died before it closed A";
    }

    // The model's blocklet list and the store's objects under "data/<id>-" must be the same set of
    // key and size pairs. No listed blocklet may be missing, and no stored object may be unlisted.
    void expectListMatchesStore(const std::string& id) {
        ListRequest list;
        list.prefix = "data/" + id + "-";
        ListResult objects;
        ASSERT_TRUE(rig.store->store().List("bkt", list, &objects).ok());
        std::set<std::pair<std::string, int64_t>> stored;
        for (const auto& o : objects.objects) stored.insert({o.key, o.size});
        std::set<std::pair<std::string, int64_t>> listed;
        for (const auto& b : rig.model.blocklets("vnf://blk/dir/f" + id)) {
            EXPECT_TRUE(b.backed);
            listed.insert({"data/" + b.id, b.size});
        }
        EXPECT_EQ(listed, stored);
    }

    void expectReads(const std::string& id, const std::string& bytes) {
        auto reader = openReader(inode(id, static_cast<int64_t>(bytes.size())));
        readSequentially(*reader, bytes, kMiB);
        reader->close();
    }

    // A must be finalized, complete and readable at every kill point. B is checked for size and
    // content only when it ended finalized.
    void check(KillPoint point) {
        auto a = rig.model.entry("vnf://blk/dir/f" + std::string(kIdA));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->state, pt::FsState::Finalized);
        EXPECT_EQ(a->size, kSizeA);
        expectListMatchesStore(kIdA);
        expectReads(kIdA, bytesA());

        auto b = rig.model.entry("vnf://blk/dir/f" + std::string(kIdB));
        ASSERT_TRUE(b);
        if (point == KillPoint::InFinalize) {
            EXPECT_EQ(b->state, pt::FsState::Finalized) << "the finalize was applied";
        }
        if (b->state == pt::FsState::Finalized) {
            EXPECT_EQ(b->size, kSizeB);
            // Reads B only up to the size the namespace recorded.
            expectReads(kIdB, bytesB().substr(0, static_cast<size_t>(b->size)));
        }

        // B written again by this client: only its own bytes, whatever the child left.
        const std::string again = blockSourceBytes(kBlockletSize + 777, 63);
        auto info = inode(kIdB, 0);
        info->state = 1;
        info->storagePolicy = 3;
        auto writer = std::make_shared<BlockCommonWriter>(rig.root);
        auto handle = std::make_shared<HandleCtx>();
        ASSERT_EQ(writer->init(writeContext(info), handle), 0);
        writeAll(*writer, again, kMiB);
        auto closed = close(*writer);
        ASSERT_EQ(closed.code, 0) << closed.message;
        writer->cleanUp();
        b = rig.model.entry("vnf://blk/dir/f" + std::string(kIdB));
        EXPECT_EQ(b->state, pt::FsState::Finalized);
        EXPECT_EQ(b->size, static_cast<int64_t>(again.size()));
        for (const auto& blocklet : rig.model.blocklets("vnf://blk/dir/f" + std::string(kIdB))) {
            if (blocklet.id == std::string(kIdB) + "-0") {
                EXPECT_EQ(blocklet.size, kBlockletSize);
            }
            if (blocklet.id == std::string(kIdB) + "-1") {
                EXPECT_EQ(blocklet.size, 777);
            }
        }
        expectReads(kIdB, again);
    }

    void createFiles() {
        createFile(kIdA);
        createFile(kIdB);
    }

    std::atomic<bool> reached{false};
};

// The seed picks where in B the mid-blocklet kill lands (KESTRUN_TEST_SEED, else 54).
int64_t seededKillAfter() {
    const char* seedText = getenv("KESTRUN_TEST_SEED");
    const uint32_t seed =
        seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : 54;
    std::mt19937 random(seed);
    // Counts B's whole MiB pieces; k falls in 1 to pieces-1, so the kill is always before B's last
    // piece.
    const int64_t pieces = kSizeB / kMiB;
    int64_t k = 1 + static_cast<int64_t>(random() % static_cast<uint32_t>(pieces - 1));
    // For example, a draw of k = 8 becomes 9, a kill after 9 MiB.
    if (k % 8 == 0) ++k;  // inside a blocklet, not at its end
    return k * kMiB;
}

TEST_F(BlockCrashTest, KilledMidBlocklet) {
    // The spawned child also matches this filter only if asked, but the guard keeps the parent
    // tests from running inside it.
    if (getenv("BLOCK_CRASH_FD")) GTEST_SKIP() << "parent only";
    const int64_t after = seededKillAfter();
    // Records the chosen point in the test output, so a failing seed can be rerun.
    RecordProperty("kill_after_b_bytes", std::to_string(after));
    createFiles();
    runChild(KillPoint::MidBlocklet, after);
    check(KillPoint::MidBlocklet);
}

TEST_F(BlockCrashTest, KilledBetweenUploadAndReport) {
    if (getenv("BLOCK_CRASH_FD")) GTEST_SKIP() << "parent only";
    createFiles();
    holdCall(1006, 2, false);  // A's close report, then B's first flush report
    runChild(KillPoint::BetweenUploadAndReport, 0);
    // B's first flush report was held and not applied, so the model lists no blocklets for B.
    EXPECT_TRUE(rig.model.blocklets("vnf://blk/dir/f" + std::string(kIdB)).empty());
    check(KillPoint::BetweenUploadAndReport);
}

TEST_F(BlockCrashTest, KilledInFlush) {
    if (getenv("BLOCK_CRASH_FD")) GTEST_SKIP() << "parent only";
    createFiles();
    holdCall(2036, 1, true);  // B's first flush
    runChild(KillPoint::InFlush, 0);
    // The held flush was applied, so the namespace records B at 5 MiB although the child never
    // heard back.
    EXPECT_EQ(rig.model.entry("vnf://blk/dir/f" + std::string(kIdB))->size, kFlushEvery);
    check(KillPoint::InFlush);
}

TEST_F(BlockCrashTest, KilledInFinalize) {
    if (getenv("BLOCK_CRASH_FD")) GTEST_SKIP() << "parent only";
    createFiles();
    holdCall(2010, 2, true);  // A's finalize, then B's
    runChild(KillPoint::InFinalize, 0);
    check(KillPoint::InFinalize);
}

}  // namespace block_crash_test
}  // namespace kestrun::testing
