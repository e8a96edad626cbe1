/*
 * Runs the daemon's start-up and routes internal paths to their handlers. prepare parses the
 * options, reads the password file into passwdMap, sets environment variables and builds the root
 * and level-one handlers. checkStores then tests each password entry and, outside only_sdk mode,
 * the namespaces, through the factory, which stays NoClientFactory until setImplFactory replaces
 * it. At request time getFusePath turns a kernel path into an internal one, and getPathImpl picks
 * a handler by the path's depth, with per-name handlers built by getImpl under implMutex and kept
 * in implMap, the map that sweepHandlers and the destructor also walk.
 */
#include "fuse/fuse_dfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "common/kestrun_log_message.h"
#include "fuse/fuse_fixed_impl.h"
#include "fuse/fuse_path.h"
#include "fuse/fuse_smart_kernel_cache.h"
#include "fuse/fuse_start.h"
#include "fuse/fuse_util.h"

// Every libfuse callback and the housekeeper's callback reach the daemon only through this
// pointer, so it has to be set before the loop starts.
FuseDfs* gFuseDfs = nullptr;

namespace {

// Until a mount client is installed there are no namespaces, and a bucket answers as absent.
class NoClientFactory : public FuseImplFactory {
  public:
    // A null from either make call makes getImpl answer with a FuseEmptyImpl that it does not
    // store.
    FuseImplPtr makeBucketImpl(const std::string&, const QorPasswdPtr&) override { return nullptr; }
    FuseImplPtr makeNamespaceImpl(const std::string&) override { return nullptr; }
    std::vector<std::string> namespaceNames() override { return {}; }
    int validNamespaces(bool) override { return 0; }
};

// The prefix text without trailing slashes (down to one character) and without its leading "/".
std::string prefixPart(const char* prefix) {
    // Example: "/pre/" gives "pre"; "/" stays "/" after the trim and becomes "" after the erase,
    // which callers skip.
    std::string p = trimTrailingSlashes(prefix);
    if (!p.empty() && p[0] == '/') {
        p.erase(0, 1);
    }
    return p;
}

// Option notes: faults stay on the terminal, the list of buckets goes to the log.
void forwardNotes(const std::string& notes) {
    std::istringstream lines(notes);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind starting at position 0 can only match at the start, so this is a prefix test.
        if (line.rfind("add QorPasswd entry", 0) == 0) {
            KVLOG(1) << line;
        } else {
            std::cerr << line << std::endl;
        }
    }
}

}  // namespace

FuseDfs::FuseDfs(int argc, char** argv)
    : args(FUSE_ARGS_INIT(argc, argv)),
      factory_(std::make_shared<NoClientFactory>()),
      passwdFile_(kDefaultPasswdFile) {}

FuseDfs::~FuseDfs() {
    // Stopped first because its callback calls sweepHandlers, which reads implMap and the handlers
    // about to be released.
    housekeeper.stop();
    passwdMap.clear();
    smartKernelCache.reset();
    levelOneImpl.reset();
    rootImpl.reset();
    implMap.clear();
    protectedPaths.reset();
    fuse_opt_free_args(&args);
}

int FuseDfs::prepare() {
    // The daemon's own files (staging, logs) stay private to it; modes of files in the mount are
    // the kernel's and the store's business.
    umask(022);
    if (parseFuseOptions(&args, &opts) == -1) {
        return -1;
    }
    mountPoint = fuseMountPoint(args);
    // The terminal gets the password file's faults; its list of buckets goes to the log.
    std::ostringstream passwdNotes;
    // A failure stops the start-up, but the notes are forwarded first so that the faults still
    // reach the terminal.
    int passwdRc = readPasswdFile(passwdFile_, passwdMap, passwdNotes);
    forwardNotes(passwdNotes.str());
    if (passwdRc != 0) {
        return -1;
    }
    setenv("DEFAULT_CREDENTIAL_PROVIDER", "NOX_ROLE", 1);
    // The kernel cache helper exists only when addFixedFuseOptions returns true; dfs_init starts
    // it when it exists.
    if (addFixedFuseOptions(&args, opts)) {
        smartKernelCache = std::make_shared<FuseSmartKernelCache>();
    }
    if (nonEmpty(opts.runAsUser)) {
        setenv("RUN_AS_USER", opts.runAsUser, 1);
    }
    std::string error;
    if (checkFuseOptions(opts, &error) != 0) {
        std::cerr << error << std::flush;
        return -1;
    }
    std::ostringstream bucketNotes;
    // Comes after the password file so that the command-line bucket lands in the same map that
    // checkStores and getImpl read.
    addCommandLineBucket(opts, passwdMap, bucketNotes);
    forwardNotes(bucketNotes.str());
    // A value of 10 or less adds no option and leaves libfuse's own limit in place.
    if (opts.max_idle_threads > 10) {
        // libfuse's own option of the same meaning sets the loop's limit.
        char arg[80];
        std::snprintf(arg, sizeof(arg), "-omax_idle_threads=%d", opts.max_idle_threads);
        fuseAddOpt(&args, arg);
    }
    // getPathImpl returns these two without a null check, so they must exist before any request
    // arrives.
    rootImpl = std::make_shared<FuseRootImpl>();
    levelOneImpl = std::make_shared<FuseLevelOneImpl>();
    init_protectedpaths();
    return 0;
}

int FuseDfs::run_fuse_main() {
    if (prepare() != 0) {
        return -1;
    }
    return runMountedDaemon(*this);
}

void FuseDfs::init_protectedpaths() { protectedPaths = parseProtectedPaths(opts.protected_); }

bool FuseDfs::is_protected(const StringPtr& path) const {
    // The comparison is of whole strings; a null path or an unparsed list means nothing is
    // protected.
    if (!path || !protectedPaths) {
        return false;
    }
    return std::find(protectedPaths->begin(), protectedPaths->end(), *path) !=
           protectedPaths->end();
}

std::vector<std::string> FuseDfs::getNsNameList() {
    // Namespace names come first, then password keys; a name present in both is listed twice.
    std::vector<std::string> names;
    if (!opts.only_sdk) {
        names = factory_->namespaceNames();
    }
    for (const auto& [bucket, entry] : passwdMap) {
        names.push_back(bucket);
    }
    return names;
}

FuseImplPtr FuseDfs::getImpl(const std::string& name) {
    // The lock is held through the factory call, so two threads asking for the same new name build
    // it only once.
    std::lock_guard<std::mutex> lock(implMutex);
    auto it = implMap.find(name);
    if (it != implMap.end()) {
        return it->second;
    }
    FuseImplPtr impl;
    auto pw = passwdMap.find(name);
    // Names in passwdMap, and every name in only_sdk mode, become bucket handlers; all other names
    // become namespace handlers.
    if (pw != passwdMap.end() || opts.only_sdk) {
        impl = factory_->makeBucketImpl(name, pw != passwdMap.end() ? pw->second : nullptr);
    } else {
        impl = factory_->makeNamespaceImpl(name);
    }
    if (!impl) {
        return std::make_shared<FuseEmptyImpl>(name);
    }
    implMap.emplace(name, impl);
    return impl;
}

int FuseDfs::checkStores(bool readOnly, std::string* failure) {
    // The lock is held for the whole check. Handlers built here serve only their test and are not
    // put into implMap. The first failing bucket ends the check, with -1 when the factory builds
    // no handler; namespaces come last and are skipped in only_sdk mode.
    std::lock_guard<std::mutex> lock(implMutex);
    const std::string endpoint = nonEmpty(opts.endpoint) ? opts.endpoint : "";
    if (std::string problem = endpointPortProblem(endpoint); !problem.empty()) {
        *failure = "kestrun-fuse: cannot mount bucket " +
                   std::string(nonEmpty(opts.bucket) ? opts.bucket : "") + " at " + endpoint +
                   ": cannot connect (" + problem + ")";
        return -1;
    }
    for (const auto& [key, entry] : passwdMap) {
        KVLOG(1) << "Valid namespace for " << key;
        // The command-line bucket's key carries its endpoint; the user knows it by its name.
        const std::string bucket =
            nonEmpty(opts.bucket) && key == commandLineBucketKey(opts) ? opts.bucket : key;
        FuseImplPtr impl = factory_->makeBucketImpl(key, entry);
        if (!impl) {
            *failure = startFailureLine(bucket, endpoint, -1, "no mount client");
            return -1;
        }
        OpResult r = impl->testConnectivity(readOnly);
        if (r.code != 0) {
            *failure = startFailureLine(bucket, endpoint, r.code, r.message);
            return r.code;
        }
    }
    if (opts.only_sdk) {
        return 0;
    }
    if (int rc = factory_->validNamespaces(readOnly); rc != 0) {
        *failure = "kestrun-fuse: cannot mount: a configured namespace failed its check (code " +
                   std::to_string(rc) + ", see the log)";
        return rc;
    }
    return 0;
}

std::string FuseDfs::getFusePath(const char* kernelPath) const {
    std::string kp = kernelPath ? kernelPath : "";
    std::string result;
    if (opts.only_sdk) {
        if (kp.empty() || kp == "/") {
            result = kp;
        } else {
            result = "/" + std::string(opts.bucket ? opts.bucket : "");
            if (nonEmpty(opts.endpoint)) {
                std::string ep = opts.endpoint;
                size_t slash = ep.rfind('/');
                result += "." + (slash == std::string::npos ? ep : ep.substr(slash + 1));
            }
            if (nonEmpty(opts.path)) {
                std::string p = prefixPart(opts.path);
                if (!p.empty()) {
                    result += "/" + p;
                }
            }
            result += kp;
        }
        KVLOG(99) << "Fuse path " << result << " for " << kp;
        return result;
    }
    if (!nonEmpty(opts.root_ns)) {
        return kp;
    }
    // Example: root_ns "ns" with root_path "/d" maps "/" to "/ns/d" and "/f" to "/ns/d/f".
    result = "/" + std::string(opts.root_ns);
    if (nonEmpty(opts.root_path) && std::string(opts.root_path) != "/") {
        std::string p = prefixPart(opts.root_path);
        if (!p.empty()) {
            result += "/" + p;
        }
    }
    if (kp != "/") {
        result += kp;
    }
    KVLOG(99) << "Fuse path " << result << " with root ns " << opts.root_ns;
    return result;
}

FuseImplPtr FuseDfs::getPathImpl(const std::string& mappedPath) {
    // "/" goes to rootImpl, a single component such as "/ns" to levelOneImpl, and anything deeper
    // to the handler of its first component, so "/ns/a/b" goes to getImpl("ns"). Since
    // one-component paths return early, find always meets a second slash below.
    std::string p = trimTrailingSlashes(mappedPath);
    if (p == "/") {
        return rootImpl;
    }
    size_t last = p.rfind('/');
    if (last == 0) {
        return levelOneImpl;
    }
    size_t next = p.find('/', 1);
    return getImpl(p.substr(1, next - 1));
}

void FuseDfs::sweepHandlers() {
    // The handlers are copied under implMutex and swept outside it, so a slow sweep does not hold
    // up getImpl, and each copied pointer keeps its handler alive during its sweep.
    std::vector<FuseImplPtr> handlers;
    {
        std::lock_guard<std::mutex> lock(implMutex);
        handlers.reserve(implMap.size());
        for (const auto& [name, impl] : implMap) {
            if (impl) handlers.push_back(impl);
        }
    }
    for (const auto& impl : handlers) impl->sweepExpired();
}
