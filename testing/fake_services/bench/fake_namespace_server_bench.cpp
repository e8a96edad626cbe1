// fake-namespace-server speed, measured through the program over a real channel: a bare round
// trip (a method the server answers without touching the model), create+finalize pairs, and the
// listing of a directory of 10,000 entries. Not part of CI.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/generated/nss_filelet_create_reply_proto.h"
#include "common/generated/nss_filelet_finalize_request_proto.h"
#include "common/generated/nss_filelet_list_request_proto.h"
#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/tests/fake_ns_client.h"
#include "testing/test_paths.h"

namespace {

using namespace kestrun::testing::nstest;  // NOLINT

// Pid of the forked server, signalled and reaped at the end of main.
pid_t g_pid = -1;
std::string g_address;

// Forks the server with port 0 and reads the first line it prints, "listening on <address>".
// Returns false if the pipe fails, no line arrives or the prefix differs.
bool startProgram() {
    const std::string path =
        std::string(KESTRUN_BINARY_DIR) + "/testing/fake_services/fake-namespace-server";
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    g_pid = fork();
    if (g_pid == 0) {
        // The child's stdout goes into the pipe, so the parent reads the announcement from it.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(path.c_str(), path.c_str(), "--port", "0", "--namespace", "ns1=qor://bench/vnf",
              static_cast<char*>(nullptr));
        // Only reached if execl fails; the pipe then closes with nothing written, and the parent
        // sees no line.
        _exit(127);
    }
    // The parent closes its write end, so fgets gets end-of-file if the child exits without
    // printing.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256];
    const bool ok = out != nullptr && fgets(line, sizeof line, out) != nullptr;
    if (out != nullptr) {
        fclose(out);
    }
    const std::string text = ok ? line : "";
    if (text.rfind("listening on ", 0) != 0) {
        return false;
    }
    // Takes the text after the 13-character prefix up to the last character that is not a line
    // ending: "listening on h:1\n" has its last such character at index 15, giving length 3,
    // "h:1".
    g_address = text.substr(13, text.find_last_not_of("\r\n") - 12);
    return true;
}

std::string finalizeRequest(const std::string& path, const std::string& id, int64_t size) {
    pt::NssFileletFinalizeRequestProto r;
    r.setRequestHeaderData(header());
    r.setPath(S(path));
    r.setInodeId(S(id));
    r.setSize(size);
    return *r.encode();
}

// Method 2016 is not in the model's table, so this measures transport alone.
void BM_BareRoundTrip(benchmark::State& state) {
    NsClient client;
    client.connect(g_address);
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.call(2016, "x"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CreateFinalizePair(benchmark::State& state) {
    NsClient client;
    client.connect(g_address);
    // The benchmark function runs several times to settle its iteration count. The server keeps
    // its state between runs, so each run needs a new directory or its creates would hit existing
    // paths.
    static int run = 0;
    const std::string dir = "vnf://ns1/pairs" + std::to_string(run++);
    client.call(2003, createRequest(dir, true, 0, 0755));
    int64_t n = 0;
    for (auto _ : state) {
        const std::string path = dir + "/f" + std::to_string(n++);
        // Each iteration creates a new file, then finalizes it with size 1 using the file id from
        // the create reply.
        Reply created = client.call(2003, createRequest(path, false));
        auto reply = pt::NssFileletCreateReplyProto::fromData(S(created.body));
        // Null if the reply fails to decode or carries no status, which ends the run with an
        // error.
        auto inode = reply && reply->getStatus() ? reply->getStatus()->getInode() : nullptr;
        if (!inode) {
            state.SkipWithError("create failed");
            break;
        }
        if (client.call(2010, finalizeRequest(path, *inode->getFileId(), 1)).code != 0) {
            state.SkipWithError("finalize failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateFinalizePair)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_List10000(benchmark::State& state) {
    NsClient client;
    client.connect(g_address);
    // Fills the directory on the server once, because its entries outlive each run of this
    // function.
    static bool filled = false;
    if (!filled) {
        client.call(2003, createRequest("vnf://ns1/big", true, 0, 0755));
        for (int i = 0; i < 10000; ++i) {
            client.call(2003, createRequest("vnf://ns1/big/file-" + std::to_string(i), false));
        }
        filled = true;
    }
    pt::NssFileletListRequestProto request;
    request.setRequestHeaderData(header());
    request.setPath(S("vnf://ns1/big"));
    const std::string body = *request.encode();
    size_t bytes = 0;
    for (auto _ : state) {
        Reply r = client.call(2008, body);
        if (r.code != 0) {
            state.SkipWithError("list failed");
            break;
        }
        bytes = r.body.size();
    }
    // Records the size of the last listing reply.
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same listing answered by the model in-process, without transport: what the server spends
// (with the program's allocator settings, see main).
void BM_List10000InProcess(benchmark::State& state) {
    // Builds the same 10,000-entry directory directly in a model with default options and calls
    // handle, with no channel.
    kestrun::testing::FakeBlockNamespace model(kestrun::testing::FakeBlockNamespaceOptions{});
    model.addNamespace({"ns1", "qor://bench/vnf", pt::NamespaceMode::BLOCK_MODE, "", ""});
    kestrun::testing::FakeBlockEntry dir;
    dir.uri = "vnf://ns1/big";
    dir.type = pt::FileletType::Directory;
    model.put(dir);
    for (int i = 0; i < 10000; ++i) {
        kestrun::testing::FakeBlockEntry e;
        e.uri = "vnf://ns1/big/file-" + std::to_string(i);
        e.owner = "alice";
        e.group = "staff";
        model.put(e);
    }
    pt::NssFileletListRequestProto request;
    request.setRequestHeaderData(header());
    request.setPath(S("vnf://ns1/big"));
    kestrun::testing::ReceivedCall call;
    call.method = 2008;
    call.body = *request.encode();
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.handle(call));
    }
}
BENCHMARK(BM_List10000InProcess)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Sets a 64 MiB mmap threshold and a 256 MiB trim threshold for this process, so the
    // in-process listing runs with these allocator settings.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    if (!startProgram()) {
        std::fprintf(stderr, "fake-namespace-server did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // Stops the server and waits for it to exit so no child is left running.
    kill(g_pid, SIGTERM);
    waitpid(g_pid, nullptr, 0);
    return 0;
}
