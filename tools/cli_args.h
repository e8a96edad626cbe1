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

// How long the tools wait on a store: --retries N is the number of retries after the first
// attempt (0: one attempt), --timeout-ms the time-out of each request (connecting included).
// The SDK is the only layer that sends a request again, with pauses of 500 ms, 1 s, ... between
// attempts and none after the last, so against a store that never answers a request gives up
// after attempts x time-out + the pauses: 3 x 30 s + 1.5 s = 91.5 s with the defaults.
struct RequestLimits {
    static constexpr int kMaxRetries = 10;
    int retries = 2;
    int timeoutMs = 30000;
    int attempts() const { return retries + 1; }
    int connectTimeoutMs() const { return timeoutMs < 5000 ? timeoutMs : 5000; }
};

// The text the tools' usage shows for the two options.
inline const char* requestLimitsHelp() {
    return "  --retries N      retries after the first attempt of a request (default 2, at most "
           "10)\n"
           "  --timeout-ms N   time-out of one request in ms (default 30000). Against a store "
           "that\n"
           "                   never answers, a request fails after (retries + 1) x time-out plus\n"
           "                   pauses of 0.5, 1, 1.5 ... s between attempts: 91.5 s by default\n";
}

// A whole number in [low, high], or false.
inline bool parseBounded(const std::string& text, long low, long high, long* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9) {
        return false;
    }
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < low || v > high) return false;
    *out = v;
    return true;
}

// Reads --retries and --timeout-ms from the given values (empty: not given). False, with the
// reason in *error, for a value that is not a whole number in range.
inline bool parseRequestLimits(const std::string& retries, const std::string& timeoutMs,
                               RequestLimits* out, std::string* error) {
    long v = 0;
    if (!retries.empty()) {
        if (!parseBounded(retries, 0, RequestLimits::kMaxRetries, &v)) {
            *error = "--retries takes a whole number from 0 to 10";
            return false;
        }
        out->retries = static_cast<int>(v);
    }
    if (!timeoutMs.empty()) {
        if (!parseBounded(timeoutMs, 1, 600000, &v)) {
            *error = "--timeout-ms takes a whole number from 1 to 600000";
            return false;
        }
        out->timeoutMs = static_cast<int>(v);
    }
    return true;
}

inline bool parseRequestLimits(const Args& args, RequestLimits* out, std::string* error) {
    auto value = [&](const char* name) {
        auto it = args.flags.find(name);
        return it == args.flags.end() ? std::string() : it->second;
    };
    return parseRequestLimits(value("--retries"), value("--timeout-ms"), out, error);
}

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
