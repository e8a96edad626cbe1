// Java home discovery on fake homes and the real JDK, descriptors built from type names, the
// text conversion, and the owner of a new machine (creation failures and destruction run in
// child processes: one machine per process).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/tests/child_process.h"
#include "common/tests/temp_dir.h"
#include "java/include/java_string.h"
#include "java/include/jni/java_util.h"
#include "java/include/jni/jni_state.h"
#include "java/include/jni/jvm_owner.h"

using kestrun::testing::runInChild;

namespace {

// Creates the parent directories from everything before the last '/', then a one-byte file. Files
// made this way only need to exist.
void touch(const std::string& path) {
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    std::ofstream(path) << "x";
}

// touch makes the directories. The second stream truncates the file and writes the real text.
void writeFile(const std::string& path, const std::string& text) {
    touch(path);
    std::ofstream(path) << text;
}

// Writes the entries in order as "name=path;", using "<unnamed>" for a null name, so a whole list
// can be checked with one string comparison.
std::string names(const HomeData& d) {
    std::string out;
    for (const auto& e : d.entries) {
        out += (e.name ? *e.name : "<unnamed>") + "=" + e.libraryPath + ";";
    }
    return out;
}

}  // namespace

// Each test gets a new temporary directory, and home() is a jdk folder inside it.
class JavaHomeTest : public ::testing::Test {
  protected:
    kestrun::testing::TempDir tmp;
    std::string home() { return tmp.str() + "/jdk"; }
};

TEST_F(JavaHomeTest, ConfiguredMachinesNeedTheirLibraries) {
    // The expected result keeps only server and client. The comment line and the malformed line
    // add nothing, and "missing" is dropped because it has no library. client is listed even
    // though it is marked IGNORE, and its library is found under jre/lib/amd64/client.
    writeFile(home() + "/lib/jvm.cfg",
              "# comment line\n-server KNOWN\n-client IGNORE\n  -- - \n-missing KNOWN\n");
    touch(home() + "/lib/server/libjvm.so");
    touch(home() + "/jre/lib/amd64/client/libjvm.so");
    HomeDataPtr data = JavaUtil::build(home().c_str());
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->configPath);
    EXPECT_EQ(*data->configPath, home() + "/lib/jvm.cfg");
    EXPECT_EQ(names(*data), "server=" + home() + "/lib/server/libjvm.so;client=" + home() +
                                "/jre/lib/amd64/client/libjvm.so;");
}

// The config's only machine has no library, so the result is zero entries even though
// lib/libjvm.so exists.
TEST_F(JavaHomeTest, ConfigWithoutLibrariesDoesNotFallBackToProbing) {
    writeFile(home() + "/lib/jvm.cfg", "-server KNOWN\n");
    touch(home() + "/lib/libjvm.so");
    HomeDataPtr data = JavaUtil::build(home().c_str());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->entryCount(), 0);
}

// Without jvm.cfg, probing keeps a single library with no name. lib/amd64 is expected even though
// lib/libjvm.so also exists.
TEST_F(JavaHomeTest, ProbingTakesTheFirstLibraryInTableOrder) {
    touch(home() + "/lib/libjvm.so");
    touch(home() + "/lib/amd64/libjvm.so");
    HomeDataPtr data = JavaUtil::build(home().c_str());
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->configPath);
    EXPECT_EQ(names(*data), "<unnamed>=" + home() + "/lib/amd64/libjvm.so;");
}

// 300 configured machines, each with a library, give exactly kMaxJvmEntries entries rather than a
// failure.
TEST_F(JavaHomeTest, MoreThanTheTableHoldsIsLeftOut) {
    std::string cfg;
    for (int i = 0; i < 300; ++i) {
        cfg += "-vm" + std::to_string(i) + " KNOWN\n";
        touch(home() + "/lib/vm" + std::to_string(i) + "/libjvm.so");
    }
    writeFile(home() + "/lib/jvm.cfg", cfg);
    HomeDataPtr data = JavaUtil::build(home().c_str());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->entryCount(), JavaUtil::kMaxJvmEntries);
}

TEST_F(JavaHomeTest, FindPrefersTheGivenPathAndFallsBackToTheEnvironment) {
    touch(home() + "/lib/libjvm.so");
    std::string file = tmp.str() + "/plain";
    touch(file);
    // setenv changes the whole process's environment, so this runs in a child. Exit codes 1 to 3
    // show which check failed.
    auto result = runInChild([&] {
        setenv("JAVA_HOME", home().c_str(), 1);
        // A given path that is not a directory ends the search.
        if (JavaUtil::find(file.c_str())) {
            // _exit ends the child at once without running exit handlers.
            _exit(1);
        }
        // Both "" and "/" count as no path given and fall back to JAVA_HOME.
        for (const char* unset : {"", "/"}) {
            HomeDataPtr d = JavaUtil::find(unset);
            if (!d || d->homePath != home()) {
                _exit(2);
            }
        }
        HomeDataPtr d = JavaUtil::find(nullptr);
        if (!d || d->homePath != home()) {
            _exit(3);
        }
    });
    EXPECT_TRUE(result.exitedWith(0)) << result.output;
}

TEST(JavaHomeRealTest, InstalledJdkHasTheServerMachine) {
    // KESTRUN_JAVA_HOME is a JDK path supplied to the build. Its first entry must be the server
    // machine under lib/server.
    HomeDataPtr data = JavaUtil::home(KESTRUN_JAVA_HOME);
    ASSERT_TRUE(data);
    ASSERT_GE(data->entryCount(), 1);
    EXPECT_EQ(*data->entries[0].name, "server");
    EXPECT_EQ(data->entries[0].libraryPath,
              std::string(KESTRUN_JAVA_HOME) + "/lib/server/libjvm.so");
}

TEST(JavaSignatureTest, DescriptorsFromTypeNames) {
    struct Case {
        const char* name;
        const char* descriptor;
    };
    // A bare internal name gains "L...;", while a descriptor or primitive letter is kept. After a
    // leading '[' a bare name is wrapped too, so "[java/lang/String" gives "[Ljava/lang/String;".
    const Case cases[] = {
        {"I", "I"},
        {"[B", "[B"},
        {"Ljava/lang/String;", "Ljava/lang/String;"},
        {"java/lang/String", "Ljava/lang/String;"},
        {"[Ljava/lang/reflect/Field;", "[Ljava/lang/reflect/Field;"},
        {"[[I", "[[I"},
        {"[java/lang/String", "[Ljava/lang/String;"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*JavaUtil::makeNameForSignature(c.name), c.descriptor) << c.name;
    }
    EXPECT_EQ(*JavaUtil::makeNameForSignature(nullptr), "");
    // The return type comes first, then the parameter types, ended by nullptr. A null return type
    // becomes V, as in "(I)V".
    EXPECT_EQ(*JavaUtil::makeSignature("V", "java/lang/String", "java/lang/String", nullptr),
              "(Ljava/lang/String;Ljava/lang/String;)V");
    EXPECT_EQ(*JavaUtil::makeSignature("java/lang/String", nullptr), "()Ljava/lang/String;");
    EXPECT_EQ(*JavaUtil::makeSignature(nullptr, "I", nullptr), "(I)V");
    auto args = std::make_shared<StringPtrList>(StringPtrList{
        std::make_shared<std::string>("I"), nullptr, std::make_shared<std::string>("J")});
    // The list stops at its first null entry, so "J" after the null is dropped and the result is
    // "(I)Z".
    EXPECT_EQ(*JavaUtil::makeSignatureWithArgTypes("Z", args), "(I)Z");
}

TEST(JavaTextTest, Utf16ConversionTable) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // The embedded zero case shows that the length comes from the string, not from a terminator.
    const Case cases[] = {
        {"\xC3\xA9", u"\u00e9"},
        {"\xEF\xBF\xBF", u"\uffff"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
        {"\xE2\x82", u"\ufffd\ufffd"},                      // cut short
        {"\xE0\x80\x80", u"\ufffd\ufffd\ufffd"},            // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrun::jni::utf8ToUtf16(c.utf8), c.utf16);
    }
    // A low surrogate with no high one before it, and a high surrogate at the end, each become the
    // same three-byte sequence.
    const char16_t lone[] = {u'a', 0xDC00, 0xD800};
    EXPECT_EQ(kestrun::jni::utf16ToUtf8(lone, 3), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JvmOptionsTest, AbsentOptionsAreLeftOut) {
    JvmOptions options;
    JavaVMInitArgs args{};
    // Empty options give zero options, JNI 1.8 and ignoreUnrecognized false, so the machine
    // rejects any option it does not know.
    options.initJavaVmArgs(args);
    EXPECT_EQ(args.nOptions, 0);
    EXPECT_EQ(args.version, JNI_VERSION_1_8);
    EXPECT_FALSE(args.ignoreUnrecognized);
    options.options->push_back(std::make_shared<std::string>("-Xmx64m"));
    // The null entry is skipped, and the second call recounts nOptions rather than adding to it.
    options.options->push_back(nullptr);
    options.initJavaVmArgs(args);
    ASSERT_EQ(args.nOptions, 1);
    EXPECT_STREQ(args.options[0].optionString, "-Xmx64m");
}

// Each case runs in its own child: a process can create one machine only.
TEST(JvmOwnerTest, CreationFailuresAreReportedAndNothingIsCreated) {
    struct Case {
        const char* jvmName;
        const char* option;
        const char* expectedLog;
    };
    // The two cases fail at different points, as their different log lines show. The name is
    // rejected outright. The option is refused by the machine itself, since ignoreUnrecognized is
    // false.
    const Case cases[] = {
        {"nosuchvm", nullptr, "Invalid JVM name specified nosuchvm"},
        {nullptr, "-XX:+NoSuchOptionAtAll", "Failed to create Java VM"},
    };
    for (const auto& c : cases) {
        auto result = runInChild([&] {
            auto options = std::make_shared<JavaOptions>();
            options->javaHome = std::make_shared<std::string>(KESTRUN_JAVA_HOME);
            if (c.jvmName != nullptr) {
                options->jvmName = std::make_shared<std::string>(c.jvmName);
            }
            if (c.option != nullptr) {
                options->jvmOptions->options->push_back(std::make_shared<std::string>(c.option));
            }
            // Exit code 0 means creation returned null, as required. The child's output holds its
            // log lines.
            _exit(JniStateOwner::createWithNewJvm(options) ? 1 : 0);
        });
        EXPECT_TRUE(result.exitedWith(0)) << result.output;
        EXPECT_NE(result.output.find(c.expectedLog), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Initializing jvm owner failed"), std::string::npos);
    }
}

// The steps run in order: create, install globally, prepare, then destroy. After destroy, both the
// environment look-up and the type registry must be gone.
TEST(JvmOwnerTest, NewMachineIsDestroyedAndTheStateForgetsIt) {
    auto result = runInChild([] {
        auto options = std::make_shared<JavaOptions>();
        options->javaHome = std::make_shared<std::string>(KESTRUN_JAVA_HOME);
        options->jvmName = std::make_shared<std::string>("server");
        options->jvmOptions->options->push_back(std::make_shared<std::string>("-Xcheck:jni"));
        auto owner = JniStateOwner::createWithNewJvm(options);
        if (!owner) {
            _exit(1);
        }
        setGlobalJniState(owner->getJniState());
        if (!owner->getJniState()->prepareAfterInited(nullptr) ||
            checkAndGetJniEnv(nullptr) == nullptr) {
            _exit(2);
        }
        owner->destroy();
        if (checkAndGetJniEnv(nullptr) != nullptr || getTypeRegistry() != nullptr) {
            _exit(3);
        }
        _exit(0);
    });
    EXPECT_TRUE(result.exitedWith(0)) << result.output;
    EXPECT_NE(result.output.find("Destroyed Java VM"), std::string::npos);
}

// The test expects creation to succeed. destroy must leave the owner's vm field as it was and
// clear the state's VM.
TEST(JvmOwnerTest, ExistingMachineOwnerAlwaysSucceedsAndLeavesTheMachine) {
    auto fake = reinterpret_cast<JavaVM*>(0x10);
    auto owner = JniStateOwner::createWithExistingJvm(fake);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->getJvmOwner()->vm, fake);
    owner->destroy();
    EXPECT_EQ(owner->getJvmOwner()->vm, fake);
    EXPECT_EQ(owner->getJniState()->impl->javaVm(), nullptr);
}
