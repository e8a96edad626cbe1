/*
 * Checks the file back end, the stderr back end, the crash handler and the rotating sink. Each
 * scenario runs inside runInChild, so the process-wide state starts fresh in every child: the
 * back-end instance, signal handlers and spdlog workers. A crash or _exit there only ends the
 * child. The parent then reads the child's combined output and exit status, and inspects the files
 * left in a TempDir. Logging is set up through confFor and logInit, and log files are found by the
 * name pattern in logFiles.
 */
#include "common/kestrun_logging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/log_file_sink.h"
#include "common/tests/child_process.h"
#include "common/tests/temp_dir.h"

using kestrun::testing::runInChild;
using kestrun::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Builds a configuration for program "prog" writing to dir; logLevel, logVerbose and
// failureHandlerEnabled keep their defaults unless a test sets them.
KestrunLoggingConf confFor(const std::string& dir, bool sync) {
    KestrunLoggingConf conf;
    conf.logDir = std::make_shared<std::string>(dir);
    conf.programName = std::make_shared<std::string>("prog");
    conf.logSync = sync;
    return conf;
}

// The log files (not links) of prog in dir.
std::vector<fs::path> logFiles(const std::string& dir) {
    std::vector<fs::path> out;
    // The listing is not recursive. The pattern requires a purely numeric last part before ".LOG",
    // so the prog.LOG link and rotated copies such as "prog-…-123.1.LOG" are left out.
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file() && !e.is_symlink() &&
            std::regex_match(e.path().filename().string(),
                             std::regex("prog-[0-9]{8}-[0-9]{6}-[0-9]+\\.LOG"))) {
            out.push_back(e.path());
        }
    }
    return out;
}

void expectContains(const std::string& text, const std::string& part) {
    // On failure the whole text is printed, so a missing line can be seen in context.
    EXPECT_NE(text.find(part), std::string::npos) << "missing '" << part << "' in:\n" << text;
}

}  // namespace

TEST(KestrunFileLogging, SynchronousFileLayoutAndLink) {
    TempDir tmp;
    // Neither level of this path exists yet, so logInit must create both; only the leaf's mode is
    // checked below.
    std::string dir = tmp / "logs/nested";
    auto r = runInChild([&dir] {
        auto* logging = new KestrunFileLogging();
        KestrunLogging::_instance = logging;
        if (!logging->logInit(confFor(dir, true))) {
            // _exit skips destructors and exit handlers, so each failed step gives the parent a
            // distinct code other than 0.
            _exit(2);
        }
        KLOG(INFO) << "x";
        // A FATAL record is written with the letter C and does not end the process; the child must
        // still reach exit 0.
        KLOG(FATAL) << "still running";
        // A second logInit returns true, but it neither switches directories nor creates the new
        // one.
        if (!logging->logInit(confFor(dir + "/other", false)) || fs::exists(dir + "/other")) {
            _exit(3);  // a second logInit does nothing
        }
        // Printed so the parent can compare these names with the file it finds on disk.
        std::cout << "LOGNAME=" << *logging->getLogName() << "\n";
        std::cout << "CORE=" << *logging->getCoreFileName() << "\n";
        logging->logShutdown();
        KLOG(INFO) << "back on the console";
    });
    ASSERT_TRUE(r.exitedWith(0)) << r.output;
    auto files = logFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    expectContains(r.output, "LOGNAME=" + files[0].string());
    // Drops ".LOG" (4 characters); the core file is then expected at dir + "/core-" + stem +
    // ".core".
    std::string stem = name.substr(0, name.size() - 4);
    expectContains(r.output, "CORE=" + dir + "/core-" + stem + ".core");
    expectContains(r.output, "back on the console");

    EXPECT_TRUE(fs::is_symlink(dir + "/prog.LOG"));
    // The link holds the bare file name, so it resolves inside dir wherever dir is moved.
    EXPECT_EQ(fs::read_symlink(dir + "/prog.LOG").string(), name);  // relative target
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Only the permission bits are compared, so file-type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::string text = kestrun::testing::readFile(files[0]);
    expectContains(text, "] Kestrun Version ");
    EXPECT_TRUE(std::regex_search(text, std::regex("\\] Git Revision [0-9a-f]{40}\n")));
    // The pid sits between the last '-' and ".LOG": for a name ending "-4242.LOG", substr(rfind +
    // 1, size - 4 - rfind - 1) yields "4242".
    expectContains(text, "] The pid=" + name.substr(name.rfind('-') + 1,
                                                    name.size() - 4 - name.rfind('-') - 1));
    expectContains(text, "] Sync flush log is ON\n");
    // A record starts with the level letter, then four digits, a time with microseconds, a number,
    // and the source file and line before "] ".
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\nI[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ "
                         "kestrun_logging_test\\.cpp:[0-9]+\\] x\n")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nC[0-9]{4} .*\\] still running\n")));
    // After logShutdown, records go to the console only, never into the old file.
    EXPECT_EQ(text.find("back on the console"), std::string::npos);
}

TEST(KestrunFileLogging, SecondStartMovesTheLink) {
    TempDir tmp;
    std::string dir = tmp.str();
    for (int i = 0; i < 2; ++i) {
        auto r = runInChild([&dir, i] {
            // A stack object this time: the back end stays up until the lambda returns.
            KestrunFileLogging logging;
            logging.logInit(confFor(dir, true));
            KLOG(INFO) << "run " << i;
        });
        ASSERT_TRUE(r.exitedWith(0)) << r.output;
    }
    auto files = logFiles(dir);
    ASSERT_EQ(files.size(), 2u);
    // The link target is relative, so it is joined with dir before reading; the later run's file
    // must be the target.
    std::string target = (fs::path(dir) / fs::read_symlink(dir + "/prog.LOG")).string();
    expectContains(kestrun::testing::readFile(target), "run 1");
}

TEST(KestrunFileLogging, LevelsAndVerbosity) {
    // level is the minimum severity and verbose the KVLOG threshold; the three flags say which
    // records must appear.
    struct Case {
        int level;
        int verbose;
        bool info;
        bool v3;
        bool v4;
    };
    // Level 1 drops INFO records, including the version banner. Level 2 keeps them. At level 1,
    // verbose 3 still lets INFO through and enables KVLOG(3) but not KVLOG(4). WARNING passes in
    // every case.
    for (const Case& c : {Case{1, 0, false, false, false}, Case{2, 0, true, false, false},
                          Case{1, 3, true, true, false}}) {
        TempDir tmp;
        std::string dir = tmp.str();
        auto r = runInChild([&dir, &c] {
            KestrunFileLogging logging;
            auto conf = confFor(dir, true);
            conf.logLevel = c.level;
            conf.logVerbose = c.verbose;
            logging.logInit(conf);
            KLOG(INFO) << "info-record";
            KLOG(WARNING) << "warning-record";
            KVLOG(3) << "verbose-3";
            KVLOG(4) << "verbose-4";
        });
        ASSERT_TRUE(r.exitedWith(0)) << r.output;
        auto files = logFiles(dir);
        ASSERT_EQ(files.size(), 1u);
        std::string text = kestrun::testing::readFile(files[0]);
        std::string label =
            "level " + std::to_string(c.level) + " verbose " + std::to_string(c.verbose);
        EXPECT_EQ(text.find("info-record") != std::string::npos, c.info) << label;
        EXPECT_EQ(text.find("Kestrun Version") != std::string::npos, c.info) << label;
        // The "VLOG is enabled." banner appears only when verbosity is above zero.
        EXPECT_EQ(text.find("VLOG is enabled.") != std::string::npos, c.verbose > 0) << label;
        EXPECT_EQ(text.find("verbose-3") != std::string::npos, c.v3) << label;
        EXPECT_EQ(text.find("verbose-4") != std::string::npos, c.v4) << label;
        expectContains(text, "warning-record");
    }
}

TEST(KestrunFileLogging, AsynchronousRecordsReachTheFileAtShutdown) {
    TempDir tmp;
    std::string dir = tmp.str();
    auto r = runInChild([&dir] {
        KestrunFileLogging logging;
        logging.logInit(confFor(dir, false));
        // The last of the 1000 queued records must be in the file, so none of the queue is lost at
        // shutdown.
        for (int i = 0; i < 1000; ++i) {
            KLOG(INFO) << "async " << i;
        }
        logging.logShutdown();
        kestrunSpdlogShutdown();  // joins the worker after the queued records
    });
    ASSERT_TRUE(r.exitedWith(0)) << r.output;
    auto files = logFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    std::string text = kestrun::testing::readFile(files[0]);
    expectContains(text, "Sync flush log is OFF");
    expectContains(text, "] async 999\n");
}

TEST(KestrunFileLogging, FailedSetUpIsReported) {
    TempDir tmp;
    std::string blocker = tmp / "file";
    // A regular file stands where a directory is needed, so creating the log path under it must
    // fail.
    std::ofstream(blocker) << "x";
    std::string dir = blocker + "/logs";
    auto r = runInChild([&dir] {
        auto* logging = new KestrunFileLogging();
        KestrunLogging::_instance = logging;
        auto conf = confFor(dir, true);
        conf.failureHandlerEnabled = true;
        if (logging->logInit(conf)) {
            _exit(2);
        }
        // After a failed set-up the back end still counts as initialised, and a retry keeps
        // returning false instead of trying again.
        if (!logging->isLogInited() || logging->logInit(conf)) {
            _exit(3);
        }
        // Checked below: this record must appear neither in the output nor anywhere else.
        KLOG(ERROR) << "goes nowhere";
        struct sigaction current;
        // Passing nullptr as the new action only reads the current SIGSEGV disposition.
        sigaction(SIGSEGV, nullptr, &current);
        if (current.sa_handler == &KestrunLogging::handler) {
            _exit(4);  // the set-up failed before the handler step
        }
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
    // The failure is reported on the console with the exact configured path.
    expectContains(r.output, "WARN: failed to create configured log path " + dir + "\n");
    EXPECT_EQ(r.output.find("goes nowhere"), std::string::npos);
    EXPECT_EQ(r.output.find("Error: signal"), std::string::npos);
}

TEST(KestrunFileLogging, LogFileOfAnotherUserOrLinkIsRefused) {
    TempDir tmp;
    std::string dir = tmp.str();
    std::string victim = tmp / "victim";
    // The victim's content must survive the set-up untouched.
    std::ofstream(victim) << "keep";
    auto r = runInChild([&dir, &victim] {
        // Freeze the clock so the set-up chooses exactly the name where the link is planted.
        KestrunTime::setClockForTest([]() -> int64_t { return int64_t{1700000000} * 1000000000; });
        // The name is built the same way as the set-up builds it: dir/prog-<time>-<pid>.LOG.
        std::string name = dir + "/prog-" + *KestrunTime::currentTime("%Y%m%d-%H%M%S") + "-" +
                           std::to_string(getpid()) + ".LOG";
        // A link planted at the chosen name must make logInit refuse, not write through it.
        fs::create_symlink(victim, name);
        KestrunFileLogging logging;
        if (logging.logInit(confFor(dir, true))) {
            _exit(2);
        }
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
    EXPECT_EQ(kestrun::testing::readFile(victim), "keep");
}

TEST(KestrunStderrLogging, LinesWithoutLevelLetterOrDate) {
    auto r = runInChild([] {
        KestrunStderrLogging logging;
        // The stderr back end must not create this directory; that is checked after the child
        // ends.
        auto conf = confFor("/nonexistent-kestrun-dir", true);
        conf.logLevel = 1;  // no effect on this back end
        if (!logging.logInit(conf)) {
            _exit(2);
        }
        // No log file exists, so the log name is null.
        if (logging.getLogName() != nullptr) {
            _exit(3);
        }
        KLOG(INFO) << "to stderr";
    });
    ASSERT_TRUE(r.exitedWith(0)) << r.output;
    // A stderr line starts directly with the time, with no level letter and no four-digit prefix.
    EXPECT_TRUE(
        std::regex_search(r.output, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ "
                                               "kestrun_logging_test\\.cpp:[0-9]+\\] to stderr\n")))
        << r.output;
    EXPECT_FALSE(fs::exists("/nonexistent-kestrun-dir"));
}

TEST(KestrunStderrLogging, AsynchronousLines) {
    auto r = runInChild([] {
        KestrunStderrLogging logging;
        // The directory is irrelevant for stderr; the queued line reaches the output only because
        // kestrunSpdlogShutdown drains the queue before exit.
        logging.logInit(confFor("/tmp", false));
        KLOG(WARNING) << "queued line";
        kestrunSpdlogShutdown();
    });
    ASSERT_TRUE(r.exitedWith(0)) << r.output;
    expectContains(r.output, "] queued line\n");
}

TEST(KestrunCrashHandler, ReportGoesToStderrAndTheReportFile) {
    TempDir tmp;
    std::string dir = tmp.str();
    auto r = runInChild([&dir] {
        auto* logging = new KestrunFileLogging();
        KestrunLogging::_instance = logging;
        auto conf = confFor(dir, true);
        conf.failureHandlerEnabled = true;
        logging->logInit(conf);
        std::cout << "CORE=" << *logging->getCoreFileName() << std::endl;
        // The handler writes its report, and the child must still end by SIGSEGV.
        raise(SIGSEGV);
    });
    ASSERT_TRUE(r.killedBy(SIGSEGV)) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("CORE=(.*)\n")));
    std::string core = m[1];
    // Removes ".core" (5 characters); the pid is the text between the last '-' and that suffix.
    std::string pid = core.substr(core.rfind('-') + 1, core.size() - 5 - core.rfind('-') - 1);
    expectContains(r.output, "Error: signal 11 Segmentation fault, PID " + pid + ", TID ");
    // The thread id is printed in hexadecimal at the end of the error line.
    EXPECT_TRUE(std::regex_search(r.output, std::regex("TID [0-9a-f]+\n")));
    expectContains(r.output, "Stacktrace with Glog: \n    @ ");
    // A frame line holds an address followed by a symbol or some other non-space text.
    EXPECT_TRUE(std::regex_search(r.output, std::regex("    @ +0x[0-9a-f]+  \\S")));
    expectContains(r.output, "Stacktrace with Boost: \n 0# ");
    std::string report = kestrun::testing::readFile(core);
    expectContains(report, "Error: signal 11 Segmentation fault, PID " + pid);
    expectContains(report, "Stacktrace with Boost: ");
    struct stat st;
    ASSERT_EQ(stat(core.c_str(), &st), 0);
    // The report file gets the same 0644 mode as the log files.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(KestrunCrashHandler, WithoutBackEndTheReportGoesToTheLogDirectory) {
    TempDir tmp;
    std::string dir = tmp.str();
    std::string cwd = fs::current_path();
    auto r = runInChild([&dir] {
        KestrunStderrLogging logging;  // names the log directory; not the process's back end
        auto conf = confFor(dir, true);
        conf.failureHandlerEnabled = true;
        logging.logInit(conf);
        // Clearing the instance leaves no back end, yet the directory given to logInit still
        // decides where the report goes.
        KestrunLogging::_instance = nullptr;
        std::cout << "PID=" << getpid() << std::endl;
        // abort raises SIGABRT, which the report names as signal 6.
        abort();
    });
    ASSERT_TRUE(r.killedBy(SIGABRT)) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("PID=([0-9]+)\n")));
    expectContains(r.output, "Error: signal 6 Aborted, PID " + m[1].str());
    std::string minicore = dir + "/minicore_" + m[1].str();
    expectContains(kestrun::testing::readFile(minicore), "Error: signal 6 Aborted");
    // The report goes to dir/minicore_<pid>, and nothing is written to the working directory.
    EXPECT_FALSE(fs::exists(cwd + "/minicore_" + m[1].str()));
}

TEST(KestrunCrashHandler, FailedSetUpLeavesTheReportInTheWorkingDirectory) {
    // The set-up stopped before it named a report path, and its log directory was never made:
    // the report still reaches a file, "minicore_" + pid in the working directory.
    TempDir tmp;
    std::string work = tmp / "work";
    fs::create_directory(work);
    std::string blocker = tmp / "file";
    std::ofstream(blocker) << "x";
    std::string logDir = blocker + "/logs";
    auto r = runInChild([&work, &logDir] {
        if (chdir(work.c_str()) != 0) {
            _exit(2);
        }
        auto* logging = new KestrunFileLogging();
        KestrunLogging::_instance = logging;
        // The set-up fails before its handler step, and the failure handler is not enabled, so the
        // handler is installed separately here.
        logging->logInit(confFor(logDir, true));
        logging->installSignalHandler();
        std::cout << "PID=" << getpid() << std::endl;
        raise(SIGSEGV);
    });
    ASSERT_TRUE(r.killedBy(SIGSEGV)) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("PID=([0-9]+)\n")));
    expectContains(kestrun::testing::readFile(work + "/minicore_" + m[1].str()),
                   "Error: signal 11 Segmentation");
}

TEST(LogFileSink, RotatesAndKeepsThreeFiles) {
    TempDir tmp;
    // The sink rotates at 1000 bytes and keeps 3 older files.
    std::string path = tmp / "prog-1.LOG";
    {
        auto sink = std::make_shared<LogFileSink>(path, 1000, 3);
        spdlog::logger logger("rotation", sink);
        // With only the message in the pattern, a line is "line " (5) + 4 digits + space (1) + 80
        // x + newline (1).
        logger.set_pattern("%v");
        for (int i = 0; i < 100; ++i) {
            logger.info("line {:04d} {}", i, std::string(80, 'x'));
        }
    }
    // The index goes before the last extension of the file name; a dot in a directory name is not
    // taken as an extension.
    EXPECT_EQ(LogFileSink::rotatedName("/d/prog-1.LOG", 2), "/d/prog-1.2.LOG");
    EXPECT_EQ(LogFileSink::rotatedName("/d.x/prog", 1), "/d.x/prog.1");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        names.push_back(e.path().filename().string());
        EXPECT_LE(fs::file_size(e.path()), 1000u);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"prog-1.1.LOG", "prog-1.2.LOG", "prog-1.3.LOG",
                                               "prog-1.LOG"}));
    // Lines are 91 bytes: ten fit in 1000 bytes, so the current file starts at line 90.
    EXPECT_EQ(kestrun::testing::readFile(path).substr(0, 9), "line 0090");
    expectContains(kestrun::testing::readFile(path), "line 0099");
    expectContains(kestrun::testing::readFile(tmp / "prog-1.1.LOG"), "line 0089");
    expectContains(kestrun::testing::readFile(tmp / "prog-1.3.LOG"), "line 0060");
}
