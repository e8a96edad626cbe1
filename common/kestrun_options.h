#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/string_ptr.h"

class JsonData;
class KestrunArguments;
class KestrunOptionsImpl;

// The client library's program name and its configuration section.
inline const StringPtr HALVEX_PROG = std::make_shared<std::string>("halvex");
inline const StringPtr HALVEX_SECTION = std::make_shared<std::string>("kestrun-client/");

// The options object of a program: program name, command-line arguments, the configuration
// store (INI file with environment overrides), typed getters over it, and the settings every
// program shares. Programs derive their own options class. Start-up runs `parse`, then help or
// version, then `loadConfig`, then `validate`; afterwards components read the fields directly.
class KestrunOptions : public std::enable_shared_from_this<KestrunOptions> {
  public:
    static constexpr int kActionHelp = 1;
    static constexpr int kActionVersion = 2;

    KestrunOptions(StringPtr program, std::shared_ptr<KestrunArguments> arguments,
                   const char* confFileName, const char* confDirEnv);
    virtual ~KestrunOptions();

    // Runs `parseArguments`; a standard exception is reported and gives false.
    bool parse();
    // Loads the configuration (a missing file is no failure) and runs `parseConfigs`; a standard
    // exception is reported and gives false.
    bool loadConfig();
    // Runs `setDefault`; a standard exception is reported and gives false.
    virtual bool validate();
    virtual void printHelp() {}
    static void printVersion();

    StringPtr getEffectiveConfFile() const;
    StringPtr dumpToJsonString() const;
    void setDefaultConfDir(const char* dir);

    StringPtr getConfValue(StringPtr section, const char* key) const;
    StringPtr getConfValue(StringPtr section, const char* key, const char* defaultValue) const;
    int getConfValue(StringPtr section, const char* key, int defaultValue) const;
    long getConfValue(StringPtr section, const char* key, long defaultValue) const;
    double getConfValue(StringPtr section, const char* key, double defaultValue) const;
    StringPtr getGeneralConfValue(const char* key) const;
    StringPtr getGeneralConfValue(const char* key, const char* defaultValue) const;

    StringPtr getCryptoProviderType();
    StringPtr getCryptoProviderEndpoint();
    StringPtr getKmsAccessKeyId();
    StringPtr getKmsAccessKeySecret();

    // The temporary data directories: the current list, and its replacement as a whole while
    // the program runs (readers holding the old list keep it).
    StringPtrListPtr getDataDirs() const;
    void setDataDirs(StringPtrListPtr dirs);

    // Puts "argc", "argv" and "program"; secrets in arguments are masked.
    void toJson(JsonData& json) const;
    std::string toString();

    // A flag read from text: true unless the text is "false" in any mix of capitals.
    static bool notFalse(const StringPtr& value);

  protected:
    // Reads the arguments and sets `action`; throws a standard exception for bad arguments.
    virtual void parseArguments() {}
    // Reads the common keys; an override reads its own keys and calls this one.
    virtual void parseConfigs();
    // Fills defaults that depend on other settings; throws a standard exception when invalid.
    virtual void setDefault() {}

  public:
    std::shared_ptr<KestrunOptionsImpl> impl;
    std::shared_ptr<KestrunArguments> arguments;
    int action = kActionHelp;
    StringPtr program;
    StringPtr generalSection;
    bool applicationReportOn = false;
    StringPtr logDir;
    // Replaced whole (never edited) under the writing side of `optionsLock`.
    StringPtrListPtr dataDirs;
    StringPtr defaultCredentialProvider;
    StringPtr defaultCredentialProviderNoxRole;
    bool logSync = false;
    bool jniLogger = true;
    bool stderrLogger = false;
    bool asyncLogger = true;
    int32_t logLevel = 2;
    int32_t logVerbose = 0;
    bool logCleanerEnabled = false;
    // May change while the program runs; read without the lock.
    std::atomic<bool> tmpfileCleanerEnabled{true};
    std::atomic<int32_t> tmpfileCleanerMinHours{24};
    bool metricsEnabled = true;
    // Guards settings that a subclass replaces while the program runs.
    mutable std::shared_mutex optionsLock;
};
