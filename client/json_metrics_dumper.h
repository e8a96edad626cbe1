#pragma once

// JsonMetricsDumper: collects the exposed variables that a registry listing hands it, as (name,
// description) pairs in the order received. String-valued variables (a description that begins
// with a double quotation mark) are left out.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/var/variable.h"

class JsonMetricsDumper : public rpc::var::Dumper {
  public:
    using Entry = std::pair<std::string, std::string>;

    ~JsonMetricsDumper() override = default;
    bool dump(const std::string& name, std::string_view description) override;
    std::vector<Entry> getList() const { return list; }

  private:
    std::vector<Entry> list;
};
