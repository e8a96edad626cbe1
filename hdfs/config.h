// Client configuration: key/value settings, read from a Hadoop-style XML file ("hdfs-site.xml")
// or set in code.
//
// Keys used by the layer:
//   "dfs.webhdfs.namenodes.<authority>"  comma-separated name-node HTTP addresses ("host:port")
//                                         for an hdfs:// authority; tried in order, the next one
//                                         on a standby answer or a failed connection. Without it
//                                         the authority itself is the name node's HTTP address.
//   "hadoop.user.name"                   the user sent as user.name when connect names none.
//   "dfs.webhdfs.delegation.token"       a delegation token sent instead of user.name.
//   "dfs.webhdfs.timeout.ms"             per-request time-out (default 60000); for a streamed
//                                         upload, the longest stall, and a quarter of it the idle
//                                         pause that ends the running request.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Hdfs {

class Config {
  public:
    Config() = default;
    // Reads <property><name>..</name><value>..</value></property> entries of the file; raises
    // HdfsIOException when the file cannot be read or parsed.
    explicit Config(const char* path);

    void set(const std::string& key, const std::string& value) { values_[key] = value; }
    std::string getString(const std::string& key, const std::string& def = "") const;
    long long getInt64(const std::string& key, long long def) const;

    // Name-node HTTP addresses for an authority ("host" or "host:port"), at least one.
    std::vector<std::string> nameNodes(const std::string& authority) const;

  private:
    std::map<std::string, std::string> values_;
};

}  // namespace Hdfs
