/*
 * Runs the client's read report on a private event loop. start arms a steady timer on an
 * io_context and hands that loop to one report thread; each expiry runs tick and arms the timer
 * again; stop ends the loop, joins the thread and drops the timer. The add operations forward to
 * the MetricsService counters inherited by Impl, and tick takes all of them with getAndReset
 * before printing one line per read kind. The stream counts are atomics that the wrapper changes
 * directly. The last printed memory usage, the last stream counts and the tick count live in Impl
 * and are touched only by whoever runs tick.
 */
#include "client/client_metrics_service.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <thread>

#include "client/memory_buffer_manager.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

namespace {

// Wall-clock seconds since the epoch, the clock used when the settings give none.
int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns the utility's size text for a byte count, or "<null>" when it returns no string, so the
// log line does not dereference null.
std::string sized(int64_t bytes) {
    StringPtr text = KestrunUtil::bytesToSized(bytes);
    return text ? *text : "<null>";
}

}  // namespace

// Holds the reported counters through its MetricsService base, the report thread's event loop and
// timer, and the values each tick compares against; the public class only forwards to it.
class ClientMetricsService::Impl : public MetricsService {
  public:
    // The first report period is measured from construction, because lastReportTime starts at the
    // clock's current value.
    explicit Impl(ClientMetricsServiceSettings s) : settings(std::move(s)) {
        if (!settings.wallSeconds) settings.wallSeconds = &systemSeconds;
        reportPeriodSeconds = settings.reportPeriodSeconds;
        lastReportTime = nowSeconds();
    }
    ~Impl() override = default;

    void start();
    void stop();
    void schedule();
    void reportMemoryBufferUsage();
    void reportNativeStreams();
    void printReadType(const char* kind, int64_t bytes, int64_t timeUs, int64_t ops,
                       int32_t seconds);
    void tick();

    // Truncates the 64-bit clock to 32 bits; tick takes differences of these values modulo 2^32.
    int32_t nowSeconds() const { return static_cast<int32_t>(settings.wallSeconds()); }
    void armTimer();

    ClientMetricsServiceSettings settings;
    boost::asio::io_context ioContext;
    std::shared_ptr<std::thread> reportThread;
    std::shared_ptr<boost::asio::steady_timer> timer;
    // Makes stop run its teardown at most once, whether the owner or the destructor calls it.
    bool stopped = false;
    int32_t reportPeriodSeconds = 20;
    int32_t lastReportTime = 0;
    // Open stream counts, changed from any thread by the wrapper's add and remove operations and
    // read by the tick.
    std::atomic<int32_t> outputStreams{0};
    std::atomic<int32_t> inputStreams{0};

    // Touched only by the report tick.
    int64_t lastUsage = 0;
    // Number of ticks so far; every sixth tick looks at the stream counts.
    uint64_t loop = 0;
    int32_t lastOutputStreams = 0;
    int32_t lastInputStreams = 0;
};

// Sets the next expiry to tickInterval when it is positive, else to the report period; for
// example, a 20-second period with no tickInterval waits 20 s from now.
void ClientMetricsService::Impl::armTimer() {
    using Clock = boost::asio::steady_timer::clock_type;
    Clock::duration wait;
    if (settings.tickInterval.count() > 0) {
        wait = std::chrono::duration_cast<Clock::duration>(settings.tickInterval);
    } else {
        wait = std::chrono::seconds(reportPeriodSeconds);
    }
    const auto now = Clock::now();
    // Clamp the expiry to the clock's range.
    const auto expiry =
        (Clock::time_point::max() - now < wait) ? Clock::time_point::max() : now + wait;
    timer->expires_at(expiry);
    // The handler is run by the report thread's ioContext.run and calls schedule whatever error
    // code it gets.
    timer->async_wait([this](const boost::system::error_code&) { schedule(); });
}

// A period below 1 creates no timer and no thread, so a later stop only sets the flag.
void ClientMetricsService::Impl::start() {
    if (reportPeriodSeconds < 1) {
        KLOG(INFO) << "Client metrics report is disabled";
        return;
    }
    timer = std::make_shared<boost::asio::steady_timer>(ioContext);
    armTimer();
    // run returns once no wait is pending, which is how an exception in a tick ends the thread.
    reportThread = std::make_shared<std::thread>([this] { ioContext.run(); });
}

void ClientMetricsService::Impl::stop() {
    if (stopped) return;
    stopped = true;
    // The timer belongs to the report thread while it runs: end the event loop first, then
    // cancel the pending wait from this thread once the report thread is gone.
    if (reportThread) {
        ioContext.stop();
        if (reportThread->joinable()) reportThread->join();
    }
    if (timer) timer->cancel();
    reportThread.reset();
    timer.reset();
}

// Runs one report and then arms the timer again; an exception from either step skips the rearm.
void ClientMetricsService::Impl::schedule() {
    try {
        tick();
        armTimer();
    } catch (const std::exception&) {
        // Reporting ends: the timer is not armed again and the event loop runs out of work.
    }
}

// Writes the memory and stream lines first, then the read lines; lastReportTime is set only after
// the lines are written.
void ClientMetricsService::Impl::tick() {
    reportMemoryBufferUsage();
    reportNativeStreams();

    // Binds each read kind's label to its three counters and holds the values taken from them.
    struct Period {
        const char* kind;
        MutableCounter& bytes;
        MutableCounter& time;
        MutableCounter& ops;
        int64_t taken[3] = {0, 0, 0};
    };
    Period periods[] = {
        {"read local", localReadBytes_, localReadTime_, localReadOps_},
        {"read remote", remoteReadBytes_, remoteReadTime_, remoteReadOps_},
        {"read backend", backendReadBytes_, backendReadTime_, backendReadOps_},
        {"read slicelet", sliceletReadBytes_, sliceletReadTime_, sliceletReadOps_},
    };
    // Every counter is taken before any line is written.
    for (Period& p : periods) {
        p.taken[0] = p.bytes.getAndReset();
        p.taken[1] = p.time.getAndReset();
        p.taken[2] = p.ops.getAndReset();
    }
    // Seconds since the last report; for example, last 1000 and now 1020 give 20. The unsigned
    // subtraction keeps the difference right when the 32-bit value wraps.
    const int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(nowSeconds()) -
                                                 static_cast<uint32_t>(lastReportTime));
    for (const Period& p : periods) {
        printReadType(p.kind, p.taken[0], p.taken[1], p.taken[2], seconds);
    }
    // Read again after printing, so the next period starts once this report's lines are written.
    lastReportTime = nowSeconds();
}

void ClientMetricsService::Impl::reportMemoryBufferUsage() {
    std::shared_ptr<MemoryBufferManager> manager =
        settings.bufferManager ? settings.bufferManager() : nullptr;
    if (!manager) return;
    const int64_t usage = manager->getUsedSize();
    // A line is written only when usage differs from the last logged value, so the first tick logs
    // any usage other than 0.
    if (usage == lastUsage) return;
    const int64_t capacity = manager->getCapacity();
    // Integer percent: for example, 30 used of 200 gives 15. A capacity of 0 or less reports 0
    // instead of dividing by zero.
    const int64_t percentage = capacity > 0 ? usage * 100 / capacity : 0;
    KLOG(INFO) << "Memory buffer usage for IO stream " << percentage << "%, used " << usage
               << "B, capacity " << capacity << "B, watermark "
               << static_cast<double>(manager->getWatermark());
    lastUsage = usage;
}

void ClientMetricsService::Impl::reportNativeStreams() {
    ++loop;
    // Ticks 6, 12, 18 and so on check the stream counts; a line is written only when either count
    // differs from the last one written.
    if (loop % 6 != 0) return;
    const int32_t output = outputStreams.load();
    const int32_t input = inputStreams.load();
    if (output == lastOutputStreams && input == lastInputStreams) return;
    KLOG(INFO) << "Currently non-cleaned-up output streams: " << output
               << ", currently non-closed input streams: " << input;
    lastOutputStreams = output;
    lastInputStreams = input;
}

void ClientMetricsService::Impl::printReadType(const char* kind, int64_t bytes, int64_t timeUs,
                                               int64_t ops, int32_t seconds) {
    // A kind with no operations in the period writes no line.
    if (ops <= 0) return;
    // The rate stays "0Bytes" when either the time or the byte count is zero, which also avoids
    // dividing by a zero time.
    std::string rate = "0Bytes";
    if (timeUs != 0 && bytes != 0) {
        // bytes * 1,000,000 may leave the 64-bit range for very large sums; widen for the product.
        const __int128 perSecond = static_cast<__int128>(bytes) * 1000000 / timeUs;
        // For example, 5,000,000 bytes over 2,000,000 us gives 2,500,000 bytes per second before
        // sizing; results outside the 64-bit range are clamped to its limits.
        const int64_t clamped = perSecond > INT64_MAX   ? INT64_MAX
                                : perSecond < INT64_MIN ? INT64_MIN
                                                        : static_cast<int64_t>(perSecond);
        rate = sized(clamped);
    }
    KLOG(INFO) << "[Read metrics in last " << seconds << " seconds] " << kind << " : " << ops
               << " ops, " << sized(bytes) << ", " << timeUs << " us, " << rate << "/s";
}

// Construction does not start reporting; start must be called.
ClientMetricsService::ClientMetricsService(ClientMetricsServiceSettings settings)
    : impl(std::make_shared<Impl>(std::move(settings))) {}

// Stops the report thread before Impl is destroyed, because the thread and the timer handler use
// Impl's this pointer.
ClientMetricsService::~ClientMetricsService() { impl->stop(); }

// The add operations reach Impl's counters, which tick reads; the wrapper's own MetricsService
// base is left untouched.
void ClientMetricsService::addLocalRead(int64_t bytes, int64_t timeUs) {
    impl->addLocalRead(bytes, timeUs);
}

void ClientMetricsService::addRemoteRead(int64_t bytes, int64_t timeUs) {
    impl->addRemoteRead(bytes, timeUs);
}

void ClientMetricsService::addBackendRead(int64_t bytes, int64_t timeUs) {
    impl->addBackendRead(bytes, timeUs);
}

void ClientMetricsService::addSliceletRead(int64_t bytes, int64_t timeUs) {
    impl->addSliceletRead(bytes, timeUs);
}

void ClientMetricsService::start() { impl->start(); }
void ClientMetricsService::stop() { impl->stop(); }
// Plain atomic increments and decrements; the tick reads whatever value they hold at that moment.
void ClientMetricsService::addOutputStream() { impl->outputStreams.fetch_add(1); }
void ClientMetricsService::removeOutputStream() { impl->outputStreams.fetch_sub(1); }
void ClientMetricsService::addInputStream() { impl->inputStreams.fetch_add(1); }
int64_t ClientMetricsService::openOutputStreams() const { return impl->outputStreams.load(); }
int64_t ClientMetricsService::openInputStreams() const { return impl->inputStreams.load(); }
void ClientMetricsService::removeInputStream() { impl->inputStreams.fetch_sub(1); }
// Exposes Impl as the MetricsService whose counters the reports drain.
MetricsService& ClientMetricsService::reportedCounters() { return *impl; }
// Runs tick on the caller's thread, resetting the counters it reports just as a timer tick does.
void ClientMetricsService::reportOnce() { impl->tick(); }
