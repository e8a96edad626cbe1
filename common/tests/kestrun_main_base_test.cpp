/*
 * Drives KestrunMainBase's run and stop skeleton through test doubles. TestOptions stands in for
 * argument and configuration handling, RecordingLogging for the logging back end, and TestImpl for
 * the init, run and stop bodies. Knobs choose which step fails, and Trace counts what the skeleton
 * called. Each scenario then checks the exit code, whether that code was logged, what escaped
 * run(), and the calls made. The fixture requires that KestrunLogging::_instance is null after
 * every test.
 */
#include "common/kestrun_main_base.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_arguments.h"
#include "common/kestrun_logging.h"
#include "common/kestrun_options.h"
#include "common/tests/capture_sink.h"
#include "rpc/log.h"

namespace {

// What a scenario makes the program do.
struct Knobs {
    // The action of a normal run in these scenarios; the help and version scenarios set 1 and 2.
    int action = 4;
    bool parseThrows = false;
    bool parseConfigsThrows = false;
    bool setDefaultThrows = false;
    bool initRefuses = false;
    bool logInitFails = false;
    bool runReturnsFalse = false;
    bool runThrowsStd = false;
    bool runThrowsOther = false;
    bool stopThrows = false;
};

// What the program saw happen.
struct Trace {
    int helpPrinted = 0;
    int runCalls = 0;
    int stopCalls = 0;
    int backendsMade = 0;
    int backendsShutDown = 0;
};

class TestOptions : public KestrunOptions {
  public:
    // No arguments, configuration file "none.cfg" and a variable naming its directory; the default
    // directory does not exist, so no file is found there.
    explicit TestOptions(const Knobs& knobs, Trace& trace)
        : KestrunOptions(std::make_shared<std::string>("main-base-test"),
                         std::make_shared<KestrunArguments>(0, nullptr, nullptr), "none.cfg",
                         "MAIN_BASE_TEST_CONF_DIR"),
          knobs(knobs),
          trace(trace) {
        setDefaultConfDir("/nonexistent-main-base-test");
    }
    void printHelp() override { ++trace.helpPrinted; }

  protected:
    void parseArguments() override {
        if (knobs.parseThrows) throw std::invalid_argument("bad argument -x");
        // The action is set only when parsing does not throw.
        action = knobs.action;
    }
    void parseConfigs() override {
        // The base loading runs first, so the injected failure comes after a real configuration
        // pass.
        KestrunOptions::parseConfigs();
        if (knobs.parseConfigsThrows) throw std::runtime_error("config broken");
    }
    void setDefault() override {
        if (knobs.setDefaultThrows) throw std::runtime_error("invalid setting");
    }

  private:
    Knobs knobs;
    // Held by reference, so the Trace must outlive the options and the impl.
    Trace& trace;
};

// A logging back end that only records what the skeleton asks of it.
class RecordingLogging : public KestrunLogging {
  public:
    // Counts creations, so scenarios can tell whether the skeleton reached the logging step.
    RecordingLogging(bool fail, Trace& trace) : fail(fail), trace(trace) { ++trace.backendsMade; }
    bool logInit(const KestrunLoggingConf& conf) override {
        // Marked initialised even when it reports failure, and the configuration is kept so a test
        // can check what the skeleton filled in.
        inited = true;
        lastConf = conf;
        return !fail;
    }
    bool isLogInited() override { return inited; }
    void logShutdown() override { ++trace.backendsShutDown; }
    // Returns a reference to a member that stays empty.
    StringPtr& getCoreFileName() override { return core; }
    StringPtr getLogName() override { return nullptr; }

    bool fail;
    bool inited = false;
    Trace& trace;
    KestrunLoggingConf lastConf;
    StringPtr core;
};

class TestImpl : public KestrunMainBaseImpl {
  public:
    TestImpl(std::shared_ptr<KestrunOptions> options, const Knobs& knobs, Trace& trace)
        : KestrunMainBaseImpl(std::move(options)), knobs(knobs), trace(trace) {}

    // The factory captures the failure flag and a trace pointer, not this, so each back end it
    // makes reports into the same Trace.
    CreateLoggingFunction getCreateLoggingFunction() const override {
        bool fail = knobs.logInitFails;
        Trace* t = &trace;
        return [fail, t]() -> KestrunLogging* { return new RecordingLogging(fail, *t); };
    }

  protected:
    bool doInitImpl() override { return !knobs.initRefuses; }
    bool doRunImpl() override {
        ++trace.runCalls;
        if (knobs.runThrowsStd) throw std::runtime_error("body broke");
        // An int, not derived from std::exception, so it exercises the unknown-exception path.
        if (knobs.runThrowsOther) throw 42;
        return !knobs.runReturnsFalse;
    }
    void doStopImpl() override {
        ++trace.stopCalls;
        if (knobs.stopThrows) throw std::runtime_error("stop broke");
    }
    // The safe log stays on the standard streams, where the test reads it.
    void initSafeLog() override {}
    // Forced on, so logInit must receive failureHandlerEnabled set.
    bool failureHandlerEnabled() override { return true; }

  private:
    Knobs knobs;
    Trace& trace;
};

class TestMain : public KestrunMainBase {
  public:
    TestMain(const Knobs& knobs, Trace& trace) {
        auto options = std::make_shared<TestOptions>(knobs, trace);
        // impl is the base's member; the options object is shared with it.
        impl = std::make_shared<TestImpl>(options, knobs, trace);
    }
};

enum class Thrown { kNone, kStd, kOther };

struct Scenario {
    const char* name;
    Knobs knobs;
    int exitCode;
    bool codeLogged;
    Thrown thrown;
    int runCalls;
    int stopCalls;
    bool backendMade;
    // Null means no text is checked.
    const char* report;  // a text that must be reported, or null
};

class MainBaseTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Nothing may leave a back end behind for the next scenario.
        ASSERT_EQ(KestrunLogging::_instance, nullptr);
    }
};

// Takes a captureless lambda, which converts to the function pointer, and applies it to default
// Knobs.
Knobs with(void (*set)(Knobs&)) {
    Knobs k;
    set(k);
    return k;
}

TEST_F(MainBaseTest, ExitCodes) {
    // Each failing step has its own code: argument refusal 5, help 6, version 7, configuration 8,
    // validation 9, logging 10, unknown exception 11, init refused 12, body failure 13 and stop
    // failure 14. Help and version are not logged, and exceptions from the body or stop escape
    // run().
    const Scenario scenarios[] = {
        {"clean run", Knobs{}, 0, false, Thrown::kNone, 1, 1, true, nullptr},
        {"arguments refused", with([](Knobs& k) { k.parseThrows = true; }), 5, true, Thrown::kNone,
         0, 0, false, "bad argument -x"},
        {"help", with([](Knobs& k) { k.action = 1; }), 6, false, Thrown::kNone, 0, 0, false,
         nullptr},
        {"version", with([](Knobs& k) { k.action = 2; }), 7, false, Thrown::kNone, 0, 0, false,
         nullptr},
        {"configuration throws", with([](Knobs& k) { k.parseConfigsThrows = true; }), 8, true,
         Thrown::kNone, 0, 0, false, "Parsing configs failed, due to:config broken"},
        {"validation fails", with([](Knobs& k) { k.setDefaultThrows = true; }), 9, true,
         Thrown::kNone, 0, 0, false, "invalid setting"},
        {"logging set-up fails", with([](Knobs& k) { k.logInitFails = true; }), 10, true,
         Thrown::kNone, 0, 0, true, nullptr},
        {"body throws something else", with([](Knobs& k) { k.runThrowsOther = true; }), 11, true,
         Thrown::kOther, 1, 0, true, "runInternal() failed, got unknown exception"},
        {"initialisation refuses", with([](Knobs& k) { k.initRefuses = true; }), 12, true,
         Thrown::kNone, 0, 0, false, nullptr},
        {"body returns false", with([](Knobs& k) { k.runReturnsFalse = true; }), 13, true,
         Thrown::kNone, 1, 1, true, nullptr},
        {"body throws", with([](Knobs& k) { k.runThrowsStd = true; }), 13, true, Thrown::kStd, 1, 0,
         true, "doRun() failed, due to:body broke"},
        {"stop throws", with([](Knobs& k) { k.stopThrows = true; }), 14, true, Thrown::kStd, 1, 1,
         true, "doStop() failed, due to:stop broke"},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        Trace trace;
        auto program = std::make_shared<TestMain>(s.knobs, trace);
        // Reports and the exit-code line go to stderr; help and version output go to stdout.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        Thrown thrown = Thrown::kNone;
        // An exception escaping run() is sorted by kind, so the table can tell std exceptions from
        // others.
        try {
            program->run();
        } catch (const std::exception&) {
            thrown = Thrown::kStd;
        } catch (...) {
            thrown = Thrown::kOther;
        }
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(program->getExitCode(), s.exitCode);
        EXPECT_EQ(thrown, s.thrown);
        EXPECT_EQ(trace.runCalls, s.runCalls);
        EXPECT_EQ(trace.stopCalls, s.stopCalls);
        EXPECT_EQ(trace.backendsMade, s.backendMade ? 1 : 0);
        std::string line = "Got exit code:" + std::to_string(s.exitCode) + "\n";
        EXPECT_EQ(err.find(line) != std::string::npos, s.codeLogged) << err;
        // The code is logged once, never a second code.
        EXPECT_EQ(err.find("Got exit code:"), err.rfind("Got exit code:")) << err;
        if (s.report) {
            EXPECT_NE(err.find(s.report), std::string::npos) << err;
        }
        if (s.exitCode == 6) {
            EXPECT_EQ(trace.helpPrinted, 1);
        }
        if (s.exitCode == 7) {
            EXPECT_NE(out.find("Kestrun Version: "), std::string::npos) << out;
            EXPECT_NE(out.find("Git Revision: "), std::string::npos) << out;
        }
        if (s.thrown == Thrown::kStd && s.exitCode == 13) {
            // A std exception from the body is reported twice: once by doRun() and once by
            // runInternal().
            EXPECT_NE(err.find("runInternal() failed due to:body broke"), std::string::npos);
        }
        // A back end left by a run that threw before or during stop is cleaned up here.
        if (KestrunLogging::_instance != nullptr) {
            KestrunLogging::_instance->logShutdown();
            delete KestrunLogging::_instance;
            KestrunLogging::_instance = nullptr;
        }
    }
}

TEST_F(MainBaseTest, SecondRunAfterCleanRunDoesNothing) {
    Trace trace;
    auto program = std::make_shared<TestMain>(Knobs{}, trace);
    // After a clean run, a second run calls neither the body nor stop again.
    program->run();
    program->run();
    EXPECT_EQ(trace.runCalls, 1);
    EXPECT_EQ(trace.stopCalls, 1);
    EXPECT_EQ(program->getExitCode(), 0);
}

TEST_F(MainBaseTest, RunThatThrewStartsAgain) {
    Trace trace;
    Knobs knobs;
    knobs.runThrowsStd = true;
    auto program = std::make_shared<TestMain>(knobs, trace);
    testing::internal::CaptureStderr();
    // Each run after a throw starts the body again, and the exception escapes both times.
    EXPECT_THROW(program->run(), std::runtime_error);
    EXPECT_THROW(program->run(), std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.runCalls, 2);
    // The back end made by the first run is reused by the second.
    EXPECT_EQ(trace.backendsMade, 1);
    EXPECT_EQ(program->getExitCode(), 13);
    // stop shuts down the back end the runs shared, once.
    program->stop();
    EXPECT_EQ(trace.backendsShutDown, 1);
}

TEST_F(MainBaseTest, ReportsReachTheMainLogOnceItIsUp) {
    Trace trace;
    Knobs knobs;
    knobs.runReturnsFalse = true;
    auto program = std::make_shared<TestMain>(knobs, trace);
    // The pattern gives the level letter and the message, so lines compare as "I …" or "E …".
    kestrun::testing::ScopedCaptureLogger capture("%L %v");
    testing::internal::CaptureStderr();
    program->run();
    std::string err = testing::internal::GetCapturedStderr();
    auto lines = capture.lines();
    auto has = [&](const std::string& text) {
        for (const auto& line : lines) {
            if (line == text) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("I main doRun() return value False"));
    // The exit code goes to the main log at error level as well as to stderr.
    EXPECT_TRUE(has("E Got exit code:13")) << ::testing::PrintToString(lines);
    EXPECT_NE(err.find("Got exit code:13"), std::string::npos);

    // Before the main log is up, reports go to the safe log only.
    Trace early;
    Knobs refused;
    refused.initRefuses = true;
    // Earlier lines are cleared, so only the second program's records are examined.
    capture.sink().clear();
    testing::internal::CaptureStderr();
    // Init is refused before the main log exists, so the code reaches stderr and nothing reaches
    // the capture.
    std::make_shared<TestMain>(refused, early)->run();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Got exit code:12"), std::string::npos);
    EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
}

TEST_F(MainBaseTest, RpcAndMessageRecordsJoinTheMainLogOnceItIsUp) {
    Trace trace;
    Knobs knobs;
    auto program = std::make_shared<TestMain>(knobs, trace);
    kestrun::testing::ScopedCaptureLogger capture("%L %v");
    program->run();
    capture.sink().clear();
    // After run, both the RPC macro and a failing decode write to the main logger at warning
    // level.
    RPC_LOG(WARNING) << "from the rpc layer";
    kestrun::protocol::type::NamespaceInfoProto info;
    // "junk" is not a valid buffer, so decode returns false and logs its failure.
    EXPECT_FALSE(info.decode(std::make_shared<std::string>("junk")));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "W from the rpc layer");
    EXPECT_EQ(lines[1].rfind("W Decoding and verifying NamespaceInfo buffer failed", 0), 0u)
        << lines[1];
}

TEST_F(MainBaseTest, ExitCodeFirstWinsAndZeroIsIgnored) {
    Trace trace;
    auto program = std::make_shared<TestMain>(Knobs{}, trace);
    testing::internal::CaptureStderr();
    // Zero is ignored, the first nonzero code wins, and a later code is neither stored nor logged.
    program->setExitCode(0, true);
    EXPECT_EQ(program->getExitCode(), 0);
    program->setExitCode(9, true);
    program->setExitCode(5, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(program->getExitCode(), 9);
    EXPECT_NE(err.find("Got exit code:9\n"), std::string::npos);
    EXPECT_EQ(err.find("Got exit code:5"), std::string::npos);
    EXPECT_EQ(err.find("Got exit code:0"), std::string::npos);
}

TEST_F(MainBaseTest, BackEndIsSharedBetweenMainObjectsAndFilledFromOptions) {
    Trace trace;
    Knobs knobs;
    knobs.action = 4;
    auto first = std::make_shared<TestMain>(knobs, trace);
    ASSERT_TRUE(first->getOptions());
    EXPECT_EQ(*first->getProgram(), "main-base-test");

    // Start both without stopping: drive the start-up alone through a subclass of the impl.
    struct StartOnly : TestImpl {
        using TestImpl::TestImpl;
        void runImpl() override { doInit(); }
    };
    auto startOnly = [&](const Knobs& k) {
        auto options = std::make_shared<TestOptions>(k, trace);
        return std::make_shared<StartOnly>(options, k, trace);
    };
    auto a = startOnly(knobs);
    auto b = startOnly(knobs);
    a->run();
    KestrunLogging* backEnd = KestrunLogging::_instance;
    ASSERT_NE(backEnd, nullptr);
    auto* recording = dynamic_cast<RecordingLogging*>(backEnd);
    ASSERT_NE(recording, nullptr);
    // These values come from the options' defaults, the same ones the options tests expect when no
    // file is found.
    EXPECT_EQ(*recording->lastConf.logDir, "/tmp/kestrun-log");
    EXPECT_EQ(*recording->lastConf.programName, "main-base-test");
    EXPECT_EQ(recording->lastConf.logLevel, 2);
    EXPECT_TRUE(recording->lastConf.failureHandlerEnabled);
    EXPECT_TRUE(recording->lastConf.asyncLogger);
    // The second object's start-up reuses the instance the first made, instead of making another.
    b->run();
    EXPECT_EQ(KestrunLogging::_instance, backEnd);
    EXPECT_EQ(trace.backendsMade, 1);
    // Stopping either object shuts the shared back end and clears the instance; the other's stop
    // then shuts nothing.
    b->stop();
    EXPECT_EQ(KestrunLogging::_instance, nullptr);
    EXPECT_EQ(trace.backendsShutDown, 1);
    a->stop();
    EXPECT_EQ(trace.backendsShutDown, 1);
}

}  // namespace
