// The command line and the keys of the object-store probes (qor-cli, fsbackend-cli). Keys come
// from the environment or from a file holding "ID SECRET [TOKEN]", never from the command line,
// where other users could see them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/dezev_credential_info.h"
#include "common/string_ptr.h"

namespace cli {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> flags;  // "--name" -> value ("" for switches)
};

// Splits argv into the options named in takesValue (true: the next argument is the value) and
// the positional arguments ("-" is one). False, with the reason in *error, on an unknown option
// or a missing value.
inline bool parseArgs(int argc, char** argv, const std::map<std::string, bool>& takesValue,
                      Args* out, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0 || a == "-") {
            out->positional.push_back(a);
            continue;
        }
        auto it = takesValue.find(a);
        if (it == takesValue.end()) {
            *error = "unknown option " + a;
            return false;
        }
        if (it->second) {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            out->flags[a] = argv[++i];
        } else {
            out->flags[a] = "";
        }
    }
    return true;
}

// The keys of the file named by --credentials, else of $<PREFIX>_ACCESS_KEY_ID,
// $<PREFIX>_ACCESS_KEY_SECRET and $<PREFIX>_SECURITY_TOKEN (optional). nullptr, with the reason in
// *error, when there are none.
inline DezevCredentialInfoPtr loadCredential(const Args& args, const std::string& envPrefix,
                                             std::string* error) {
    std::string id, secret, token;
    auto file = args.flags.find("--credentials");
    if (file != args.flags.end()) {
        std::ifstream in(file->second);
        if (!(in >> id >> secret)) {
            *error = "cannot read keys from " + file->second;
            return nullptr;
        }
        in >> token;
    } else {
        const std::string idName = envPrefix + "_ACCESS_KEY_ID";
        const std::string secretName = envPrefix + "_ACCESS_KEY_SECRET";
        const char* i = std::getenv(idName.c_str());
        const char* s = std::getenv(secretName.c_str());
        const char* t = std::getenv((envPrefix + "_SECURITY_TOKEN").c_str());
        if (i == nullptr || s == nullptr) {
            *error = "no keys: set " + idName + " and " + secretName + " or --credentials";
            return nullptr;
        }
        id = i;
        secret = s;
        token = t ? t : "";
    }
    return std::make_shared<DezevCredentialInfo>(S(id), S(secret), S(token));
}

}  // namespace cli
