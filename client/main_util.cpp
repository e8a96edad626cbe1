#include "client/main_util.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

StringPtr doGetRealExecutable() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (n < 0) {
        std::cerr << "readlink() call for self path failed due to: " << std::strerror(errno);
        return nullptr;
    }
    return std::make_shared<std::string>(buffer, static_cast<size_t>(n));
}

StringPtr MainUtil::getBasePath() {
    StringPtr executable = doGetRealExecutable();
    if (!executable) {
        std::cerr << "Failed to getRealExecutable" << std::endl;
        return nullptr;
    }
    size_t slash = executable->rfind('/');
    if (slash == std::string::npos) {
        return nullptr;
    }
    std::string parent = executable->substr(0, slash) + "/../";
    char resolved[PATH_MAX];
    if (realpath(parent.c_str(), resolved) == nullptr) {
        std::cerr << "Failed to get real path for " << *executable << std::endl;
        return nullptr;
    }
    return std::make_shared<std::string>(resolved);
}
