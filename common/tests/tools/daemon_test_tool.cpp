// A small program run under the daemon control by the daemon tests:
//   daemon_test_tool <start|stop|status|restart> <pid file> <output file> [serve|fail|throw]
// "serve" (the default) writes its pid and a file with mode 0666 requested into the directory of
// the pid file, then runs until SIGTERM; "fail" ends at once with a failed main body; "throw"
// throws from the main body.
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/kestrun_arguments.h"
#include "common/kestrun_daemon.h"
#include "common/kestrun_main_base.h"
#include "common/kestrun_options.h"
#include "common/sync_logger.h"

namespace {

// Set by the SIGTERM handler and polled by the serve loop; sig_atomic_t and volatile make the
// handler's write visible to that loop.
volatile std::sig_atomic_t terminated = 0;

void onTerm(int) { terminated = 1; }

// Options with a fixed program name and an empty argument list, so the tool's own command line is
// not passed to the option parser.
class ToolOptions : public KestrunOptions {
  public:
    ToolOptions()
        : KestrunOptions(std::make_shared<std::string>("daemon-test-tool"),
                         std::make_shared<KestrunArguments>(0, nullptr, nullptr), "kestrun.cfg",
                         "DAEMON_TEST_TOOL_CONF_DIR") {
        setDefaultConfDir("/nonexistent-daemon-test-tool");
    }

  protected:
    // Ignores any arguments and sets a fixed action.
    void parseArguments() override { action = 4; }
};

class ToolImpl : public KestrunMainBaseImpl {
  public:
    ToolImpl(std::string mode, std::string dir)
        : KestrunMainBaseImpl(std::make_shared<ToolOptions>()),
          mode(std::move(mode)),
          dir(std::move(dir)) {}

  protected:
    // The fail and throw modes end before any file or output is made, so the tests can tell them
    // apart from a served run.
    bool doRunImpl() override {
        if (mode == "fail") {
            return false;
        }
        if (mode == "throw") {
            throw std::runtime_error("tool body broke");
        }
        signal(SIGTERM, onTerm);
        // Mode 0666 is requested, so the mode the file ends up with shows the mask in force in the
        // served process.
        int fd = open((dir + "/created").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) {
            close(fd);
        }
        std::printf("serving as %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        // pause returns after any handled signal, so the flag is checked again each time.
        while (!terminated) {
            pause();
        }
        std::printf("terminated\n");
        std::fflush(stdout);
        return true;
    }
    void initSafeLog() override {
        SyncLogger::initWith(__FILE__, __LINE__, options->program, false);
    }

  private:
    std::string mode;
    std::string dir;
};

class ToolMain : public KestrunMainBase {
  public:
    ToolMain(const std::string& mode, const std::string& dir) {
        impl = std::make_shared<ToolImpl>(mode, dir);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s command pidfile outfile [mode]\n", argv[0]);
        return 64;
    }
    std::string command = argv[1];
    std::string pidFile = argv[2];
    std::string mode = argc > 4 ? argv[4] : "serve";
    // Without a '/' in the pid path, rfind gives npos and the whole path is taken as the
    // directory.
    std::string dir = pidFile.substr(0, pidFile.rfind('/'));

    auto options = std::make_shared<DaemonOptions>();
    options->program = std::make_shared<std::string>("daemon-test-tool");
    options->pidFile = std::make_shared<std::string>(pidFile);
    options->outputFile = argv[3];
    auto daemon = std::make_shared<KestrunDaemon>(options, std::make_shared<ToolMain>(mode, dir));
    // Each command hands the same daemon to its control function and returns that function's
    // result as the exit status. An unknown command gets 64, as does a short command line.
    if (command == "start") return kestrun_daemon_start(daemon);
    if (command == "stop") return kestrun_daemon_stop(daemon);
    if (command == "status") return kestrun_daemon_check_status(daemon);
    if (command == "restart") return kestrun_daemon_restart(daemon);
    return 64;
}
