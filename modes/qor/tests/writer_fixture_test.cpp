// The writer tests' runtime over the local Qor store (no tests of its own).

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/handle_ctx.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/error_msg.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/flush_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/staging_owner.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/lib_qor_main.h"
#include "modes/qor/tests/qor_writer_fixture.h"
#include "rpc/iobuf.h"
#include "testing/qor_store/object_store.h"

namespace kestrun::qor_writer_test {

namespace pt = kestrun::protocol::type;

// Fills `length` bytes from a Mersenne Twister seeded with `seed`, taking each 32-bit draw four
// bytes at a time, lowest byte first. The same length and seed always give the same bytes, so a
// test can rebuild the content it expects. For example, length 6 uses two draws, and the second
// gives only its two low bytes.
std::string pattern(size_t length, uint32_t seed) {
    std::string out(length, '\0');
    std::mt19937 gen(seed);
    // The inner bound `i + j < length` stops the last draw at the end of the string when `length`
    // is not a multiple of 4.
    for (size_t i = 0; i < length; i += 4) {
        const uint32_t v = gen();
        for (size_t j = 0; j < 4 && i + j < length; ++j)
            out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

// Picks the working directory: a child's directory is named by the environment, otherwise it is a
// fresh mkdtemp directory. Below it go `parts`, the temp data directory, and `root`, the store's
// root. The store then gets the credential and is started. Each ASSERT ends setup early on
// failure.
void QorWriterFixture::SetUp() {
    if (const char* given = getenv("QOR_WRITER_CHILD_DIR")) {
        // A crash-test child works below its parent's directory, which the parent removes.
        dir_ = given;
        // mkdir must return 0, so the child's directory must not exist yet.
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    } else {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qor-writer-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place in tmpl's own buffer, which is why a writable
        // `data()` is passed and tmpl is copied to dir_ afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    tempDir_ = dir_ + "/parts";
    ASSERT_EQ(mkdir(tempDir_.c_str(), 0700), 0);
    kestrun::testing::QorStoreServerOptions options;
    options.root = dir_ + "/root";
    server_ = std::make_unique<kestrun::testing::QorStoreServer>(options);
    // makeContext sends this same key pair in every request header.
    server_->credentials().Put({"AKID", "secret", "", 0});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
}

// The root goes before the runtime it was bound to, and the store server only after both.
void QorWriterFixture::TearDown() {
    root_.reset();
    runtime_.reset();
    server_.reset();
    // The parent removes the whole tree, child directory included, so a child leaves its files in
    // place.
    if (getenv("QOR_WRITER_CHILD_DIR")) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Joins the temp directories with commas, defaulting to tempDir_, into a JSON config layered over
// the loaded one. Then it wires the backend, buffer and namespace services and binds the Qor root.
// The call helpers use runtime_, so this must run before them.
void QorWriterFixture::startRuntime(const std::vector<std::string>& tempDirs,
                                    const std::string& extra) {
    std::string dirs;
    for (const auto& d : tempDirs.empty() ? std::vector<std::string>{tempDir_} : tempDirs) {
        dirs += (dirs.empty() ? "" : ",") + d;
    }
    runtime_ = std::make_shared<LibclientMain>(nullptr);
    auto options = runtime_->getLibclientOptions();
    ASSERT_TRUE(options->loadConfig());
    // `extra` is spliced in as raw JSON members, so it must be well-formed `"key": "value"` pairs
    // without braces. For example, tempDirs {"/a", "/b"} gives `"client.temp-data-dirs": "/a,/b"`.
    std::string json = "{\"client.temp-data-dirs\": \"" + dirs +
                       "\", \"client.qor.upload.thread.concurrency\": \"4\", "
                       "\"client.qor.upload.queue.size\": \"64\"";
    if (!extra.empty()) json += ", " + extra;
    json += "}";
    options->loadExternalConf(json);
    runtime_->setCacheService(std::make_shared<ClientBackendService>(runtime_));
    // The buffer pool's capacity is 1 << 30 bytes, that is 1 GiB.
    runtime_->setBufferManager(std::make_shared<MemoryBufferManager>(int64_t{1} << 30, 0.9f));
    runtime_->setNamespaceManager(std::make_shared<NamespaceManager>(runtime_));
    root_ = std::make_shared<LibQorMain>();
    root_->bind(runtime_);
}

std::string QorWriterFixture::endpoint() const {
    // A child process of the crash test writes to its parent's store.
    if (const char* parent = getenv("QOR_WRITER_CHILD_ENDPOINT")) return parent;
    return "127.0.0.1:" + std::to_string(server_->port());
}

// Nests the credentials: the token is encoded into the credential, which is encoded into the
// header. The same url(key) serves as the context path and the inode's file name. Only a flushable
// context gets a FlushInfo, and that FlushInfo carries stagingDir as its staging path.
std::shared_ptr<CacheWriteContext> QorWriterFixture::makeContext(const std::string& key,
                                                                 bool flushable,
                                                                 const std::string& stagingDir) {
    auto token = std::make_shared<pt::DezevCredentialTokenProto>();
    token->setAccessKeyId(S("AKID"));
    token->setAccessKeySecret(S("secret"));
    token->setSecurityToken(S(""));
    auto credential = std::make_shared<pt::DezevCredentialProto>();
    credential->setUseToken(true);
    credential->setTokenData(token->encode());
    auto header = std::make_shared<pt::RequestHeaderProto>();
    header->setUser(S("tester"));
    header->setNsName(CACHE_MODE_NS_NAME);
    header->setCredentialsData(credential->encode());
    header->setQorEndpoint(S(endpoint()));
    header->setUseSLD(true);
    // With a retry count of 1, a failing store request surfaces after few attempts.
    header->setRetryCount(1);
    auto context = std::make_shared<CacheWriteContext>(S(url(key)), header);
    context->inode = std::make_shared<InodeInfo>();
    context->inode->fileName = S(url(key));
    if (flushable) {
        auto info = std::make_shared<pt::FlushInfoProto>();
        info->setFlushEnabled(true);
        info->setStagingPath(S(stagingDir));
        context->flushInfo = info;
    }
    return context;
}

// Builds a write call whose request points straight at the bytes held in callData_, not at `data`
// itself. That is why the caller may pass a temporary.
std::shared_ptr<BlockletWriterWriteCall> QorWriterFixture::writeCall(const std::string& data) {
    auto call = std::make_shared<BlockletWriterWriteCall>(runtime_, CACHE_MODE_NS_NAME, nullptr);
    auto request = std::make_shared<SimpleRequest>();
    // The request points at its bytes; the fixture keeps a copy so that a temporary will do.
    callData_.push_back(data);
    request->_buffer = callData_.back().data();
    request->_bufferLength = callData_.back().size();
    call->setClientRequest(request);
    return call;
}

std::shared_ptr<BlockletWriterFlushCall> QorWriterFixture::flushCall() {
    auto call = std::make_shared<BlockletWriterFlushCall>(runtime_, CACHE_MODE_NS_NAME, nullptr);
    call->setClientRequest(std::make_shared<SimpleRequest>());
    // A flush call carries its own settings rather than a request header, so SLD and the retry
    // count are set here to match makeContext.
    call->settings.useSLD = true;
    call->settings.retryCount = 1;
    return call;
}

std::shared_ptr<BlockletWriterFinalizeCall> QorWriterFixture::closeCall() {
    auto call = std::make_shared<BlockletWriterFinalizeCall>(runtime_, CACHE_MODE_NS_NAME, nullptr);
    call->setClientRequest(std::make_shared<SimpleRequest>());
    return call;
}

// Snapshots the call's outcome from its request. A null error message or null reply data becomes
// an empty string, so the two cases cannot be told apart here.
CallResult QorWriterFixture::resultOf(const std::shared_ptr<ClientCallBase>& call) {
    CallResult result;
    // Every writer operation completes its call before it returns.
    result.completed = !call->_waiter.wait_for(std::chrono::milliseconds(1));
    const auto& request = call->getClientRequest();
    result.code = request->_errorCode;
    result.message = request->_errorMsg ? *request->_errorMsg : "";
    result.reply = request->_data ? *request->_data : "";
    return result;
}

// Reads through the runtime's backend rather than the store. A metadata-only status probe fills
// `status`, whose address is handed in. Then one random read covers the whole size. It returns
// "<missing>" when the status fails, an empty string for size 0 without reading, and the read's
// error code when the read fails.
std::string QorWriterFixture::readBack(const std::string& key) {
    InodeInfo status;
    auto head = std::make_shared<BeGetStatusRequest>();
    head->path = S(url(key));
    head->info = &status;
    auto probe = makeContext(key);
    auto reader = std::make_shared<CacheReadContext>(runtime_, probe->path, probe->inode,
                                                     probe->requestHeader, false);
    head->context = reader->opContext;
    head->metaOnly = 1;
    auto found = runtime_->getCacheService()->getFsBackend()->getStatus(head);
    if (found->code != 0) return "<missing>";
    std::string out(static_cast<size_t>(status.size), '\0');
    if (status.size == 0) return out;
    auto read = reader->randomReadBackend(out.data(), 0, status.size, nullptr);
    return read->code == 0 ? out : "<read failed " + std::to_string(read->code) + ">";
}

// Reads the object straight from the store's bucket "bkt", bypassing the runtime.
std::string QorWriterFixture::getObject(const std::string& key) {
    kestrun::testing::ObjectMeta meta;
    kestrun::testing::UniqueFd fd;
    if (!server_->store().Open("bkt", key, &meta, &fd).ok()) return "<missing>";
    std::string out(static_cast<size_t>(meta.size), '\0');
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues at offset `done`. Hitting end
    // of file (0) before meta.size bytes counts as a failure.
    while (done < out.size()) {
        ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, done);
        if (n <= 0) return "<read failed>";
        done += static_cast<size_t>(n);
    }
    return out;
}

bool QorWriterFixture::exists(const std::string& key) {
    kestrun::testing::ObjectMeta meta;
    return server_->store().Head("bkt", key, &meta).ok();
}

std::string QorWriterFixture::storeCrc64(const std::string& key) {
    kestrun::testing::ObjectMeta meta;
    if (!server_->store().Head("bkt", key, &meta).ok()) return "<missing>";
    return std::to_string(meta.crc64);
}

// A failed List and an empty prefix both give an empty vector. Keys come in the order the store
// returns them.
std::vector<std::string> QorWriterFixture::keysBelow(const std::string& prefix) {
    kestrun::testing::ListRequest request;
    request.prefix = prefix;
    kestrun::testing::ListResult result;
    std::vector<std::string> keys;
    if (!server_->store().List("bkt", request, &result).ok()) return keys;
    for (const auto& o : result.objects) keys.push_back(o.key);
    return keys;
}

// Lists the regular files in `dir`, sorted by name. Because `ec` absorbs errors, a missing
// directory gives an empty list.
std::vector<std::string> QorWriterFixture::filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // This process's staging lock stays while the process runs; any other file is a leftover.
    const std::string ownLock =
        std::string(StagingOwner::kStagePrefix) + StagingOwner::tag() + StagingOwner::kLockSuffix;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != ownLock) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Counts the store's journal entries for `method`. An empty queryParam counts every such entry;
// otherwise only entries carrying that query parameter are counted.
size_t QorWriterFixture::countRequests(const std::string& method, const std::string& queryParam) {
    size_t n = 0;
    for (const auto& entry : server_->controls().Journal()) {
        if (entry.method == method && (queryParam.empty() || entry.HasQuery(queryParam))) ++n;
    }
    return n;
}

}  // namespace kestrun::qor_writer_test
