/*
 * Builds the mount handlers for buckets and configured namespaces, and reads settings from the
 * client library. initClient installs the crypto key provider and starts the library, exiting the
 * process if that fails, so it comes before the other calls, which read the library's main object.
 * makeNamespaceImpl picks the handler from each namespace's mode: 0 gives a cache-mode handler
 * holding the namespace's access key pair, and 1 gives a block-mode handler. validNamespaces
 * builds a handler for each listed namespace and runs its connectivity test, stopping at the first
 * failure.
 */
#include "fuse/cache/fuse_cache_factory.h"

#include <cstdlib>
#include <iostream>

#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_log_message.h"
#include "crypto/key_calls.h"
#include "csdk/abstract_mode_client.h"
#include "fuse/block/fuse_block_impl.h"
#include "fuse/cache/fuse_cache_impl.h"
#include "fuse/fuse_dfs.h"
#include "modes/qor/staging_leftovers.h"

namespace {

// Gives a readable name for a namespace mode in log lines. Modes without a case here, including 2,
// print as "Unknown".
const char* modeName(int mode) {
    switch (mode) {
        case 0:
            return "CACHE_MODE";
        case 1:
            return "BLOCK_MODE";
        case 3:
            return "STREAM_CACHE_MODE";
        default:
            return "Unknown";
    }
}

}  // namespace

void CacheImplFactory::initClient() {
    // Encrypted block-mode files need the key provider of `crypto.provider.type`; installed
    // before the runtime starts, which makes the key services.
    installCryptoKeyProviderFactory();
    if (AbstractModeClient::init_libclient() != AbstractModeClient::kInitOk) {
        std::cerr << "Failed to start the client library" << std::endl;
        std::exit(1);
    }
}

void CacheImplFactory::sweepStagingLeftovers(const QorPasswdMap& buckets) {
    auto main = AbstractModeClient::getLibclientMain();
    auto options = main ? main->getLibclientOptions() : nullptr;
    auto service = main ? main->getCacheService() : nullptr;
    // Without the library's options or its cache service nothing is swept.
    if (!options || !service) return;
    std::vector<std::string> dirs;
    if (auto list = options->getDataDirs()) {
        for (const auto& d : *list) {
            if (d) dirs.push_back(*d);
        }
    }
    // Finds the secret of an access key id among the bucket entries. The first entry with that id
    // and a non-empty secret wins; otherwise it returns false and leaves secret unchanged.
    auto lookup = [&buckets](const std::string& keyId, std::string* secret) {
        for (const auto& [name, entry] : buckets) {
            if (entry && entry->keyId == keyId && !entry->secret.empty()) {
                *secret = entry->secret;
                return true;
            }
        }
        return false;
    };
    ::sweepStagingLeftovers(dirs, service->getFsBackend(), lookup);
}

std::string CacheImplFactory::logDirectory() {
    auto main = AbstractModeClient::getLibclientMain();
    auto options = main ? main->getLibclientOptions() : nullptr;
    // Gives an empty string when the library or its log directory option is not available.
    return options && options->logDir ? *options->logDir : "";
}

FuseImplPtr CacheImplFactory::makeBucketImpl(const std::string&, const QorPasswdPtr& entry) {
    // Bucket handlers all use the library's cache-mode namespace name; the bucket's own name
    // parameter is not used.
    auto impl = std::make_shared<FuseCacheImpl>(S(AbstractModeClient::kCacheModeNsName),
                                                FUSE_BUCKET_MODE, entry, dfs_->opts);
    if (dfs_->opts.endpoint && dfs_->opts.endpoint[0] != '\0') {
        std::string endpoint = dfs_->opts.endpoint;
        impl->setObjectStoreSettings(endpoint, endpointNeedsPathStyle(endpoint));
    }
    return impl;
}

FuseImplPtr CacheImplFactory::makeNamespaceImpl(const std::string& name) {
    auto info = AbstractModeClient::getNamespaceInfo(S(name));
    if (!info) {
        return nullptr;
    }
    // The mode is read as a signed 8-bit value before the comparisons.
    int mode = static_cast<int8_t>(info->getMode());
    if (mode == 0) {
        auto entry = std::make_shared<QorPasswd>();
        // A missing access key or secret leaves that field of the entry empty.
        if (info->getAccessKey()) entry->keyId = *info->getAccessKey();
        if (info->getAccessSecret()) entry->secret = *info->getAccessSecret();
        return std::make_shared<FuseCacheImpl>(S(name), FUSE_CACHE_MODE, entry, dfs_->opts);
    }
    if (mode == 1) {
        return std::make_shared<FuseBlockImpl>(S(name), dfs_->opts);
    }
    // Unknown modes have no handler: their paths answer as absent.
    KLOG(FATAL) << "unknown nsMode for " << name;
    return nullptr;
}

std::vector<std::string> CacheImplFactory::namespaceNames() {
    std::vector<std::string> names;
    auto list = AbstractModeClient::getNamespaceInfoList();
    // With no list, the result is empty.
    if (!list) return names;
    for (const auto& info : *list) {
        if (info && info->getName()) names.push_back(*info->getName());
    }
    return names;
}

int CacheImplFactory::validNamespaces(bool readOnly) {
    auto list = AbstractModeClient::getNamespaceInfoList();
    if (!list) {
        KVLOG(1) << "Namespaces from configuration is empty";
        return 0;
    }
    for (const auto& info : *list) {
        if (!info || !info->getName()) continue;
        const std::string name = *info->getName();
        int mode = static_cast<int8_t>(info->getMode());
        KVLOG(1) << "Validate namespace for " << name << " mode " << modeName(mode);
        // Modes other than 0 and 1 end validation with -1 before a handler is built.
        if (mode != 0 && mode != 1) {
            std::cerr << "unknown nsMode for " << name << std::endl;
            return -1;
        }
        FuseImplPtr impl = makeNamespaceImpl(name);
        if (!impl) {
            std::cerr << "Failed to validate namespace " << name << ", it is not known" << std::endl;
            return -1;
        }
        // Each namespace is tested in list order, and the first failing test's code is returned,
        // so later namespaces go unchecked.
        OpResult r = impl->testConnectivity(readOnly);
        if (r.code != 0) {
            std::cerr << "Failed to validate namespace " << name << ", err " << r.code << " "
                      << r.message << std::endl;
            return r.code;
        }
    }
    return 0;
}
