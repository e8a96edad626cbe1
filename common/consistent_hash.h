#pragma once

// A consistent-hash ring of named nodes with a fixed number of points per node. A node's points
// are the hashes of "<node>__<i>" (i from 0, in decimal); a key goes to the node of the first
// point strictly above the key's hash, wrapping to the smallest point. When two names hash to
// one point the one added later owns it. The hash is the file-id hash (common/file_id_hash.h), a
// fixed function, so a configuration places every key alike after a restart and across builds.
// The local cache places partitions with 10 points per node, the distributed cache's slicelet
// ring uses 3.
// Not thread-safe: filled once, then read (a caller that changes the node set builds a new ring).

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/file_id_hash.h"

namespace chef {

class consistent_hash {
  public:
    static constexpr int kDefaultPointsPerNode = 3;

    explicit consistent_hash(int pointsPerNode = kDefaultPointsPerNode)
        : pointsPerNode_(pointsPerNode) {}

    // Puts the node and its points on the ring; a name already there is ignored.
    void add_node(const std::string& node) {
        if (!nodeSet.insert(node).second) {
            return;
        }
        for (int i = 0; i < pointsPerNode_; ++i) {
            pointMap[hash(node + "__" + std::to_string(i))] = node;
        }
    }

    // Writes the key's owner into `node` and returns true; false, `node` untouched, on an
    // empty ring.
    bool choice_one_node(const std::string& key, std::string& node) const {
        if (pointMap.empty()) {
            return false;
        }
        auto it = pointMap.upper_bound(hash(key));
        node = it == pointMap.end() ? pointMap.begin()->second : it->second;
        return true;
    }

    // The node of the key, or the empty text on an empty ring.
    std::string get_node(const std::string& key) const {
        std::string node;
        choice_one_node(key, node);
        return node;
    }

    bool empty() const { return nodeSet.empty(); }
    int pointsPerNode() const { return pointsPerNode_; }

    static uint64_t hash(const std::string& text) { return kestrun::fileIdHash(text); }

    std::set<std::string> nodeSet;
    std::map<uint64_t, std::string> pointMap;

  private:
    int pointsPerNode_;
};

}  // namespace chef
