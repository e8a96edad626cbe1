/*
 * Holds a program's options: the program name, its arguments, and typed access to the
 * configuration store kept in KestrunOptionsImpl. Start-up calls parse, loadConfig and validate in
 * turn; each wraps a virtual hook and turns a standard exception into a report and false.
 * parseConfigs copies the shared keys of the "kestrun/" section into public fields. The data
 * directory list is the one field guarded by optionsLock and is replaced as a whole.
 */
#include "common/kestrun_options.h"

#include <strings.h>

#include <iostream>
#include <mutex>

#include "common/build_info.h"
#include "common/json_data.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_options_impl.h"
#include "common/secret_mask.h"
#include "common/startup_report.h"
#include "common/str_util.h"

namespace {

// An argument as it may be shown: URL user info masked, and the value of a name=value argument
// whose name is a secret key masked.
std::string maskArgument(const std::string& arg) {
    // The split is at the first '='; "a=b=c" has the name "a" and the value "b=c", and the name
    // alone decides whether the value is masked.
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
        std::string name = arg.substr(0, eq);
        return name + "=" + maskConfigValue(name, std::string_view(arg).substr(eq + 1));
    }
    return maskUrlUserInfo(arg);
}

}  // namespace

// The configuration file name and environment variable name are kept as raw pointers in impl, so
// the caller's strings must outlive these options.
KestrunOptions::KestrunOptions(StringPtr program, std::shared_ptr<KestrunArguments> arguments,
                               const char* confFileName, const char* confDirEnv)
    : impl(std::make_shared<KestrunOptionsImpl>()),
      arguments(std::move(arguments)),
      program(std::move(program)),
      generalSection(std::make_shared<std::string>("kestrun/")),
      logDir(std::make_shared<std::string>("/tmp/kestrun-log")),
      dataDirs(std::make_shared<StringPtrList>()),
      defaultCredentialProvider(std::make_shared<std::string>()),
      defaultCredentialProviderNoxRole(std::make_shared<std::string>()) {
    // The fields below hold defaults until parseConfigs replaces them.
    impl->confFileName = confFileName;
    impl->confDirEnv = confDirEnv;
    impl->program = this->program;
}

KestrunOptions::~KestrunOptions() = default;

// Only standard exceptions are caught; any other exception propagates to the caller.
bool KestrunOptions::parse() {
    try {
        parseArguments();
        return true;
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR(std::string(e.what()) + "\n");
        return false;
    }
}

bool KestrunOptions::loadConfig() {
    try {
        // The result of impl->loadConfig is ignored, so without a file parseConfigs still runs and
        // every key takes its default or an environment override.
        impl->loadConfig();
        parseConfigs();
        return true;
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR(std::string("Parsing configs failed, due to:") + e.what() + "\n");
        return false;
    }
}

bool KestrunOptions::validate() {
    try {
        setDefault();
        return true;
    } catch (const std::exception& e) {
        KESTRUN_REPORT_ERROR(std::string(e.what()) + "\n");
        return false;
    }
}

void KestrunOptions::printVersion() {
    std::cout << "Kestrun Version: " << kestrun::buildVersion() << std::endl;
    std::cout << "Git Revision: " << kestrun::buildRevision() << std::endl;
}

bool KestrunOptions::notFalse(const StringPtr& value) {
    // A null value counts as true; "FALSE" gives false, while "no" or "0" give true.
    return !value || strcasecmp(value->c_str(), "false") != 0;
}

// Each key is read from the "kestrun/" section, and an environment variable such as LOGGER_SYNC
// takes precedence over the file.
void KestrunOptions::parseConfigs() {
    applicationReportOn = notFalse(getGeneralConfValue("application.report.on", "false"));
    logDir = getGeneralConfValue("logger.dir", "/tmp/kestrun-log");
    defaultCredentialProvider = getGeneralConfValue("default.credential.provider", "");
    defaultCredentialProviderNoxRole =
        getGeneralConfValue("default.credential.provider.nox-role", "");
    logSync = notFalse(getGeneralConfValue("logger.sync", "false"));
    logLevel = getConfValue(generalSection, "logger.level", 2);
    logVerbose = getConfValue(generalSection, "logger.verbose", 0);
    asyncLogger = notFalse(getGeneralConfValue("logger.asynclogger", "true"));
    jniLogger = notFalse(getGeneralConfValue("logger.jnilogger", "true"));
    stderrLogger = notFalse(getGeneralConfValue("logger.stderrlogger", "false"));
    // The flag is read from "logger.cleanner.enable" first; only when that gives false is
    // "logger.cleaner.enable" read, so either key can turn the cleaner on.
    logCleanerEnabled = notFalse(getGeneralConfValue("logger.cleanner.enable", "false"));
    if (!logCleanerEnabled) {
        logCleanerEnabled = StrUtil::isTrue(getGeneralConfValue("logger.cleaner.enable", "false"));
    }
    tmpfileCleanerEnabled = notFalse(getGeneralConfValue("tmpfile.cleaner.enable", "true"));
    // The numeric keys use the int overload, so a malformed value is reported and its default is
    // kept.
    tmpfileCleanerMinHours = getConfValue(generalSection, "tmpfile.cleaner.min-hours", 24);
    metricsEnabled = StrUtil::isTrue(getGeneralConfValue("metrics.enable", "true"));
}

StringPtr KestrunOptions::getEffectiveConfFile() const { return impl->effectiveConfFile; }

StringPtr KestrunOptions::dumpToJsonString() const { return impl->dumpToJsonString(); }

void KestrunOptions::setDefaultConfDir(const char* dir) { impl->setDefaultConfDir(dir); }

StringPtr KestrunOptions::getConfValue(StringPtr section, const char* key) const {
    return impl->getConfValue(section, key);
}

StringPtr KestrunOptions::getConfValue(StringPtr section, const char* key,
                                       const char* defaultValue) const {
    return impl->getConfValue(section, key, defaultValue);
}

int KestrunOptions::getConfValue(StringPtr section, const char* key, int defaultValue) const {
    return impl->getConfValue(section, key, defaultValue);
}

long KestrunOptions::getConfValue(StringPtr section, const char* key, long defaultValue) const {
    return impl->getConfValue(section, key, defaultValue);
}

double KestrunOptions::getConfValue(StringPtr section, const char* key, double defaultValue) const {
    return impl->getConfValue(section, key, defaultValue);
}

StringPtr KestrunOptions::getGeneralConfValue(const char* key) const {
    return impl->getConfValue(generalSection, key);
}

StringPtr KestrunOptions::getGeneralConfValue(const char* key, const char* defaultValue) const {
    return impl->getConfValue(generalSection, key, defaultValue);
}

StringPtr KestrunOptions::getCryptoProviderType() {
    return getGeneralConfValue("crypto.provider.type", "");
}

StringPtr KestrunOptions::getCryptoProviderEndpoint() {
    return getGeneralConfValue("crypto.provider.endpoint", "");
}

StringPtr KestrunOptions::getKmsAccessKeyId() {
    return getGeneralConfValue("crypto.provider.kms.accessKeyId", "");
}

StringPtr KestrunOptions::getKmsAccessKeySecret() {
    return getGeneralConfValue("crypto.provider.kms.accessKeySecret", "");
}

StringPtrListPtr KestrunOptions::getDataDirs() const {
    // The caller receives its own reference to the current list, which stays valid after a later
    // setDataDirs.
    std::shared_lock<std::shared_mutex> lock(optionsLock);
    return dataDirs;
}

void KestrunOptions::setDataDirs(StringPtrListPtr dirs) {
    // A null argument becomes an empty list.
    if (!dirs) {
        dirs = std::make_shared<StringPtrList>();
    }
    std::unique_lock<std::shared_mutex> lock(optionsLock);
    dataDirs = std::move(dirs);
}

void KestrunOptions::toJson(JsonData& json) const {
    std::string argc = "0";
    std::string argv;
    if (arguments) {
        // Example: argv {"prog", "k=v"} gives argc "2" and argv "prog " followed by the masked
        // form of "k=v" and a trailing space.
        argc = std::to_string(arguments->argv->size());
        for (const auto& arg : *arguments->argv) {
            // A null entry is shown as "<null>".
            argv += arg ? maskArgument(*arg) : std::string("<null>");
            argv += ' ';
        }
    }
    json.put("argc", argc);
    json.put("argv", argv);
    json.put("program", program ? *program : std::string());
}

// The JSON text of toJson.
std::string KestrunOptions::toString() {
    JsonData json;
    toJson(json);
    return *json.toString();
}
