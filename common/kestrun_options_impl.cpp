/*
 * Finds the program's INI configuration file and answers typed key lookups over it, where an
 * environment variable named after the key takes precedence over the file. loadConfig tries the
 * file named by an environment variable, then the conf directory under the base path, then the
 * default directory, and keeps the first that loads. Lookups build the path section + key inside
 * the tree and return a default, or null for the variant without one, when the key is missing or
 * the read fails. dumpToJsonString writes a copy of the tree with secret values masked.
 */
#include "common/kestrun_options_impl.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <cctype>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "common/common_util.h"
#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_options.h"
#include "common/secret_mask.h"
#include "common/startup_report.h"
#include "common/str_util.h"

namespace pt = boost::property_tree;

namespace {

// Example: the key "logger.level" is looked up as LOGGER_LEVEL.
const char* getEnvValue(const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    return std::getenv(KestrunOptionsImpl::overrideVariableName(key).c_str());
}

// "kestrun/" + "logger.level" gives "kestrun/logger.level"; lookups split paths at '/', so the dot
// inside the key does not split it.
std::string keyPathOf(const StringPtr& section, const char* key) { return *section + key; }

// Masks the values of secret keys and the user info of URLs in a copy of the tree.
void maskSecrets(pt::ptree& node) {
    // Leaves are masked by key name; nodes with children are sections and are walked recursively.
    for (auto& [name, child] : node) {
        if (child.empty()) {
            child.data() = maskConfigValue(name, child.data());
        } else {
            maskSecrets(child);
        }
    }
}

}  // namespace

KestrunOptionsImpl::KestrunOptionsImpl() : defaultConfDir("/etc/dru/kestrun-conf") {}

// The classic locale keeps the upper-casing independent of the process locale. Example:
// "tmpfile.cleaner.min-hours" becomes "TMPFILE_CLEANER_MIN_HOURS".
std::string KestrunOptionsImpl::overrideVariableName(const char* key) {
    std::string name(key);
    const std::locale& loc = std::locale::classic();
    for (char& c : name) {
        c = std::toupper(c, loc);
        if (c == '.' || c == '-') {
            c = '_';
        }
    }
    return name;
}

StringPtr KestrunOptionsImpl::getConfFromEnv() const {
    // Null when no variable name was given or the variable is unset. Example: a value "/opt/conf"
    // gives "/opt/conf/" + the file name, and an empty value gives "/" + the file name.
    const char* dir = confDirEnv ? std::getenv(confDirEnv) : nullptr;
    if (dir == nullptr) {
        return nullptr;
    }
    auto path = std::make_shared<std::string>(dir);
    if (path->empty() || path->back() != '/') {
        path->push_back('/');
    }
    path->append(confFileName ? confFileName : "");
    return path;
}

StringPtr KestrunOptionsImpl::getConfFromBase() const {
    auto base = CommonUtil::getBasePath();
    if (!base) {
        return nullptr;
    }
    StringPtrList parts{base, std::make_shared<std::string>("conf"),
                        std::make_shared<std::string>(confFileName ? confFileName : "")};
    // The base path, "conf" and the file name are joined with '/'.
    return StrUtil::joinStrings(parts, "/");
}

StringPtr KestrunOptionsImpl::getConfFromDefault() const {
    auto path = std::make_shared<std::string>(defaultConfDir ? defaultConfDir : "");
    if (path->empty() || path->back() != '/') {
        path->push_back('/');
    }
    path->append(confFileName ? confFileName : "");
    return path;
}

bool KestrunOptionsImpl::loadConfigFromFile(const StringPtr& path) {
    try {
        // A failing or throwing file check means this path is skipped, not that loading has failed
        // for good.
        if (!FileUtil::checkFile(path->c_str())) {
            return false;
        }
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR(std::string("Failed to find config due to: ") + e.what() + "\n");
        return false;
    }
    try {
        // Only ini_parser_error is handled here; effectiveConfFile is set only after a successful
        // read.
        pt::read_ini(*path, configTree, std::locale());
    } catch (const pt::ini_parser_error& e) {
        KESTRUN_REPORT_ERROR("Failed to load config file " + *path + ", due to: " + e.what() +
                             "\n");
        return false;
    }
    effectiveConfFile = path;
    return true;
}

bool KestrunOptionsImpl::loadConfig() {
    auto fromEnv = getConfFromEnv();
    // The first path that loads wins; empty or null paths are skipped.
    if (fromEnv && !fromEnv->empty() && loadConfigFromFile(fromEnv)) {
        return true;
    }
    auto fromBase = getConfFromBase();
    if (fromBase && !fromBase->empty() && loadConfigFromFile(fromBase)) {
        return true;
    }
    auto fromDefault = getConfFromDefault();
    if (loadConfigFromFile(fromDefault)) {
        return true;
    }
    // For the client library's program name the failure is not reported, but false is still
    // returned.
    if (!program || *program != *HALVEX_PROG) {
        KESTRUN_REPORT_ERROR("Failed to load configure file " + StrUtil::orNull(fromEnv) +
                             " or from base " + StrUtil::orNull(fromBase) + " or default conf " +
                             StrUtil::orNull(fromDefault));
    }
    return false;
}

StringPtr KestrunOptionsImpl::getConfValue(StringPtr section, const char* key) const {
    if (!section || key == nullptr) {
        return nullptr;
    }
    // A variable that is set but empty yields an empty string and hides the file's value.
    if (const char* value = getEnvValue(key)) {
        return std::make_shared<std::string>(value);
    }
    std::string keyPath;
    try {
        keyPath = keyPathOf(section, key);
        // get_child throws for a missing key, so a missing key is reported as an error and gives
        // null.
        return std::make_shared<std::string>(
            configTree.get_child(pt::ptree::path_type(keyPath, '/')).data());
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR("Failed to get config " + keyPath + ", due to: " + e.what() + "\n");
        return nullptr;
    }
}

StringPtr KestrunOptionsImpl::getConfValue(StringPtr section, const char* key,
                                           const char* defaultValue) const {
    // A null default means an empty string.
    const char* fallback = defaultValue ? defaultValue : "";
    if (!section || key == nullptr) {
        return std::make_shared<std::string>(fallback);
    }
    if (const char* value = getEnvValue(key)) {
        return std::make_shared<std::string>(value);
    }
    std::string keyPath;
    try {
        keyPath = keyPathOf(section, key);
        auto node = configTree.get_child_optional(pt::ptree::path_type(keyPath, '/'));
        // A missing key gives the fallback; only an exception during the lookup gives null.
        return std::make_shared<std::string>(node ? node->data() : std::string(fallback));
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR("Failed to get config " + keyPath + ", due to: " + e.what() + "\n");
        return nullptr;
    }
}

template <typename T>
T KestrunOptionsImpl::getNumber(const StringPtr& section, const char* key, T defaultValue,
                                const char* typeName) const {
    if (!section || key == nullptr) {
        return defaultValue;
    }
    std::string keyPath;
    try {
        keyPath = keyPathOf(section, key);
        // A malformed environment value makes lexical_cast throw, which the catch below reports
        // before returning the default; keyPath is built first so the report names it.
        if (const char* value = getEnvValue(key)) {
            return boost::lexical_cast<T>(std::string(value));
        }
        auto node = configTree.get_child_optional(pt::ptree::path_type(keyPath, '/'));
        if (!node) {
            return defaultValue;
        }
        T parsed = defaultValue;
        const std::string& text = node->data();
        // Whitespace-only text counts as unset and gives the default without a report.
        if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
            return defaultValue;
        }
        if (!StrUtil::parseWholeNumber(text, parsed)) {
            // A malformed number must not pass unnoticed; the value itself is not repeated.
            std::ostringstream text;
            // Example: logger.level = "abc" is reported as not a valid int, and 2 is returned.
            text << "Failed to get config " << keyPath << ", due to: the value is not a valid "
                 << typeName << ", using the default " << defaultValue << "\n";
            KESTRUN_REPORT_ERROR(text.str());
            return defaultValue;
        }
        return parsed;
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR("Failed to get config " + keyPath + ", due to: " + e.what() + "\n");
        return defaultValue;
    }
}

int KestrunOptionsImpl::getConfValue(StringPtr section, const char* key, int defaultValue) const {
    return getNumber<int>(section, key, defaultValue, "int");
}

long KestrunOptionsImpl::getConfValue(StringPtr section, const char* key, long defaultValue) const {
    return getNumber<long>(section, key, defaultValue, "long");
}

double KestrunOptionsImpl::getConfValue(StringPtr section, const char* key,
                                        double defaultValue) const {
    return getNumber<double>(section, key, defaultValue, "double");
}

StringPtr KestrunOptionsImpl::dumpToJsonString() const {
    try {
        // The masking is applied to a copy, so configTree and later lookups still see the real
        // values.
        pt::ptree masked = configTree;
        maskSecrets(masked);
        std::ostringstream out;
        // The third argument asks for pretty-printed output; a failure gives StrUtil::EMPTY.
        pt::write_json(out, masked, true);
        return std::make_shared<std::string>(out.str());
    } catch (const pt::json_parser_error& e) {
        KLOG(WARNING) << "Failed to translate into json due to:" << e.what();
        return StrUtil::EMPTY;
    }
}
