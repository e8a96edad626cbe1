/*
 * Tests KestrunOptions: the configuration search, key lookups and their environment overrides,
 * number casts, flag rules, defaults, JSON dumps with masked secrets, and KestrunArguments.
 * Candidates are searched in this order: the directory in the named variable, the base path's conf
 * directory, then the default conf directory. EnvGuard sets variables and restores them
 * afterwards, and OptionsDir builds a temporary tree that it removes. The fixture clears every
 * variable read here and points the base path at a missing directory, so only files a test writes
 * are found.
 */
#include "common/kestrun_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "common/common_util.h"
#include "common/json_data.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_options_impl.h"

namespace bfs = boost::filesystem;

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
  public:
    // Restored in reverse, so a variable set several times ends at the value saved first, the one
    // from before the test.
    ~EnvGuard() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    void set(const std::string& name, const char* value) {
        const char* old = getenv(name.c_str());
        // The previous value is saved, or null when the variable was unset.
        saved.emplace_back(name, old ? S(old) : nullptr);
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::shared_ptr<std::string>>> saved;
};

class OptionsDir {
  public:
    OptionsDir() {
        char name[] = "/tmp/kestrun_options_test_XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array; path copies
        // the result.
        path = mkdtemp(name);
    }
    ~OptionsDir() { bfs::remove_all(path); }
    std::string file(const std::string& relative, const std::string& content) const {
        bfs::path full = bfs::path(path) / relative;
        // Parent directories are made first, so nested relative paths such as
        // "base/conf/kestrun.cfg" work.
        bfs::create_directories(full.parent_path());
        std::ofstream(full.string()) << content;
        return full.string();
    }
    std::string path;
};

std::shared_ptr<KestrunOptions> makeOptions(const std::shared_ptr<std::string>& program = S("t")) {
    // No arguments; the options look for "kestrun.cfg" and read its directory from Q9SDK_CONF_DIR.
    return std::make_shared<KestrunOptions>(program,
                                            std::make_shared<KestrunArguments>(0, nullptr, nullptr),
                                            "kestrun.cfg", "Q9SDK_CONF_DIR");
}

class OptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every variable the tests read is cleared, so the runner's environment cannot change
        // results.
        for (const char* name :
             {"Q9SDK_CONF_DIR", "LOGGER_DIR", "LOGGER_LEVEL", "LOGGER_SYNC", "METRICS_ENABLE",
              "LOGGER_CLEANNER_ENABLE", "LOGGER_CLEANER_ENABLE", "NUM_VALUE",
              "TMPFILE_CLEANER_MIN_HOURS", "KEY_ONE", "APPLICATION_REPORT_ON"}) {
            env.set(name, nullptr);
        }
        // Points the base path at a directory that is never made, so no base file is found unless
        // a test sets another path.
        CommonUtil::setBasePath((dir.path + "/nobase").c_str());
    }
    EnvGuard env;
    OptionsDir dir;
};

TEST_F(OptionsTest, CandidatePaths) {
    auto options = makeOptions();
    auto& store = *options->impl;
    struct Case {
        const char* envValue;
        const char* expected;
    };
    // A trailing slash is not doubled, and an empty value still yields a path, "/kestrun.cfg".
    const Case cases[] = {
        {"/opt/conf", "/opt/conf/kestrun.cfg"},
        {"/opt/conf/", "/opt/conf/kestrun.cfg"},
        {"", "/kestrun.cfg"},
    };
    for (const auto& c : cases) {
        env.set("Q9SDK_CONF_DIR", c.envValue);
        ASSERT_TRUE(store.getConfFromEnv());
        EXPECT_EQ(*store.getConfFromEnv(), c.expected);
    }
    env.set("Q9SDK_CONF_DIR", nullptr);
    // An unset variable gives no candidate at all.
    EXPECT_FALSE(store.getConfFromEnv());

    CommonUtil::setBasePath("/opt/x");
    EXPECT_EQ(*store.getConfFromBase(), "/opt/x/conf/kestrun.cfg");
    CommonUtil::setBasePath("");
    // An empty base path gives the relative path "conf/kestrun.cfg".
    EXPECT_EQ(*store.getConfFromBase(), "conf/kestrun.cfg");
    EXPECT_EQ(*store.getConfFromDefault(), "/etc/dru/kestrun-conf/kestrun.cfg");
    options->setDefaultConfDir("/usr/lib/q9brightloom-current/conf");
    EXPECT_EQ(*store.getConfFromDefault(), "/usr/lib/q9brightloom-current/conf/kestrun.cfg");
}

TEST_F(OptionsTest, SearchOrder) {
    const std::string good = "[kestrun]\nlogger.dir = /from/";
    struct Case {
        const char* name;
        const char* envFile;      // content of <dir>/env/kestrun.cfg, or null
        const char* baseFile;     // content of <dir>/base/conf/kestrun.cfg, or null
        const char* defaultFile;  // content of <dir>/default/kestrun.cfg, or null
        bool envSet;
        const char* expectedFile;  // relative to the temp dir, or null
        const char* expectedDir;   // the logger.dir read afterwards
        bool reportsFailure;       // a line naming a failure on standard error
    };
    // A missing file passes silently to the next candidate. A malformed one (an unclosed section
    // or a duplicate key) is reported and then passed over. With no file anywhere, loading still
    // succeeds with the default logger.dir but reports the failure.
    const Case cases[] = {
        {"env first", "[kestrun]\nlogger.dir = env", "[kestrun]\nlogger.dir = base",
         "[kestrun]\nlogger.dir = default", true, "env/kestrun.cfg", "env", false},
        {"base when env unset", "[kestrun]\nlogger.dir = env", "[kestrun]\nlogger.dir = base",
         nullptr, false, "base/conf/kestrun.cfg", "base", false},
        {"base when env file missing", nullptr, "[kestrun]\nlogger.dir = base", nullptr, true,
         "base/conf/kestrun.cfg", "base", false},
        {"malformed env file falls through", "[kestrun\nlogger.dir = env",
         "[kestrun]\nlogger.dir = base", nullptr, true, "base/conf/kestrun.cfg", "base", true},
        {"duplicate key is malformed", "[kestrun]\na = 1\na = 2", "[kestrun]\nlogger.dir = base",
         nullptr, true, "base/conf/kestrun.cfg", "base", true},
        {"default last", nullptr, nullptr, "[kestrun]\nlogger.dir = default", true,
         "default/kestrun.cfg", "default", false},
        {"nothing anywhere", nullptr, nullptr, nullptr, true, nullptr, "/tmp/kestrun-log", true},
    };
    for (const auto& c : cases) {
        OptionsDir root;
        if (c.envFile) root.file("env/kestrun.cfg", c.envFile);
        if (c.baseFile) root.file("base/conf/kestrun.cfg", c.baseFile);
        if (c.defaultFile) root.file("default/kestrun.cfg", c.defaultFile);
        // The temporary string lives until set returns, and setenv copies it.
        env.set("Q9SDK_CONF_DIR", c.envSet ? (root.path + "/env").c_str() : nullptr);
        CommonUtil::setBasePath((root.path + "/base").c_str());
        std::string defaultDir = root.path + "/default";
        auto options = makeOptions();
        options->setDefaultConfDir(defaultDir.c_str());

        testing::internal::CaptureStderr();
        // loadConfig through the options returns true even when no file was found.
        EXPECT_TRUE(options->loadConfig()) << c.name;
        std::string err = testing::internal::GetCapturedStderr();

        if (c.expectedFile) {
            ASSERT_TRUE(options->getEffectiveConfFile()) << c.name;
            EXPECT_EQ(*options->getEffectiveConfFile(), root.path + "/" + c.expectedFile) << c.name;
        } else {
            EXPECT_FALSE(options->getEffectiveConfFile()) << c.name;
        }
        EXPECT_EQ(*options->logDir, c.expectedDir) << c.name;
        // Any reported failure contains "Failed to".
        EXPECT_EQ(err.find("Failed to") != std::string::npos, c.reportsFailure)
            << c.name << ": " << err;
    }
}

TEST_F(OptionsTest, MissingEverywhereNamesAllCandidates) {
    env.set("Q9SDK_CONF_DIR", nullptr);
    std::string defaultDir = dir.path + "/none";
    auto options = makeOptions();
    options->setDefaultConfDir(defaultDir.c_str());
    // The base directory was set by the fixture; unset it is not possible, so use the text.
    testing::internal::CaptureStderr();
    // The impl's own loadConfig returns false when nothing is found. Its message names all three
    // candidates, with "<null>" for the unset variable.
    EXPECT_FALSE(options->impl->loadConfig());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to load configure file <null> or from base " + dir.path +
                       "/nobase/conf/kestrun.cfg or default conf " + defaultDir + "/kestrun.cfg"),
              std::string::npos)
        << err;

    // The client library's program stays silent.
    auto halvex = makeOptions(HALVEX_PROG);
    halvex->setDefaultConfDir(defaultDir.c_str());
    testing::internal::CaptureStderr();
    // A program given HALVEX_PROG gets the same false result without the message.
    EXPECT_FALSE(halvex->impl->loadConfig());
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Failed to load configure file"),
              std::string::npos);
}

TEST_F(OptionsTest, DirectoryNamedLikeTheFileIsSkippedSilently) {
    // A directory at the file's path counts as absent and produces no output at all.
    bfs::create_directories(dir.path + "/env/kestrun.cfg");
    dir.file("default/kestrun.cfg", "[kestrun]\nlogger.dir = default");
    env.set("Q9SDK_CONF_DIR", (dir.path + "/env").c_str());
    std::string defaultDir = dir.path + "/default";
    auto options = makeOptions();
    options->setDefaultConfDir(defaultDir.c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(options->loadConfig());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(*options->logDir, "default");
}

TEST_F(OptionsTest, UnreadableCandidateIsReportedAndSkipped) {
    // A name too long for the file system makes the file test itself fail.
    env.set("Q9SDK_CONF_DIR", ("/tmp/" + std::string(300, 'x')).c_str());
    dir.file("default/kestrun.cfg", "[kestrun]\nlogger.dir = default");
    std::string defaultDir = dir.path + "/default";
    auto options = makeOptions();
    options->setDefaultConfDir(defaultDir.c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(options->loadConfig());
    std::string err = testing::internal::GetCapturedStderr();
    // A failing file test is reported with its error text, and the search still reaches the
    // default file.
    EXPECT_NE(err.find("Failed to find config due to: "), std::string::npos) << err;
    EXPECT_EQ(*options->logDir, "default");
}

// Loads `content` as the only configuration file.
std::shared_ptr<KestrunOptions> loaded(OptionsDir& dir, EnvGuard& env, const std::string& content) {
    // The variable's directory is searched first, so this file is the one loaded.
    dir.file("conf/kestrun.cfg", content);
    env.set("Q9SDK_CONF_DIR", (dir.path + "/conf").c_str());
    auto options = makeOptions();
    EXPECT_TRUE(options->loadConfig());
    return options;
}

TEST_F(OptionsTest, OverridesAndNumberCasts) {
    auto options = loaded(dir, env,
                          "[kestrun]\n"
                          "num.value = 3\n"
                          "blank.num = \n"
                          "hex.num = 0x10\n"
                          "suffix.num = 3abc\n"
                          "big.num = 99999999999\n"
                          "spaced.num =  7 \n"
                          "float.num = 2.5\n"
                          "inf.num = -Infinity\n");
    // Section names end with "/", so a full key reads "kestrun/num.value".
    auto section = S("kestrun/");
    struct IntCase {
        const char* key;
        const char* envValue;  // NUM_VALUE-style override of this key, or null
        int expected;
        bool reported;
    };
    // An override must be a whole decimal within int range, with an optional sign. A leading
    // space, an empty value or 2147483648 (one past the int maximum) falls back with a report;
    // -2147483648 is accepted. A file value with surrounding spaces is accepted, and a blank file
    // value falls back silently.
    const IntCase ints[] = {
        {"num.value", nullptr, 3, false},
        {"num.value", "5", 5, false},
        {"num.value", "+5", 5, false},
        {"num.value", "abc", -1, true},
        {"num.value", " 3", -1, true},
        {"num.value", "", -1, true},
        {"num.value", "-2147483648", std::numeric_limits<int>::min(), false},
        {"num.value", "2147483648", -1, true},
        {"spaced.num", nullptr, 7, false},
        // Malformed numbers in the file fall back to the default with a report.
        {"blank.num", nullptr, -1, false},
        {"hex.num", nullptr, -1, true},
        {"suffix.num", nullptr, -1, true},
        {"big.num", nullptr, -1, true},
        {"float.num", nullptr, -1, true},
        {"absent.num", nullptr, -1, false},
    };
    for (const auto& c : ints) {
        // The variable is the key upper-cased with dots and dashes turned into underscores:
        // "num.value" becomes "NUM_VALUE".
        std::string var = KestrunOptionsImpl::overrideVariableName(c.key);
        env.set(var, c.envValue);
        testing::internal::CaptureStderr();
        int value = options->getConfValue(section, c.key, -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(value, c.expected) << c.key << " env=" << (c.envValue ? c.envValue : "-");
        EXPECT_EQ(
            err.find("Failed to get config kestrun/" + std::string(c.key)) != std::string::npos,
            c.reported)
            << c.key << ": " << err;
        // Unset after each case, so one override cannot reach the next case.
        env.set(var, nullptr);
    }
    // An override of an unconvertible value reports the cast's own text.
    env.set("NUM_VALUE", "abc");
    testing::internal::CaptureStderr();
    options->getConfValue(section, "num.value", 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Failed to get config kestrun/num.value, due to: bad lexical cast: source type "
                  "value could not be interpreted as target"),
              std::string::npos);
    env.set("NUM_VALUE", nullptr);

    // The default's type picks the conversion: with a long default, 99999999999 is accepted.
    EXPECT_EQ(options->getConfValue(section, "big.num", 1L), 99999999999L);
    EXPECT_DOUBLE_EQ(options->getConfValue(section, "float.num", 1.0), 2.5);
    // The file's "-Infinity" falls back to the default, while the same text from the variable
    // converts.
    EXPECT_DOUBLE_EQ(options->getConfValue(section, "inf.num", 1.0), 1.0);
    env.set("INF_NUM", "-Infinity");
    EXPECT_EQ(options->getConfValue(section, "inf.num", 1.0),
              -std::numeric_limits<double>::infinity());
    env.set("INF_NUM", "nan");
    // A "nan" override yields NaN rather than the default.
    EXPECT_TRUE(std::isnan(options->getConfValue(section, "inf.num", 1.0)));
    env.set("INF_NUM", nullptr);
}

TEST_F(OptionsTest, StringLookups) {
    // A key before any section is read too, and a mixed-case key is kept as written.
    auto options = loaded(dir, env,
                          "orphan = before\n"
                          "[kestrun]\n"
                          "Logger.Dir = /upper\n"
                          "key.one = file\n"
                          "empty.key =\n"
                          "[kestrun-client]\n"
                          "key.one = client\n");
    auto general = S("kestrun/");
    EXPECT_EQ(*options->getConfValue(general, "key.one"), "file");
    EXPECT_EQ(*options->getConfValue(HALVEX_SECTION, "key.one"), "client");
    // An empty string value is returned as it is, while the int lookup of the same key uses its
    // default, 4.
    EXPECT_EQ(*options->getConfValue(general, "empty.key", "dflt"), "");
    EXPECT_EQ(*options->getConfValue(general, "missing", "dflt"), "dflt");
    // A null section always gives the default.
    EXPECT_EQ(*options->getConfValue(nullptr, "key.one", "dflt"), "dflt");
    EXPECT_EQ(options->getConfValue(general, "empty.key", 4), 4);
    // Names are matched exactly.
    EXPECT_EQ(*options->getGeneralConfValue("logger.dir", "dflt"), "dflt");

    testing::internal::CaptureStderr();
    // Without a default, a missing key gives null and a report naming the node.
    EXPECT_FALSE(options->getConfValue(general, "missing"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Failed to get config kestrun/missing, due to: No such node (kestrun/missing)"),
              std::string::npos);

    // One variable overrides the key in every section, even when empty.
    env.set("KEY_ONE", "over");
    EXPECT_EQ(*options->getConfValue(general, "key.one"), "over");
    EXPECT_EQ(*options->getConfValue(HALVEX_SECTION, "key.one"), "over");
    env.set("KEY_ONE", "");
    // An empty override still wins over the file and over the default.
    EXPECT_EQ(*options->getConfValue(general, "key.one", "dflt"), "");
    env.set("LOGGER_DIR", "/env-dir");
    EXPECT_EQ(*options->getGeneralConfValue("logger.dir"), "/env-dir");
    EXPECT_EQ(KestrunOptionsImpl::overrideVariableName("tmpfile.cleaner.min-hours"),
              "TMPFILE_CLEANER_MIN_HOURS");
}

TEST_F(OptionsTest, FlagRules) {
    struct Case {
        const char* key;
        const char* value;
        bool KestrunOptions::*field;
        bool expected;
    };
    // Of the values tried, only "FALSE" turns logger.sync off. metrics.enable is on only for "1",
    // "True" and "TRUE". Under the key "logger.cleanner.enable", "on" enables the cleaner, while
    // "logger.cleaner.enable" needs "1". application.report.on accepts "yes".
    const Case cases[] = {
        {"logger.sync", "FALSE", &KestrunOptions::logSync, false},
        {"logger.sync", "0", &KestrunOptions::logSync, true},
        {"logger.sync", "no", &KestrunOptions::logSync, true},
        {"logger.sync", "", &KestrunOptions::logSync, true},
        {"metrics.enable", "yes", &KestrunOptions::metricsEnabled, false},
        {"metrics.enable", "tRUE", &KestrunOptions::metricsEnabled, false},
        {"metrics.enable", "1", &KestrunOptions::metricsEnabled, true},
        {"metrics.enable", "True", &KestrunOptions::metricsEnabled, true},
        {"metrics.enable", "TRUE", &KestrunOptions::metricsEnabled, true},
        {"logger.cleanner.enable", "on", &KestrunOptions::logCleanerEnabled, true},
        {"logger.cleaner.enable", "on", &KestrunOptions::logCleanerEnabled, false},
        {"logger.cleaner.enable", "1", &KestrunOptions::logCleanerEnabled, true},
        {"application.report.on", "yes", &KestrunOptions::applicationReportOn, true},
    };
    for (const auto& c : cases) {
        OptionsDir root;
        // A fresh directory per case, so each file holds the one key under test.
        auto options = loaded(root, env, std::string("[kestrun]\n") + c.key + " = " + c.value);
        // The member pointer selects which flag the case checks.
        EXPECT_EQ((*options).*(c.field), c.expected) << c.key << "=" << c.value;
    }
}

TEST_F(OptionsTest, DefaultsWithoutAnyFile) {
    // The variable names a missing directory and the program is HALVEX_PROG, so nothing is loaded
    // or reported. The invalid level override then falls back to 2.
    env.set("Q9SDK_CONF_DIR", (dir.path + "/none").c_str());
    std::string defaultDir = dir.path + "/none";
    auto options = makeOptions(HALVEX_PROG);
    options->setDefaultConfDir(defaultDir.c_str());
    env.set("LOGGER_LEVEL", "abc");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(options->loadConfig());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(*options->logDir, "/tmp/kestrun-log");
    EXPECT_EQ(options->logLevel, 2);
    EXPECT_EQ(options->logVerbose, 0);
    EXPECT_FALSE(options->logSync);
    EXPECT_TRUE(options->asyncLogger);
    EXPECT_TRUE(options->jniLogger);
    EXPECT_FALSE(options->stderrLogger);
    EXPECT_FALSE(options->logCleanerEnabled);
    EXPECT_TRUE(options->tmpfileCleanerEnabled);
    EXPECT_EQ(options->tmpfileCleanerMinHours, 24);
    EXPECT_TRUE(options->metricsEnabled);
    EXPECT_FALSE(options->applicationReportOn);
    EXPECT_EQ(*options->defaultCredentialProvider, "");
    // With no file loaded the dump is an empty object.
    EXPECT_EQ(*options->dumpToJsonString(), "{\n}\n");
}

TEST_F(OptionsTest, JsonDumpMasksSecrets) {
    auto options = loaded(dir, env,
                          "top = level\n"
                          "[kestrun]\n"
                          "logger.dir = /d\n"
                          "crypto.provider.kms.accessKeySecret = s3cr3t\n"
                          "[kestrun-client]\n"
                          "client.password = hunter2\n"
                          "auth.token = tok\n");
    std::string dump = *options->dumpToJsonString();
    EXPECT_NE(dump.find("\"top\": \"level\""), std::string::npos) << dump;
    // Keys outside any section appear in the dump, and "/" is written escaped as "\/".
    EXPECT_NE(dump.find("\"logger.dir\": \"\\/d\""), std::string::npos) << dump;
    // The quote after "tok" makes the check hit the value, not the key "auth.token"; the key names
    // themselves stay.
    for (const char* secret : {"s3cr3t", "hunter2", "tok\""}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in " << dump;
    }
    EXPECT_NE(dump.find("client.password"), std::string::npos);
    // The getter still sees the real value.
    EXPECT_EQ(*options->getKmsAccessKeySecret(), "s3cr3t");
}

TEST(ArgumentsTest, KeepsNonEmptyArgumentsAndDumpsThem) {
    // Empty and null entries are dropped, so four inputs leave two arguments.
    const char* args[] = {"a", "", nullptr, "b"};
    auto arguments = std::make_shared<KestrunArguments>(4, args, nullptr);
    ASSERT_EQ(arguments->argv->size(), 2u);
    EXPECT_STREQ(arguments->arg(0), "a");
    EXPECT_STREQ(arguments->arg(1), "b");
    // Indexes outside the kept arguments throw on both sides.
    EXPECT_THROW(arguments->arg(2), std::out_of_range);
    EXPECT_THROW(arguments->arg(-1), std::out_of_range);

    KestrunOptions options(S("prog"), arguments, "kestrun.cfg", "Q9SDK_CONF_DIR");
    EXPECT_EQ(options.toString(),
              "{\n    \"argc\": \"2\",\n    \"argv\": \"a b \",\n    \"program\": \"prog\"\n}\n");

    // A null program dumps as "", and with no arguments the action is help.
    KestrunOptions none(nullptr, std::make_shared<KestrunArguments>(0, nullptr, nullptr),
                        "kestrun.cfg", "Q9SDK_CONF_DIR");
    EXPECT_EQ(none.toString(),
              "{\n    \"argc\": \"0\",\n    \"argv\": \"\",\n    \"program\": \"\"\n}\n");
    EXPECT_EQ(none.action, KestrunOptions::kActionHelp);
    // A negative count keeps no arguments.
    EXPECT_TRUE(KestrunArguments(-3, args).argv->empty());
}

TEST(ArgumentsTest, DumpMasksSecretArguments) {
    // The value of a secret option and the credentials inside a URL must not appear in the dump,
    // while an ordinary argument stays.
    const char* args[] = {"--secret_key=abc123", "qor://AK:SK@bucket/p", "plain"};
    KestrunOptions options(S("prog"), std::make_shared<KestrunArguments>(3, args), "kestrun.cfg",
                           "Q9SDK_CONF_DIR");
    std::string text = options.toString();
    EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
    EXPECT_EQ(text.find("SK"), std::string::npos) << text;
    EXPECT_NE(text.find("plain"), std::string::npos) << text;
}

}  // namespace
