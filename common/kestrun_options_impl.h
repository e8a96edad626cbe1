#pragma once

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>

#include "common/string_ptr.h"

// The configuration store behind KestrunOptions: finds one INI file by a fixed search
// (directory variable, base directory, default directory), loads it into a tree of sections and
// keys, and answers lookups. Every lookup first asks the environment for the key's override
// variable (the key upper-cased, "." and "-" turned into "_"). Sections are path prefixes ending
// in "/", such as "kestrun/". The three directory and name pointers are kept, not copied.
class KestrunOptionsImpl {
  public:
    KestrunOptionsImpl();
    virtual ~KestrunOptionsImpl() = default;

    void setDefaultConfDir(const char* dir) { defaultConfDir = dir; }

    StringPtr getConfFromEnv() const;
    StringPtr getConfFromBase() const;
    StringPtr getConfFromDefault() const;
    bool loadConfigFromFile(const StringPtr& path);
    bool loadConfig();

    // Null when the key has no value (the miss is reported).
    StringPtr getConfValue(StringPtr section, const char* key) const;
    StringPtr getConfValue(StringPtr section, const char* key, const char* defaultValue) const;
    int getConfValue(StringPtr section, const char* key, int defaultValue) const;
    long getConfValue(StringPtr section, const char* key, long defaultValue) const;
    double getConfValue(StringPtr section, const char* key, double defaultValue) const;

    // The loaded tree as JSON text, with the values of secret keys masked.
    StringPtr dumpToJsonString() const;

    // The name of the variable that overrides `key`.
    static std::string overrideVariableName(const char* key);

    boost::property_tree::ptree configTree;
    const char* confFileName = nullptr;
    const char* confDirEnv = nullptr;
    const char* defaultConfDir;
    StringPtr effectiveConfFile;
    StringPtr program;

  private:
    template <typename T>
    T getNumber(const StringPtr& section, const char* key, T defaultValue,
                const char* typeName) const;
};
