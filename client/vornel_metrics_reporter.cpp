#include "client/vornel_metrics_reporter.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "client/json_metrics_dumper.h"
#include "rpc/var/variable.h"

namespace {

// The leading decimal integer of a description: blanks skipped, an optional sign, digits up to
// the first non-digit; no digits give 0, values beyond the range the nearest limit.
int64_t leadingInteger(const std::string& text) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// Differences and sums of counters wrap around instead of overflowing.
int64_t wrappingSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The members of a JSON object text whose values are all signed 64-bit integers, in text order;
// false for any other text.
bool parseIntegerObject(const std::string& text,
                        std::vector<std::pair<std::string, int64_t>>* members) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseDefaultFlags>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (!it->value.IsInt64()) return false;
        members->emplace_back(std::string(it->name.GetString(), it->name.GetStringLength()),
                              it->value.GetInt64());
    }
    return true;
}

void addInto(VornelMetricsReporter::MetricsMap& map, const std::string& name, int64_t value) {
    int64_t old = 0;
    if (map.get(name, &old)) {
        map.put(name, wrappingAdd(old, value));
    } else {
        map.put(name, value);
    }
}

}  // namespace

class VornelMetricsReporter::Impl {
  public:
    explicit Impl(bool enabled) : enabled(enabled) {}

    StringPtr report();
    void commit();
    void foldIn(const StringPtr& metrics, bool intoBaseline);

    const bool enabled;
    MetricsMapPtr lastReportedMetrics = std::make_shared<MetricsMap>();
    // Values read by the last report, by name; guarded by reportMutex.
    std::map<std::string, int64_t> pendingReportMetrics;
    MetricsMapPtr lastReportedMetricsDelta = std::make_shared<MetricsMap>();
    // Serialises report and commit, which several heartbeat timers may call at once.
    std::mutex reportMutex;
    std::mutex heartbeatMutex;
};

StringPtr VornelMetricsReporter::Impl::report() {
    if (!enabled) return nullptr;
    std::lock_guard<std::mutex> lock(reportMutex);
    pendingReportMetrics.clear();

    JsonMetricsDumper dumper;
    rpc::var::DumpOptions options;
    options.white_wildcards = kMetricsPattern;
    if (rpc::var::Variable::dump_exposed(&dumper, &options) < 0) return nullptr;

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [name, description] : dumper.getList()) {
        const int64_t current = leadingInteger(description);
        int64_t baseline = 0;
        const int64_t increment =
            lastReportedMetrics->get(name, &baseline) ? wrappingSub(current, baseline) : current;
        if (increment == 0) continue;
        writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        writer.Int64(increment);
        pendingReportMetrics[name] = current;
    }
    writer.EndObject();
    return std::make_shared<std::string>(buffer.GetString(), buffer.GetSize());
}

void VornelMetricsReporter::Impl::commit() {
    if (!enabled) return;
    std::lock_guard<std::mutex> lock(reportMutex);
    for (const auto& [name, value] : pendingReportMetrics) lastReportedMetrics->put(name, value);
}

void VornelMetricsReporter::Impl::foldIn(const StringPtr& metrics, bool intoBaseline) {
    if (!enabled || !metrics) return;
    std::vector<std::pair<std::string, int64_t>> members;
    if (!parseIntegerObject(*metrics, &members)) return;
    for (const auto& [name, value] : members) {
        if (intoBaseline) addInto(*lastReportedMetrics, name, value);
        addInto(*lastReportedMetricsDelta, name, value);
    }
}

VornelMetricsReporter::VornelMetricsReporter(bool enabled)
    : impl(std::make_shared<Impl>(enabled)) {}

StringPtr VornelMetricsReporter::reportJsonIncrementMetricsDuringHeartBeatCall() {
    return impl->report();
}

bool VornelMetricsReporter::updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation() {
    impl->commit();
    return true;
}

bool VornelMetricsReporter::handleReportMetricsWithSTSHeartBeatCall(const StringPtr& metrics) {
    impl->foldIn(metrics, false);
    return true;
}

bool VornelMetricsReporter::handleReportMetricsWithNSHeartBeatCall(const StringPtr& metrics) {
    impl->foldIn(metrics, true);
    return true;
}

std::unique_lock<std::mutex> VornelMetricsReporter::lockForHeartbeat() {
    return std::unique_lock<std::mutex>(impl->heartbeatMutex);
}

VornelMetricsReporter::MetricsMapPtr VornelMetricsReporter::getLastReportedMetrics() const {
    return impl->lastReportedMetrics;
}

VornelMetricsReporter::MetricsMapPtr VornelMetricsReporter::getLastReportedMetricsDelta() const {
    return impl->lastReportedMetricsDelta;
}
