// Finding a Java installation and the libjvm.so of its virtual machines.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/file_util.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "java/include/jni/java_util.h"

namespace {

// Directories tried in order when neither an argument nor JAVA_HOME names a home. The first one
// that is a directory wins, even if no library is found under it.
const char* const location_home[] = {
    "/usr/java/default",
    "/usr/java",
    "/usr/local/java",
    "/usr/lib/jvm/default-java",
    "/usr/lib/jvm/java",
    "/etc/alternatives/java_sdk",
    "/etc/alternatives/java_sdk_openjdk",
    "/etc/alternatives/jre",
    "/lib64/jvm/java",
    "/lib64/jvm/java-openjdk",
    "/lib/jvm/java",
    "/lib/jvm/java-openjdk",
};

// Each template's "$JAVA_HOME" is replaced by the home path. The first existing file becomes the
// configuration that lists the virtual machines.
const char* const location_jvm_cfg[] = {
    "$JAVA_HOME/jre/lib/jvm.cfg",
    "$JAVA_HOME/lib/jvm.cfg",
    "$JAVA_HOME/jre/lib/amd64/jvm.cfg",
    "$JAVA_HOME/lib/amd64/jvm.cfg",
};

// For each machine name in the configuration, "$JAVA_HOME" is replaced first and "$VM_NAME"
// second. For a home /opt/jdk and a name server, the second template gives
// /opt/jdk/lib/server/libjvm.so.
const char* const location_jvm_configured[] = {
    "$JAVA_HOME/jre/lib/amd64/$VM_NAME/libjvm.so",
    "$JAVA_HOME/lib/$VM_NAME/libjvm.so",
};

// Used only when no configuration file is found. The first existing library becomes a single entry
// with no name.
const char* const location_jvm_default[] = {
    "$JAVA_HOME/jre/lib/amd64/libjvm.so",
    "$JAVA_HOME/lib/amd64/libjvm.so",
    "$JAVA_HOME/jre/bin/amd64/libjvm.so",
    "$JAVA_HOME/bin/amd64/libjvm.so",
    "$JAVA_HOME/jre/lib/classic/libjvm.so",
    "$JAVA_HOME/jre/lib/client/libjvm.so",
    "$JAVA_HOME/jre/lib/libjvm.so",
    "$JAVA_HOME/lib/classic/libjvm.so",
    "$JAVA_HOME/lib/client/libjvm.so",
    "$JAVA_HOME/lib/libjvm.so",
    "$JAVA_HOME/jre/bin/classic/libjvm.so",
    "$JAVA_HOME/jre/bin/client/libjvm.so",
    "$JAVA_HOME/jre/bin/libjvm.so",
    "$JAVA_HOME/bin/classic/libjvm.so",
    "$JAVA_HOME/bin/client/libjvm.so",
    "$JAVA_HOME/bin/libjvm.so",
    "$JAVA_HOME/jre/lib/amd64/fast64/libjvm.so",
    "$JAVA_HOME/jre/lib/amd64/fast32/libjvm.so",
    "$JAVA_HOME/lib/amd64/fast64/libjvm.so",
    "$JAVA_HOME/lib/amd64/fast32/libjvm.so",
};

// A null, empty or root path counts as not given, so JAVA_HOME set to "/" falls through to the
// search.
bool isSet(const char* path) { return path != nullptr && *path != '\0' && strcmp(path, "/") != 0; }

// File tests that never throw: an unreadable status counts as absent.
bool fileExists(const char* path) {
    try {
        return FileUtil::checkFile(path);
    } catch (const std::exception&) {
        return false;
    }
}

bool dirExists(const char* path) {
    try {
        return FileUtil::checkDir(path);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Gives the same result as find, and also logs the located home, its configuration and each
// machine.
HomeDataPtr JavaUtil::home(const char* path) {
    HomeDataPtr data = find(path);
    if (!data) {
        KLOG(WARNING) << "Cannot locate Java Home";
        return nullptr;
    }
    KLOG(INFO) << "+-- DUMPING JAVA HOME STRUCTURE ------------------------";
    KLOG(INFO) << "| Java Home:       " << data->homePath;
    KLOG(INFO) << "| Java VM Config.: "
               << (data->configPath ? data->configPath->c_str() : "<null>");
    KLOG(INFO) << "| Found JVMs:      " << data->entryCount();
    for (const auto& e : data->entries) {
        KLOG(INFO) << "| JVM Name:        " << (e.name ? e.name->c_str() : "<null>");
        KLOG(INFO) << "|                  " << e.libraryPath;
    }
    KLOG(INFO) << "+-------------------------------------------------------";
    return data;
}

HomeDataPtr JavaUtil::find(const char* path) {
    auto located = [](const HomeDataPtr& data) {
        if (data) {
            KLOG(INFO) << "Java Home located in " << data->homePath;
        }
        return data;
    };
    // A path argument takes precedence over JAVA_HOME. Neither falls back to the search, so a
    // given path that is not a usable home gives null.
    if (isSet(path)) {
        return located(build(path));
    }
    KLOG(INFO) << "Home not specified on command line, using environment";
    const char* env = getenv("JAVA_HOME");
    if (isSet(env)) {
        return located(build(env));
    }
    KLOG(INFO) << "Home not on command line or in environment, searching";
    for (const char* candidate : location_home) {
        HomeDataPtr data = build(candidate);
        if (data) {
            return located(data);
        }
    }
    return nullptr;
}

// Gives null only when the path is null or not a directory, or a template replacement fails. A
// directory with neither a configuration nor a library still gives a home with no entries.
HomeDataPtr JavaUtil::build(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    KLOG(INFO) << "Attempting to locate Java Home in " << path;
    if (!dirExists(path)) {
        KLOG(INFO) << "Path is not a directory: " << path;
        return nullptr;
    }
    char buf[kPathBufferSize];
    for (const char* tmpl : location_jvm_cfg) {
        int rc = StrUtil::replace(buf, sizeof(buf), tmpl, "$JAVA_HOME", path);
        if (rc != 0) {
            KLOG(WARNING) << "Error replacing values for jvm.cfg: " << rc;
            return nullptr;
        }
        KLOG(INFO) << "Attempting to locate VM configuration file: " << buf;
        if (fileExists(buf)) {
            KLOG(INFO) << "Found VM configuration file at " << buf;
            auto data = std::make_shared<HomeData>();
            data->homePath = path;
            data->configPath = std::make_shared<std::string>(buf);
            // A configuration that cannot be parsed still yields the home, with whatever entries
            // were added before parsing stopped.
            if (!parse(*data)) {
                KLOG(WARNING) << "Cannot parse VM configuration file " << *data->configPath;
            }
            return data;
        }
    }
    auto data = std::make_shared<HomeData>();
    data->homePath = path;
    KLOG(INFO) << "VM configuration file not found";
    for (const char* tmpl : location_jvm_default) {
        int rc = StrUtil::replace(buf, sizeof(buf), tmpl, "$JAVA_HOME", path);
        if (rc != 0) {
            KLOG(WARNING) << "Error replacing values for JVM library " << rc;
            return nullptr;
        }
        KLOG(INFO) << "Attempting to locate VM library " << buf;
        if (fileExists(buf)) {
            data->entries.push_back(JvmEntry{nullptr, buf});
            // Only the first library found is kept.
            break;
        }
    }
    return data;
}

// Each line is cut at its first "#". Leading blanks and dashes are stripped, trailing blanks and
// line ends are stripped, and the line is cut at its first space; the word left is the machine
// name. For "-server KNOWN # note" the name is "server". Returns false when the file cannot be
// opened or a replacement fails, and true otherwise, even if no machine is found.
bool JavaUtil::parse(HomeData& data) {
    if (!data.configPath) {
        return false;
    }
    FILE* file = fopen(data.configPath->c_str(), "r");
    if (file == nullptr) {
        KLOG(INFO) << "Cannot open VM configuration file " << *data.configPath;
        return false;
    }
    struct Closer {
        FILE* f;
        ~Closer() { fclose(f); }
    } closer{file};
    // fgets reads a line longer than this buffer in pieces, and each piece is treated as a line of
    // its own.
    char line[1024];
    char lib[kPathBufferSize];
    char named[kPathBufferSize];
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (char* hash = strchr(line, '#')) {
            *hash = '\0';
        }
        char* name = line;
        while (*name == ' ' || *name == '\t' || *name == '-') {
            ++name;
        }
        size_t len = strlen(name);
        while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t' || name[len - 1] == '\r' ||
                           name[len - 1] == '\n')) {
            name[--len] = '\0';
        }
        if (char* blank = strchr(name, ' ')) {
            *blank = '\0';
        }
        if (*name == '\0') {
            continue;
        }
        KLOG(INFO) << "Found VM definition in configuration: " << name;
        bool found = false;
        for (const char* tmpl : location_jvm_configured) {
            int rc =
                StrUtil::replace(named, sizeof(named), tmpl, "$JAVA_HOME", data.homePath.c_str());
            if (rc != 0) {
                KLOG(WARNING) << "Can't replace home in VM library:" << rc;
                return false;
            }
            rc = StrUtil::replace(lib, sizeof(lib), named, "$VM_NAME", name);
            if (rc != 0) {
                KLOG(WARNING) << "Can't replace name in VM library: " << rc;
                return false;
            }
            KLOG(INFO) << "Checking library: " << lib;
            if (fileExists(lib)) {
                // The entry table holds 255 machines; later definitions are left out.
                if (data.entryCount() < kMaxJvmEntries) {
                    data.entries.push_back(JvmEntry{std::make_shared<std::string>(name), lib});
                } else {
                    KLOG(WARNING) << "Too many VM definitions, skipping: " << name;
                }
                // A machine beyond the limit still counts as found, so it is not also reported as
                // missing.
                found = true;
                break;
            }
        }
        if (!found) {
            KLOG(INFO) << "Cannot locate library for VM (skipping):" << name;
        }
    }
    return true;
}
