// Natives of HalvexDriver for the object-store cache scenarios: the local Qor store and the fake
// namespace service in this process, a configuration folder naming them, request tables built
// with the generated wrappers (the Java side has no flatbuffers runtime), and looks at what the
// client left in the store.

#include <jni.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_init_upload_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_read_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/generated/common_j_request_proto.h"
#include "common/generated/flush_info_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/filelet_open_reply_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "client/libclient_main.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "java/halvex/rovuradud_main.h"
#include "java/halvex/tests/driver/halvex_driver_support.h"
#include "java/include/java_string.h"
#include "modes/qor/lib_qor_main.h"
#include "testing/fake_services/fake_services.h"
#include "testing/qor_store/object_store.h"
#include "testing/qor_store/qor_store_controls.h"
#include "testing/qor_store/qor_store_server.h"

namespace pt = kestrun::protocol::type;
namespace kt = kestrun::testing;

namespace {

std::unique_ptr<kt::QorStoreServer> gStore;
std::unique_ptr<kt::FakeNamespaceService> gNss;
std::string gEndpoint;
std::string gStagingDir;

using halvex_driver::directCopy;
using halvex_driver::javaText;
using halvex_driver::text;

// Caller credentials and the store's endpoint: the call reaches the local store directly.
StringPtr headerData(const std::string& ns) { return halvex_driver::testerHeader(ns, gEndpoint, 1); }

template <typename Proto>
StringPtr encodeWithPath(const std::string& ns, const std::string& path, bool withHeader,
                         const std::function<void(Proto&)>& extra = {}) {
    auto message = std::make_shared<Proto>();
    if (withHeader) message->setRequestHeaderData(headerData(ns));
    message->setPath(text(path));
    if (extra) extra(*message);
    return message->encode();
}

}  // namespace

extern "C" {

// Starts the peers and writes a configuration folder naming them; null, or what failed.
JNIEXPORT jstring JNICALL Java_HalvexQorDriver_qorStartPeers(JNIEnv* env, jclass, jstring dirText) {
    const std::filesystem::path dir = javaText(env, dirText);
    std::filesystem::create_directories(dir / "conf");
    std::filesystem::create_directories(dir / "staging");
    gStagingDir = (dir / "staging").string();
    kt::QorStoreServerOptions options;
    options.root = (dir / "store").string();
    gStore = std::make_unique<kt::QorStoreServer>(options);
    gStore->credentials().Put({"AKID", "secret", "", 0});
    std::string error;
    if (!gStore->Start(&error)) return env->NewStringUTF(("store: " + error).c_str());
    gEndpoint = "127.0.0.1:" + std::to_string(gStore->port());
    gNss = std::make_unique<kt::FakeNamespaceService>();
    kt::FakeClusterView view;
    view.configuration = kt::FakeNamespaceService::makeConfigurationOf(
        1, {{"ns1", "qor://bkt/prefix", pt::NamespaceMode::CACHE_MODE, "AKID", "secret"}});
    gNss->setView(view);
    std::ofstream cfg(dir / "conf" / "kestrun.cfg");
    cfg << "[kestrun]\nlogger.dir = " << (dir / "log").string()
        << "\ntmpfile.cleaner.enable = false\nmetrics.enable = false\n"
        << "[kestrun-client]\nclient.namespace.rpc.address = " << gNss->address()
        << "\nclient.storage.rpc.port = 9100\nclient.memory.buffer.size.max.mb = 64\n"
        << "client.qor.retry = 1\n";
    cfg.close();
    setenv("Q9SDK_CONF_DIR", (dir / "conf").c_str(), 1);
    return nullptr;
}

JNIEXPORT void JNICALL Java_HalvexQorDriver_qorStopPeers(JNIEnv*, jclass) {
    if (gNss) gNss->stop();
    gStore.reset();
}

// Starts the runtime's namespace connectors, as a mount client does after its start.
JNIEXPORT void JNICALL Java_HalvexQorDriver_qorStartConnectors(JNIEnv*, jclass) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    auto manager = runtime ? runtime->getNamespaceManager() : nullptr;
    if (manager) manager->startConnectors();
}

// Whether the binding's runtime has the namespace table of "ns1" from the fake service.
JNIEXPORT jboolean JNICALL Java_HalvexQorDriver_qorNamespaceReady(JNIEnv*, jclass) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    auto manager = runtime ? runtime->getNamespaceManager() : nullptr;
    auto connector = manager ? manager->getDefaultNamespaceConnector() : nullptr;
    return connector && connector->getConfiguration() &&
           manager->getNamespaceInfo(text("ns1"), StringPtr()) != nullptr;
}

// Identity of the published object-store root (0 before init).
JNIEXPORT jlong JNICALL Java_HalvexQorDriver_qorRoot(JNIEnv*, jclass) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(currentGlobalLibQorMain().get()));
}

// A request table of `kind` for `path`, in a new direct buffer; `withHeader` false leaves the
// header out.
JNIEXPORT jobject JNICALL Java_HalvexQorDriver_qorRequest(JNIEnv* env, jclass, jstring kindText,
                                                       jstring pathText, jlong offset,
                                                       jlong length, jboolean withHeader) {
    const std::string kind = javaText(env, kindText);
    const std::string path = javaText(env, pathText);
    const std::string ns = "ns1";
    StringPtr bytes;
    if (kind == "mkdir") {
        bytes = encodeWithPath<pt::CltMkdirRequestProto>(ns, path, withHeader);
    } else if (kind == "status") {
        bytes = encodeWithPath<pt::CltStatusRequestProto>(ns, path, withHeader);
    } else if (kind == "delete") {
        bytes = encodeWithPath<pt::CltDeleteRequestProto>(ns, path, withHeader);
    } else if (kind == "list") {
        bytes = encodeWithPath<pt::CltListRequestProto>(ns, path, withHeader);
    } else if (kind == "write") {
        bytes = encodeWithPath<pt::CltWriteRequestProto>(ns, path, withHeader);
    } else if (kind == "summary") {
        bytes = encodeWithPath<pt::NssFileletSummaryRequestProto>(ns, path, withHeader);
    } else if (kind == "initupload") {
        bytes = encodeWithPath<pt::CltInitUploadRequestProto>(ns, path, withHeader);
    } else if (kind == "create") {
        bytes = encodeWithPath<pt::NssCacheFileletCreateRequestProto>(
            ns, path, withHeader,
            [&](pt::NssCacheFileletCreateRequestProto& m) { m.setAttrInt5(static_cast<int32_t>(length)); });
    } else if (kind == "stagedcreate") {
        // `offset` unused; the staging folder sits beside the store.
        bytes = encodeWithPath<pt::NssCacheFileletCreateRequestProto>(
            ns, path, withHeader, [&](pt::NssCacheFileletCreateRequestProto& m) {
                auto flush = std::make_shared<pt::FlushInfoProto>();
                flush->setFlushEnabled(true);
                flush->setStagingPath(text(gStagingDir));
                m.setFlushInfoData(flush->encode());
                m.setAttrInt5(static_cast<int32_t>(length));
            });
    } else if (kind == "common") {
        auto m = std::make_shared<pt::CommonJRequestProto>();
        if (withHeader) m->setRequestHeaderData(headerData(ns));
        bytes = m->encode();
    } else if (kind == "open") {
        bytes = encodeWithPath<pt::NssCacheFileletOpenRequestProto>(
            ns, path, withHeader,
            [&](pt::NssCacheFileletOpenRequestProto& m) { m.setAttrInt4(static_cast<int32_t>(length)); });
    } else if (kind == "reader" || kind == "randomreader") {
        auto m = std::make_shared<pt::CltReaderRequestProto>();
        if (withHeader) m->setRequestHeaderData(headerData(ns));
        m->setOffset(offset);
        m->setLength(length);
        m->setRandomRead(kind == "randomreader");
        bytes = m->encode();
    } else if (kind == "read") {
        bytes = encodeWithPath<pt::CltReadRequestProto>(
            ns, path, withHeader, [&](pt::CltReadRequestProto& m) {
                m.setOffset(offset);
                m.setLength(length);
            });
    } else {
        return nullptr;
    }
    return directCopy(env, bytes);
}

// The path and length of a FileletStatus reply, as "path:length", or null when it does not decode.
JNIEXPORT jstring JNICALL Java_HalvexQorDriver_qorStatusOf(JNIEnv* env, jclass, jobject reply) {
    auto status = halvex_driver::decodeBuffer<pt::FileletStatusProto>(env, reply);
    if (!status) return nullptr;
    auto inode = status->getInode();
    if (!inode) return nullptr;
    StringPtr name = inode->getFileName();
    std::string out = (name ? *name : std::string("<none>")) + ":" + std::to_string(inode->getSize());
    return env->NewStringUTF(out.c_str());
}

// "bufferSize:fileSize" of a FileletOpenReply, or null when it does not decode.
JNIEXPORT jstring JNICALL Java_HalvexQorDriver_qorOpenReplyOf(JNIEnv* env, jclass, jobject reply) {
    auto open = halvex_driver::decodeBuffer<pt::FileletOpenReplyProto>(env, reply);
    auto status = open ? open->getStatus() : nullptr;
    auto inode = status ? status->getInode() : nullptr;
    if (!inode) return nullptr;
    std::string out = std::to_string(open->getBufferSize()) + ":" + std::to_string(inode->getSize());
    return env->NewStringUTF(out.c_str());
}

// The stored object's size, or -1 when the store has no such object.
JNIEXPORT jlong JNICALL Java_HalvexQorDriver_qorStoredSize(JNIEnv* env, jclass, jstring keyText) {
    if (!gStore) return -1;
    kt::ObjectMeta meta;
    if (!gStore->store().Head("bkt", javaText(env, keyText), &meta).ok()) return -1;
    return meta.size;
}

// Requests of `method` ("PUT", "GET", ...) the store received.
JNIEXPORT jint JNICALL Java_HalvexQorDriver_qorStoreRequests(JNIEnv* env, jclass, jstring methodText) {
    if (!gStore) return -1;
    const std::string method = javaText(env, methodText);
    jint n = 0;
    for (const auto& e : gStore->controls().Journal()) {
        if (method.empty() || e.method == method) ++n;
    }
    return n;
}

// Calls of a namespace-service method the fake received.
JNIEXPORT jint JNICALL Java_HalvexQorDriver_qorNssCalls(JNIEnv*, jclass, jint method) {
    return gNss ? static_cast<jint>(gNss->count(method)) : -1;
}

}  // extern "C"

#include "java/qor/halvex_cache_class.h"

// Binds HalvexCache; null, or the text of the failure.
extern "C" JNIEXPORT jstring JNICALL Java_HalvexQorDriver_bindCacheClass(JNIEnv* env, jclass) {
    try {
        HalvexCacheClass::theClass(env);
        return nullptr;
    } catch (const std::exception& e) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        return env->NewStringUTF(e.what());
    }
}

#include "common/generated/clt_abort_upload_request_proto.h"
#include "common/generated/clt_init_upload_reply_proto.h"
#include "common/generated/clt_list_multi_upload_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_upload_part_reply_proto.h"
#include "common/generated/part_info_proto.h"
#include "common/generated/clt_upload_part_request_proto.h"

// Upload tables: "part" (upload id and part number), "abort" (upload id) and "list".
extern "C" JNIEXPORT jobject JNICALL Java_HalvexQorDriver_qorUploadRequest(
    JNIEnv* env, jclass, jstring kindText, jstring pathText, jstring uploadText, jint part) {
    return directCopy(env, halvex_driver::uploadRequest(javaText(env, kindText), headerData("ns1"),
                                                        text(javaText(env, pathText)),
                                                        text(javaText(env, uploadText)), part));
}

extern "C" JNIEXPORT jobject JNICALL Java_HalvexQorDriver_qorRenameRequest(JNIEnv* env, jclass,
                                                                           jstring src, jstring dst) {
    auto m = std::make_shared<pt::CltRenameRequestProto>();
    m->setRequestHeaderData(headerData("ns1"));
    m->setSrcPath(text(javaText(env, src)));
    m->setDstPath(text(javaText(env, dst)));
    return directCopy(env, m->encode());
}

// The upload id of a CltInitUploadReply, or null.
extern "C" JNIEXPORT jstring JNICALL Java_HalvexQorDriver_qorUploadIdOf(JNIEnv* env, jclass,
                                                                        jobject reply) {
    auto answer = halvex_driver::decodeBuffer<pt::CltInitUploadReplyProto>(env, reply);
    StringPtr id = answer ? answer->getUploadId() : nullptr;
    return id ? env->NewStringUTF(id->c_str()) : nullptr;
}

// Whether a CltUploadPartReply carries a part record.
extern "C" JNIEXPORT jboolean JNICALL Java_HalvexQorDriver_qorPartReplyHasPart(JNIEnv* env, jclass,
                                                                               jobject reply) {
    auto answer = halvex_driver::decodeBuffer<pt::CltUploadPartReplyProto>(env, reply);
    return answer && answer->getPartInfo() != nullptr;
}


// The store's request id an open reply quotes (its attrText2), or null when it has none.
extern "C" JNIEXPORT jstring JNICALL Java_HalvexQorDriver_qorOpenRequestIdOf(JNIEnv* env, jclass,
                                                                             jobject reply) {
    auto open = halvex_driver::decodeBuffer<pt::FileletOpenReplyProto>(env, reply);
    StringPtr id = open ? open->getAttrText2() : nullptr;
    return id ? env->NewStringUTF(id->c_str()) : nullptr;
}

// "METHOD id" of the last request the store received for `key` (the id it answered), or null.
extern "C" JNIEXPORT jstring JNICALL Java_HalvexQorDriver_qorLastRequestOf(JNIEnv* env, jclass,
                                                                           jstring keyText) {
    if (!gStore) return nullptr;
    const std::string key = javaText(env, keyText);
    std::string found;
    for (const auto& e : gStore->controls().Journal()) {
        if (e.key == key) found = e.method + " " + e.request_id;
    }
    return found.empty() ? nullptr : env->NewStringUTF(found.c_str());
}

#include "common/generated/nss_filelet_create_request_proto.h"

// The fake namespace service accepts every finished-file registration (3017) with an empty reply.
extern "C" JNIEXPORT void JNICALL Java_HalvexQorDriver_qorAcceptFinalize(JNIEnv*, jclass) {
    if (gNss) gNss->setHandler(3017, [](const kt::ReceivedCall&) { return kt::FakeOutcome::reply(""); });
}

// "path:size" of the last finished-file registration the fake received, or null.
extern "C" JNIEXPORT jstring JNICALL Java_HalvexQorDriver_qorLastFinalizeOf(JNIEnv* env, jclass) {
    if (!gNss) return nullptr;
    auto calls = gNss->received(3017);
    if (calls.empty()) return nullptr;
    auto message = pt::NssFileletCreateRequestProto::fromData(text(calls.back().body));
    auto status = message ? message->getStatus() : nullptr;
    auto inode = status ? status->getInode() : nullptr;
    StringPtr path = message ? message->getPath() : nullptr;
    if (!path || !inode) return nullptr;
    return env->NewStringUTF((*path + ":" + std::to_string(inode->getSize())).c_str());
}
