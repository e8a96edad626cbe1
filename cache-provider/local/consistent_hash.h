#pragma once

// A consistent-hash ring of named nodes with a fixed number of points per node. A node's points
// are the hashes of "<node>__<i>"; a key goes to the node of the first point above the key's
// hash, wrapping to the smallest point. The hash is the file-id hash (common/file_id_hash.h), a
// fixed function, so a configuration places every key alike after a restart and across builds.
// Not thread-safe: filled once, then read.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/file_id_hash.h"

namespace chef {

class consistent_hash {
  public:
    explicit consistent_hash(int pointsPerNode = 10) : pointsPerNode_(pointsPerNode) {}

    void add_node(const std::string& node) {
        if (!nodeSet.insert(node).second) {
            return;
        }
        for (int i = 0; i < pointsPerNode_; ++i) {
            pointMap[hash(node + "__" + std::to_string(i))] = node;
        }
    }

    // The node of the key, or the empty text on an empty ring.
    std::string get_node(const std::string& key) const {
        if (pointMap.empty()) {
            return std::string();
        }
        auto it = pointMap.upper_bound(hash(key));
        return it == pointMap.end() ? pointMap.begin()->second : it->second;
    }

    static uint64_t hash(const std::string& text) { return kestrun::fileIdHash(text); }

    std::set<std::string> nodeSet;
    std::map<uint64_t, std::string> pointMap;

  private:
    int pointsPerNode_;
};

}  // namespace chef
