// Directory operations against the local Qor store, in objects per second: the rename of a
// directory of N objects (one copy per object, and batch copies) and the recursive delete of a
// directory of M objects. Not part of CI.
//
//   qor_qor_dir_ops_bench [renameObjects [deleteObjects]]   (default 1000 and 10000)
#include <stdlib.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/dezev_credential_info.h"
#include "qor/call/compose/qor_delete_path_call.h"
#include "qor/call/compose/qor_rename_call.h"
#include "qor/call/qor_object_calls.h"
#include "testing/qor_store/qor_store_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Puts n objects named dir/o0 to dir/o(n-1), each with the same 16-byte body, into bucket "bench"
// from parallel TBB tasks, and returns true only when no put failed; the failure count is atomic
// because the tasks run at the same time.
bool fill(const std::shared_ptr<QorRequestOptions>& options, const std::string& dir, int n) {
    std::atomic<int> failed{0};
    tbb::parallel_for(0, n, [&](int i) {
        PutObjectCall put(options);
        put.getRequest()->setBucket(S("bench"));
        put.getRequest()->setObject(S(dir + "/o" + std::to_string(i)));
        put.getRequest()->setBody(S("0123456789abcdef"));
        if (put.execute()->code != 0) ++failed;
    });
    return failed == 0;
}

// The rate is n / seconds, so 1000 objects in 0.5 s print 2000 objects/s; a nonzero code still
// prints the rate but adds "(FAILED)".
void report(const char* what, int n, double seconds, int code) {
    std::printf("%-40s %6d objects %8.3f s %10.0f objects/s%s\n", what, n, seconds, n / seconds,
                code == 0 ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for an argument that is not a number, so such a run fills and times empty
    // directories.
    const int renameObjects = argc > 1 ? atoi(argv[1]) : 1000;
    const int deleteObjects = argc > 2 ? atoi(argv[2]) : 10000;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-dir-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then names the created directory,
    // which is removed at the end.
    if (!mkdtemp(tmpl.data())) return 1;
    kestrun::testing::QorStoreServerOptions o;
    o.root = tmpl + "/root";
    auto server = std::make_unique<kestrun::testing::QorStoreServer>(o);
    // This key and secret must match the credential built for the request options below, or every
    // call is refused.
    server->credentials().Put({"BENCH", "benchsecret", "", 0});
    std::string error;
    if (!server->Start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto cred = std::make_shared<DezevCredentialInfo>(S("BENCH"), S("benchsecret"), StringPtr());
    auto options = std::make_shared<QorRequestOptions>(
        S("127.0.0.1:" + std::to_string(server->port())), cred, 2, 30000, 5000);
    options->setSecondLevelDomain(true);

    // Batch size 0 asks for one copy per object and 100 for batch copies; each pass fills its own
    // source directory, so the second rename starts from a full tree.
    for (int batch : {0, 100}) {
        const std::string src = "rename-src-" + std::to_string(batch);
        if (!fill(options, src, renameObjects)) return 1;
        QorRenamePathCall rename(options);
        rename.getRequest()->setSrcBucket(S("bench"));
        rename.getRequest()->setDstBucket(S("bench"));
        rename.getRequest()->setSrcPath(S(src));
        rename.getRequest()->setDstPath(S("rename-dst-" + std::to_string(batch)));
        rename.getRequest()->setBatchSize(batch);
        // The clock starts after fill, so only the rename itself is timed.
        const auto start = Clock::now();
        const int code = rename.execute()->code;
        report(batch == 0 ? "rename directory (one copy per object)"
                          : "rename directory (batch copies of 100)",
               renameObjects, std::chrono::duration<double>(Clock::now() - start).count(), code);
    }

    if (!fill(options, "delete-me", deleteObjects)) return 1;
    QorDeletePathCall del(options);
    del.getRequest()->setBucket(S("bench"));
    del.getRequest()->setPath(S("delete-me"));
    del.getRequest()->setRecursive(true);
    const auto start = Clock::now();
    const int code = del.execute()->code;
    report("recursive delete", deleteObjects,
           std::chrono::duration<double>(Clock::now() - start).count(), code);

    // The server is destroyed before its root under tmpl is removed; the error_code overload makes
    // a failed cleanup silent instead of throwing.
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
