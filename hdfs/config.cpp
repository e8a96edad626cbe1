/*
 * Loads a Hadoop-style XML configuration into an ordered key/value map and answers typed lookups
 * from it. The constructor reads the whole file, keeps every <property> that has a <name>, and
 * trims names and values. A later duplicate name overwrites an earlier one. The getters only read
 * the map, and nameNodes builds a failover list from one key, falling back to the authority.
 */
#include "hdfs/config.h"

#include <rapidxml/rapidxml.hpp>

#include <fstream>
#include <sstream>

#include "hdfs/exception.h"

namespace Hdfs {
namespace {

// Strips spaces, tabs and line ends at both ends. An empty or all-blank string gives an empty
// result, because find_first_not_of returns npos.
std::string Trim(std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

Config::Config(const char* path) {
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in)
        throw HdfsIOException(std::string("cannot read configuration file ") + (path ? path : ""));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // rapidxml parses in place, so it needs a writable, null-terminated buffer that outlives doc;
    // the text is copied and a '\0' appended.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    rapidxml::xml_document<> doc;
    try {
        doc.parse<0>(buf.data());
    } catch (const rapidxml::parse_error& e) {
        throw HdfsIOException(std::string("cannot parse configuration file ") + path + ": " +
                              e.what());
    }
    rapidxml::xml_node<>* root = doc.first_node("configuration");
    if (!root) throw HdfsIOException(std::string("no <configuration> in ") + path);
    for (auto* p = root->first_node("property"); p; p = p->next_sibling("property")) {
        auto* name = p->first_node("name");
        auto* value = p->first_node("value");
        // A property without <name> is skipped, and one without <value> is stored as an empty
        // string.
        if (!name) continue;
        values_[Trim(name->value())] = value ? Trim(value->value()) : std::string();
    }
}

std::string Config::getString(const std::string& key, const std::string& def) const {
    auto it = values_.find(key);
    return it == values_.end() ? def : it->second;
}

long long Config::getInt64(const std::string& key, long long def) const {
    auto it = values_.find(key);
    if (it == values_.end()) return def;
    try {
        // stoll skips leading whitespace and stops at the first character that is not a digit, so
        // "60000ms" gives 60000. An empty or non-numeric value, or one out of range, raises
        // HdfsIOException.
        return std::stoll(it->second);
    } catch (const std::exception&) {
        throw HdfsIOException("configuration value of " + key + " is not a number");
    }
}

std::vector<std::string> Config::nameNodes(const std::string& authority) const {
    std::vector<std::string> out;
    std::string list = getString("dfs.webhdfs.namenodes." + authority);
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        item = Trim(item);
        if (!item.empty()) out.push_back(item);
    }
    // Example: "nn1:9870, ,nn2:9870" yields two entries, while an absent or all-blank value yields
    // only the authority, so the list is never empty.
    if (out.empty()) out.push_back(authority);
    return out;
}

}  // namespace Hdfs
