// Natives of HalvexS3Driver and HalvexHdfsDriver: moto_server (the pool's server under ctest, else
// one of its own), the local WebHDFS server (a Python child) and the fake namespace service in
// this process, a configuration folder naming them, request tables
// with an S3 header (the Java side has no flatbuffers runtime), and looks at the bucket through
// plain HTTP requests of their own, so that what the client stored is checked without its code.

#include <arpa/inet.h>
#include <jni.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "client/libclient_main.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/clt_abort_upload_request_proto.h"
#include "common/generated/clt_atomic_cache_request_proto.h"
#include "common/generated/clt_init_upload_request_proto.h"
#include "common/generated/clt_list_multi_upload_request_proto.h"
#include "common/generated/clt_upload_part_request_proto.h"
#include "common/generated/clt_delete_request_proto.h"
#include "common/generated/clt_get_file_checksum_request_proto.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/clt_mkdir_request_proto.h"
#include "common/generated/clt_read_request_proto.h"
#include "common/generated/clt_reader_request_proto.h"
#include "common/generated/clt_rename_request_proto.h"
#include "common/generated/clt_status_request_proto.h"
#include "common/generated/clt_write_request_proto.h"
#include "common/generated/common_j_request_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/filelet_create_reply_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/nss_cache_filelet_create_request_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_check_progress_request_proto.h"
#include "common/generated/nss_filelet_archive_request_proto.h"
#include "common/generated/nss_filelet_diff_request_proto.h"
#include "common/generated/nss_filelet_sync_request_proto.h"
#include "common/generated/nss_filelet_summary_request_proto.h"
#include "common/generated/nss_filelet_unarchive_request_proto.h"
#include "common/generated/nss_filelet_uncache_request_proto.h"
#include "common/generated/nss_get_cache_block_locations_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "java/halvex/rovuradud_main.h"
#include "java/halvex/tests/driver/halvex_driver_support.h"
#include "java/include/java_string.h"
#include "java/s3/halvex_s3_reader.h"
#include "java/s3/halvex_s3_writer.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/s3/lib_s3_main.h"
#include "s3/tests/moto_process.h"
#include "testing/fake_services/fake_services.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace halvex_s3_natives {

namespace pt = kestrun::protocol::type;
namespace kt = kestrun::testing;

std::unique_ptr<s3test::MotoProcess> gMoto;
std::unique_ptr<kt::FakeNamespaceService> gS3Nss;
std::unique_ptr<hdfs_test::WebHdfsServer> gWebHdfs;
std::string gMotoEndpoint;
constexpr const char* kBucket = "halvex-s3";

using halvex_driver::text;

std::string s3JavaText(JNIEnv* env, jstring s) { return halvex_driver::javaText(env, s); }

// One HTTP/1.0 request to moto, signed in form only (moto checks no signature; the header makes
// it an S3 request). The status code, and the body in `body`; 0 when moto cannot be reached.
int motoHttp(const std::string& method, const std::string& path, std::string* body) {
    const auto colon = gMotoEndpoint.rfind(':');
    if (colon == std::string::npos) return 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(gMotoEndpoint.substr(colon + 1))));
    int status = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + gMotoEndpoint +
                                    "\r\nAuthorization: AWS AKID:c2lnbmF0dXJl\r\n"
                                    "Content-Length: 0\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            std::string reply;
            char buf[65536];
            for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) reply.append(buf, n);
            if (reply.size() > 12) status = std::atoi(reply.c_str() + 9);
            const auto split = reply.find("\r\n\r\n");
            if (body != nullptr) *body = split == std::string::npos ? "" : reply.substr(split + 4);
        }
    }
    close(fd);
    return status;
}

// Caller credentials and moto's endpoint (path-style, plain HTTP).
StringPtr s3HeaderData(const std::string& ns) {
    return halvex_driver::testerHeader(ns, gMotoEndpoint, 3);
}

jobject s3DirectCopy(JNIEnv* env, const StringPtr& bytes) {
    return halvex_driver::directCopy(env, bytes);
}

// A table with a header (unless left out) and a path, as most S3 natives take it.
template <typename Proto>
StringPtr s3WithPath(const std::string& ns, const std::string& path, bool withHeader,
                     const std::function<void(Proto&)>& extra = {}) {
    auto message = std::make_shared<Proto>();
    if (withHeader) message->setRequestHeaderData(s3HeaderData(ns));
    message->setPath(text(path));
    if (extra) extra(*message);
    return message->encode();
}

StringPtr s3RequestBytes(const std::string& kind, const std::string& ns, const std::string& path,
                         int64_t offset, int64_t length, bool withHeader) {
    if (kind == "initupload") return s3WithPath<pt::CltInitUploadRequestProto>(ns, path, withHeader);
    if (kind == "diff") return s3WithPath<pt::NssFileletDiffRequestProto>(ns, path, withHeader);
    if (kind == "sync") return s3WithPath<pt::NssFileletSyncRequestProto>(ns, path, withHeader);
    if (kind == "mkdir") return s3WithPath<pt::CltMkdirRequestProto>(ns, path, withHeader);
    if (kind == "status") return s3WithPath<pt::CltStatusRequestProto>(ns, path, withHeader);
    if (kind == "delete") return s3WithPath<pt::CltDeleteRequestProto>(ns, path, withHeader);
    if (kind == "list") return s3WithPath<pt::CltListRequestProto>(ns, path, withHeader);
    if (kind == "write") return s3WithPath<pt::CltWriteRequestProto>(ns, path, withHeader);
    if (kind == "summary") return s3WithPath<pt::NssFileletSummaryRequestProto>(ns, path, withHeader);
    if (kind == "checksum") {
        return s3WithPath<pt::CltGetFileChecksumRequestProto>(ns, path, withHeader);
    }
    if (kind == "locations") {
        return s3WithPath<pt::NssGetCacheBlockLocationsRequestProto>(ns, path, withHeader);
    }
    if (kind == "permission") {
        return s3WithPath<pt::nssCheckPermissionRequestProto>(ns, path, withHeader);
    }
    if (kind == "uncache") return s3WithPath<pt::NssFileletUncacheRequestProto>(ns, path, withHeader);
    if (kind == "archive") return s3WithPath<pt::NssFileletArchiveRequestProto>(ns, path, withHeader);
    if (kind == "unarchive") {
        return s3WithPath<pt::NssFileletUnarchiveRequestProto>(ns, path, withHeader);
    }
    if (kind == "progress") {
        auto m = std::make_shared<pt::NssCheckProgressRequestProto>();
        if (withHeader) m->setRequestHeaderData(s3HeaderData(ns));
        m->setAttrText1(text(path));
        return m->encode();
    }
    if (kind == "create") {
        return s3WithPath<pt::NssCacheFileletCreateRequestProto>(
            ns, path, withHeader, [&](pt::NssCacheFileletCreateRequestProto& m) {
                m.setAttrInt5(static_cast<int32_t>(length));
            });
    }
    if (kind == "open") {
        return s3WithPath<pt::NssCacheFileletOpenRequestProto>(
            ns, path, withHeader, [&](pt::NssCacheFileletOpenRequestProto& m) {
                m.setAttrInt4(static_cast<int32_t>(length));
            });
    }
    if (kind == "read") {
        return s3WithPath<pt::CltReadRequestProto>(ns, path, withHeader,
                                                   [&](pt::CltReadRequestProto& m) {
                                                       m.setOffset(offset);
                                                       m.setLength(length);
                                                   });
    }
    if (kind == "common") {
        auto m = std::make_shared<pt::CommonJRequestProto>();
        if (withHeader) m->setRequestHeaderData(s3HeaderData(ns));
        return m->encode();
    }
    if (kind == "reader" || kind == "randomreader") {
        auto m = std::make_shared<pt::CltReaderRequestProto>();
        if (withHeader) m->setRequestHeaderData(s3HeaderData(ns));
        m->setOffset(offset);
        m->setLength(length);
        m->setRandomRead(kind == "randomreader");
        return m->encode();
    }
    if (kind == "rename") {
        auto m = std::make_shared<pt::CltRenameRequestProto>();
        if (withHeader) m->setRequestHeaderData(s3HeaderData(ns));
        m->setSrcPath(text(path));
        m->setDstPath(text(path + ".renamed"));
        return m->encode();
    }
    return nullptr;
}

}  // namespace halvex_s3_natives

using namespace halvex_s3_natives;

extern "C" {

// Starts moto, the WebHDFS server and the fake namespace service, makes the bucket and writes a
// configuration folder naming them: "ns1" maps to the bucket, "ns2" to a bucket that does not
// exist, "hd1" to the WebHDFS server's root. Null, or what failed.
JNIEXPORT jstring JNICALL Java_HalvexS3Driver_s3StartPeers(JNIEnv* env, jclass, jstring dirText) {
    const std::filesystem::path dir = s3JavaText(env, dirText);
    std::filesystem::create_directories(dir / "conf");
    gMoto = std::make_unique<s3test::MotoProcess>();
    if (!gMoto->ready()) return env->NewStringUTF("moto_server did not start");
    gMotoEndpoint = gMoto->address();
    const int made = motoHttp("PUT", std::string("/") + kBucket, nullptr);
    if (made != 200) return env->NewStringUTF(("bucket: HTTP " + std::to_string(made)).c_str());
    try {
        gWebHdfs = std::make_unique<hdfs_test::WebHdfsServer>();
    } catch (const std::exception& e) {
        return env->NewStringUTF(e.what());
    }
    gS3Nss = std::make_unique<kt::FakeNamespaceService>();
    kt::FakeClusterView view;
    view.configuration = kt::FakeNamespaceService::makeConfigurationOf(
        1, {{"ns1", std::string("s3://") + kBucket + "/prefix", pt::NamespaceMode::CACHE_MODE,
             "AKID", "secret"},
            {"ns2", "s3://halvex-no-such-bucket/prefix", pt::NamespaceMode::CACHE_MODE, "AKID",
             "secret"},
            {"hd1", "hdfs://hdfs@" + gWebHdfs->address() + "/", pt::NamespaceMode::CACHE_MODE, "",
             ""}});
    gS3Nss->setView(view);
    std::ofstream cfg(dir / "conf" / "kestrun.cfg");
    cfg << "[kestrun]\nlogger.dir = " << (dir / "log").string()
        << "\ntmpfile.cleaner.enable = false\nmetrics.enable = false\n"
        << "[kestrun-client]\nclient.namespace.rpc.address = " << gS3Nss->address()
        << "\nclient.storage.rpc.port = 9100\nclient.memory.buffer.size.max.mb = 64\n"
        << "client.temp-data-dirs = " << (dir / "data").string() << "\n";
    cfg.close();
    std::filesystem::create_directories(dir / "data");
    setenv("Q9SDK_CONF_DIR", (dir / "conf").c_str(), 1);
    return nullptr;
}

JNIEXPORT void JNICALL Java_HalvexS3Driver_s3StopPeers(JNIEnv*, jclass) {
    if (gS3Nss) gS3Nss->stop();
    gMoto.reset();
    gWebHdfs.reset();
}

// Identity of the published S3 root (0 before init).
JNIEXPORT jlong JNICALL Java_HalvexS3Driver_s3Root(JNIEnv*, jclass) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(currentGlobalLibS3Main().get()));
}

// A request table of `kind` for `path` in namespace `ns`, in a new direct buffer.
JNIEXPORT jobject JNICALL Java_HalvexS3Driver_s3Request(JNIEnv* env, jclass, jstring kind,
                                                        jstring ns, jstring path, jlong offset,
                                                        jlong length, jboolean withHeader) {
    return s3DirectCopy(env, s3RequestBytes(s3JavaText(env, kind), s3JavaText(env, ns),
                                            s3JavaText(env, path), offset, length, withHeader));
}

// The object's bytes as moto holds them, or null when moto has no such object.
JNIEXPORT jbyteArray JNICALL Java_HalvexS3Driver_s3StoredBytes(JNIEnv* env, jclass, jstring key) {
    std::string body;
    if (motoHttp("GET", std::string("/") + kBucket + "/" + s3JavaText(env, key), &body) != 200) {
        return nullptr;
    }
    jbyteArray out = env->NewByteArray(static_cast<jsize>(body.size()));
    if (out != nullptr) {
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(body.size()),
                                reinterpret_cast<const jbyte*>(body.data()));
    }
    return out;
}

// The multipart uploads moto holds open in the bucket.
JNIEXPORT jint JNICALL Java_HalvexS3Driver_s3OpenUploads(JNIEnv*, jclass) {
    std::string body;
    if (motoHttp("GET", std::string("/") + kBucket + "?uploads", &body) != 200) return -1;
    jint n = 0;
    for (size_t at = 0; (at = body.find("<UploadId>", at)) != std::string::npos; ++at) ++n;
    return n;
}

// Calls of a namespace-service method the fake received.
JNIEXPORT jint JNICALL Java_HalvexS3Driver_s3NssCalls(JNIEnv*, jclass, jint method) {
    return gS3Nss ? static_cast<jint>(gS3Nss->count(method)) : -1;
}

// The fake answers `method` with an empty reply from now on.
JNIEXPORT void JNICALL Java_HalvexS3Driver_s3AnswerEmpty(JNIEnv*, jclass, jint method) {
    if (gS3Nss) {
        gS3Nss->setHandler(method, [](const kt::ReceivedCall&) { return kt::FakeOutcome::reply(""); });
    }
}

// Starts the runtime's namespace connectors, as a mount client does after its start.
JNIEXPORT void JNICALL Java_HalvexS3Driver_s3StartConnectors(JNIEnv*, jclass) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    auto manager = runtime ? runtime->getNamespaceManager() : nullptr;
    if (manager) manager->startConnectors();
}

// Whether the binding's runtime has the namespace table of "ns1".
JNIEXPORT jboolean JNICALL Java_HalvexS3Driver_s3NamespaceReady(JNIEnv*, jclass) {
    auto runtime = gRovuradudMainPtr ? gRovuradudMainPtr->getLibclientMain() : nullptr;
    auto manager = runtime ? runtime->getNamespaceManager() : nullptr;
    if (!manager) return JNI_FALSE;
    auto connector = manager->getDefaultNamespaceConnector();
    return connector && connector->getConfiguration() &&
           manager->getNamespaceInfo(text("ns1"), StringPtr()) != nullptr;
}

// Upload tables: "part" (upload id and part number), "abort" (upload id) and "list".
JNIEXPORT jobject JNICALL Java_HalvexS3Driver_s3UploadRequest(JNIEnv* env, jclass, jstring kindText,
                                                              jstring pathText, jstring uploadText,
                                                              jint part) {
    return s3DirectCopy(env, halvex_driver::uploadRequest(
                                 s3JavaText(env, kindText), s3HeaderData("ns1"),
                                 text(s3JavaText(env, pathText)), text(s3JavaText(env, uploadText)),
                                 part));
}

// The file's bytes as the WebHDFS server keeps them below its root, or null when it has none.
JNIEXPORT jbyteArray JNICALL Java_HalvexS3Driver_hdfsStoredBytes(JNIEnv* env, jclass, jstring rel) {
    if (!gWebHdfs) return nullptr;
    const std::filesystem::path file = std::filesystem::path(gWebHdfs->root()) / s3JavaText(env, rel);
    if (!std::filesystem::is_regular_file(file)) return nullptr;
    const std::string body = gWebHdfs->readFile(s3JavaText(env, rel));
    jbyteArray out = env->NewByteArray(static_cast<jsize>(body.size()));
    if (out != nullptr) {
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(body.size()),
                                reinterpret_cast<const jbyte*>(body.data()));
    }
    return out;
}

// Identity of the published HDFS-mode root (0 before one exists).
JNIEXPORT jlong JNICALL Java_HalvexS3Driver_hdfsRoot(JNIEnv*, jclass) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(currentGlobalLibHdfsMain().get()));
}

// Makes the HDFS-mode root from C++, as a mount client does before any Java call.
JNIEXPORT jlong JNICALL Java_HalvexS3Driver_hdfsRootFromCpp(JNIEnv*, jclass) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(createGlobalLibHdfsMain().get()));
}

// An open (or create) request bound to the Java reader (writer) that receives an answer which
// does not decode as a file status, as a broken peer could send; the request's future.
JNIEXPORT jobject JNICALL Java_HalvexS3Driver_s3OpenWithBadAnswer(JNIEnv* env, jclass,
                                                                  jobject javaObject,
                                                                  jboolean forWriter) {
    const StringPtr garbage = text("not a file status");
    if (forWriter) {
        auto create = std::make_shared<JniS3OpenWriterRequest>();
        auto writer = HalvexS3WriterObject::createWriter();
        if (!create->makeFuture(env) || !writer ||
            !writer->persist(env, env->NewLocalRef(javaObject))) {
            return nullptr;
        }
        create->writer = writer;
        create->handleDataResult(garbage);
        return create->futureLocal(env);
    }
    auto open = std::make_shared<JniS3OpenReaderRequest>();
    auto reader = HalvexS3ReaderObject::createReader();
    if (!open->makeFuture(env) || !reader || !reader->persist(env, env->NewLocalRef(javaObject))) {
        return nullptr;
    }
    open->reader = reader;
    open->handleDataResult(garbage);
    return open->futureLocal(env);
}

// The buffer size a FileletCreateReply grants, or -1 when it does not decode.
JNIEXPORT jint JNICALL Java_HalvexS3Driver_s3CreateBufferSizeOf(JNIEnv* env, jclass, jobject reply) {
    auto created = halvex_driver::decodeBuffer<pt::FileletCreateReplyProto>(env, reply);
    return created && created->getStatus() ? created->getBufferSize() : -1;
}

}  // extern "C"
