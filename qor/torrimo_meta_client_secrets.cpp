// The secrets:// credential source of TorrimoMetaClient: one JSON credential document, or three
// plain files named by a prefix. No value read here ever reaches a log line.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "qor/credential_document.h"
#include "qor/torrimo_meta_client.h"

namespace {

// Reads the file byte for byte; false only when it cannot be opened.
bool readWhole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Newlines removed everywhere, then blanks (only ' ') trimmed at both ends.
std::string normalised(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    const size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    const size_t e = text.find_last_not_of(' ');
    return text.substr(b, e - b + 1);
}

}  // namespace

bool TorrimoMetaClient::getTokenFromSecrets(std::string& id, std::string& secret,
                                            std::string& token, const std::string& endpoint) {
    std::string path = endpoint;
    if (path.find("secrets://") == std::string::npos) {
        KLOG(WARNING) << "Failed to find SecretPrefix " << endpoint;
        return false;
    }
    StrUtil::replaceAll(path, "secrets://", "");
    if (path.empty()) {
        KLOG(WARNING) << "SecretPrefix is not exist: " << path;
        return false;
    }
    bool isFile = false;
    try {
        isFile = FileUtil::checkFile(path.c_str());
    } catch (const std::exception&) {
        isFile = false;
    }
    if (isFile) {
        KLOG(INFO) << "SecretPrefix is file: " << path;
        std::string text;
        readWhole(path, &text);
        const CredentialDocument doc = readCredentialDocument(text);
        if (!doc.parsed) {
            KLOG(WARNING) << "Failed to parse Json object from " << path;
            return false;
        }
        // A security token is optional here; without one, token is left as the caller passed it.
        if (!doc.hasId || !doc.hasSecret) {
            KLOG(WARNING) << "Json object from Secret File hasn't enough member";
            return false;
        }
        id = doc.id;
        secret = doc.secret;
        if (doc.hasToken) {
            token = doc.token;
            KLOG(INFO) << "Successfully get the [AccessKeyId] [AccessKeySecret] [SecurityToken] "
                          "-------";
        } else {
            KLOG(INFO) << "Successfully get the [AccessKeyId] [AccessKeySecret], without "
                          "[SecurityToken]-------";
        }
        return true;
    }
    KLOG(INFO) << "SecretPrefix is not file, should be prefix : " << path;
    // The prefix is joined to the names as it stands, so "/etc/keys/" gives
    // "/etc/keys/AccessKeyId", and a prefix without a trailing slash becomes part of the file
    // name.
    const std::string idFile = path + "AccessKeyId";
    const std::string secretFile = path + "AccessKeySecret";
    const std::string tokenFile = path + "SecurityToken";
    for (const std::string* f : {&idFile, &secretFile}) {
        if (!FileUtil::exist(f->c_str())) {
            KLOG(WARNING) << "SecretFile is not exist: " << *f;
            return false;
        }
    }
    // A missing token file is only logged; token then comes out empty below.
    if (!FileUtil::exist(tokenFile.c_str())) {
        KLOG(INFO) << "SecretFile is not exist: " << tokenFile;
    }
    std::string text;
    // A file that cannot be opened yields an empty value here rather than a failure.
    id = readWhole(idFile, &text) ? normalised(text) : std::string();
    text.clear();
    secret = readWhole(secretFile, &text) ? normalised(text) : std::string();
    text.clear();
    token = readWhole(tokenFile, &text) ? normalised(text) : std::string();
    return true;
}
