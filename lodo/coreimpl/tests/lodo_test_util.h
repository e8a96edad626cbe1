// Helpers shared by the table-service model tests: hex text and the committed row vectors.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lodo/coreimpl/lodo_exception.h"
#include "testing/test_paths.h"

namespace torrimo::cellvane::test {

inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

inline std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The vectors that testing/lodo_rows/make_row_vectors.py writes, by name, as bytes.
inline const std::map<std::string, std::string>& RowVectors() {
    static const std::map<std::string, std::string> vectors = [] {
        std::map<std::string, std::string> out;
        std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/testing/lodo_rows/row_vectors.txt");
        std::string name, hex;
        while (in >> name >> hex) {
            out[name] = Unhex(hex);
        }
        return out;
    }();
    return vectors;
}

inline std::string Vector(const std::string& name) {
    auto it = RowVectors().find(name);
    if (it == RowVectors().end()) {
        ADD_FAILURE() << "no row vector " << name;
        return {};
    }
    return it->second;
}

// The message of the LODOClientException `fn` throws, or "<no exception>".
template <typename Fn>
std::string ClientError(Fn&& fn) {
    try {
        fn();
    } catch (const LODOClientException& e) {
        return e.GetMessage();
    }
    return "<no exception>";
}

}  // namespace torrimo::cellvane::test
