#pragma once

// CacheFileletRun: loads one file, or every entry of a directory tree, of a cache-mode namespace
// into the namespace's block cache from the client.
//
// The run asks the namespace service for the status of the path (3009). A regular file goes to
// the single-file step (by default: one `cache` or `sliceletCache` of that one entry). Anything
// else (and every path of a job with `listOnly` set, which skips the status question) is listed through a listing task at the namespace service (3025, then 3026 batch by
// batch); each batch is split by size and handed to the cache connector, with a progress line
// per batch on the progress stream (standard error by default). With the slicelet cache on
// ("vnf.cache.data-cache.slicecache.enable"), files up to 1 MiB go to `sliceletCache`, larger ones
// to `cache`, and directories, empty files and entries whose status does not decode to neither;
// with it off every listed entry goes to `cache`.
//
// The run is sequential on the caller's thread: one nested call at a time, one batch at a time,
// large files before small ones. Entries cached by earlier batches stay cached when a later batch
// fails. The listing task is not closed by the run.
//
// The calls of each cache mode wrap a run: `runCacheFileletCall` decodes the request, forwards it
// when the caching is left to the namespace service, runs the mode's checks, and ends the call.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "client/cache_connector.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class ClientCallBase;
class LibclientMain;

namespace kestrun::modes::qor {

// Size above which a file is cached blocklet by blocklet when the slicelet cache is on.
inline constexpr int64_t kSliceletMaxBytes = 1048576;

// What one run caches, read from the caller's NssFileletCacheRequest.
struct CacheFileletJob {
    StringPtr path;
    // The request header as received (field 4) and decoded.
    StringPtr headerData;
    kestrun::protocol::type::RequestHeaderProtoPtr header;
    bool loadMemory = false;
    int32_t batchSize = 2000000;
    int32_t replica = 1;
    // Files too are cached through the listing; the status of the path is not asked.
    bool listOnly = false;
};

class CacheFileletRun {
  public:
    // The single-file step, given the run and the file's FileletStatus bytes; 0 on success.
    using SingleFileStep = std::function<int(CacheFileletRun&, const StringPtr& status)>;

    CacheFileletRun(std::shared_ptr<LibclientMain> main, std::shared_ptr<CacheConnector> connector,
                    CacheFileletJob job);

    // The whole run; 0 when everything listed was handed to the cache, -1 otherwise (the cause
    // is logged). `single` replaces the default single-file step.
    int run(const SingleFileStep& single = {});

    // Splits `files` by size and hands the parts to the connector; 0 on success.
    int cacheFiles(const CacheFileListPtr& files);
    // The default single-file step: a one-entry list of the status through cacheFiles.
    int cacheSingleFile(const StringPtr& status);

    // Where the progress lines go (standard error unless set).
    void setProgressStream(std::ostream& out) { progress = &out; }

    int64_t totalFileCount() const { return totalFiles; }
    int64_t cachedFileCount() const { return cachedFiles; }

  private:
    // Asks for the status of the path; a regular file is cached by `single` (`regularFile` set).
    int singleFileStep(const SingleFileStep& single, bool& regularFile);
    // Lists the path batch by batch and caches each batch.
    int cacheTree();
    int initIterateList();
    int iterateList(CacheFileListPtr& files, bool& finished);
    void filterFilesBySize(const CacheFileListPtr& files, CacheFileListPtr& large,
                           CacheFileListPtr& small) const;
    void progressLine(const std::string& line);

    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<CacheConnector> connector;
    CacheFileletJob job;
    std::ostream* progress;
    StringPtr taskId;
    int64_t totalFiles = 0;
    int64_t cachedFiles = 0;
};

// What a cache mode adds to the caching call: checks run before the run (each ends the call
// itself and returns false when it fails), and the single-file step (empty: the default).
struct CacheFileletCallSteps {
    std::function<bool()> checks;
    CacheFileletRun::SingleFileStep singleFile;
    // Where the run writes its progress lines (null: standard error).
    std::ostream* progress = nullptr;
    // See CacheFileletJob::listOnly.
    bool listOnly = false;
    // The code a request that does not decode ends with (0: 23007).
    int32_t undecodableCode = 0;
};

// The caching call's `execute`: decodes the NssFileletCacheRequest (23007, or the steps' code, when
// it does not), logs
// and forwards it under `call`'s method id when `syncCache` is clear, else runs the checks, needs
// a decodable header (25030) and a cache connector (23005) and runs the caching. Ends `call`
// exactly once.
void runCacheFileletCall(const std::shared_ptr<ClientCallBase>& call,
                         const CacheFileletCallSteps& steps = {});

}  // namespace kestrun::modes::qor
