/*
 * Records each non-string variable as a name and description pair, and returns true for every
 * variable.
 */
#include "client/json_metrics_dumper.h"

bool JsonMetricsDumper::dump(const std::string& name, std::string_view description) {
    if (!description.empty() && description.front() == '"') return true;
    list.emplace_back(name, std::string(description));
    return true;
}
