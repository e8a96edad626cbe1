/*
 * Finds the installation directory from the running executable's real path and starts a module by
 * loading its shared library and calling a named entry function. getBasePath depends on
 * doGetRealExecutable, and callModuleEntry depends on getBasePath. Every failure writes a message
 * to standard error and yields null, or 1 from the launcher.
 */
#include "client/main_util.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

StringPtr doGetRealExecutable() {
    char buffer[4096];
    // readlink does not append a terminator, so the string is built from exactly n bytes.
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
    // For example, "/a/b/bin/tool" gives "/a/b/bin/../", which realpath resolves to "/a/b". A path
    // with no slash yields null.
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

int MainUtil::callModuleEntry(const char* entry, const char* module, int argc, char** argv) {
    if (entry == nullptr || *entry == '\0' || module == nullptr || *module == '\0') {
        std::cerr << "Invalid entry func name or module name specified" << std::endl;
        return 1;
    }
    const std::string moduleName(module);
    // Rejecting "/" and ".." keeps the built path a file name inside "<base>/lib".
    if (moduleName.find('/') != std::string::npos || moduleName.find("..") != std::string::npos) {
        std::cerr << "Invalid entry func name or module name specified" << std::endl;
        return 1;
    }
    StringPtr base = getBasePath();
    if (!base || base->empty()) {
        std::cerr << "Failed to init base path" << std::endl;
        return 1;
    }
    const std::string path = *base + "/lib/lib" + moduleName + ".so";
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here. RTLD_GLOBAL makes
    // the module's symbols visible to the RTLD_DEFAULT lookup below.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        const char* why = dlerror();
        std::cerr << "The module " << path << " isn't found due to: " << (why ? why : "")
                  << std::endl;
        return 1;
    }
    // Clears any earlier error so that the dlerror after dlsym reports only this lookup.
    dlerror();
    // The global scope is searched, so the entry may be found in any globally loaded object, not
    // only the module just opened.
    void* symbol = dlsym(RTLD_DEFAULT, entry);
    if (symbol == nullptr) {
        const char* why = dlerror();
        std::cerr << "The module entry " << entry << " isn't found due to: " << (why ? why : "")
                  << std::endl;
        return 1;
    }
    auto function = reinterpret_cast<ModuleEntry>(symbol);
    // The library handle is never closed, so the module stays loaded while the entry function
    // runs.
    return function(base->c_str(), argc, argv);
}
