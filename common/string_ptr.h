#pragma once

// Shared strings: text passed between components as a shared pointer, null meaning absent.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using StringPtr = std::shared_ptr<std::string>;
using StringPtrList = std::vector<StringPtr>;
using StringPtrListPtr = std::shared_ptr<StringPtrList>;

// Hashes a shared string by its text. Keys are never null.
struct StringPtrKeyHash {
    size_t operator()(const StringPtr& s) const { return std::hash<std::string>()(*s); }
};

// Two shared strings are equal when their texts are equal. Keys are never null.
struct StringPtrKeyEqual {
    bool operator()(const StringPtr& a, const StringPtr& b) const { return *a == *b; }
};

using StringPtrMap = std::unordered_map<StringPtr, StringPtr, StringPtrKeyHash, StringPtrKeyEqual>;
using StringPtrMapPtr = std::shared_ptr<StringPtrMap>;

// A new shared string holding `s`.
inline StringPtr S(std::string s) { return std::make_shared<std::string>(std::move(s)); }
