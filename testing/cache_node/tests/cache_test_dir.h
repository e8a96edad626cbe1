/*
 * Creates a uniquely named directory under the system temp path and deletes it with everything in
 * it when destroyed; copying is disabled so only one object ever removes a given directory.
 */
#pragma once

// A private (0700) scratch directory under the test's temp dir, removed with its content.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrun::testing {

class CacheTestDir {
  public:
    CacheTestDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and then
        // holds the final path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kestrun-cache-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~CacheTestDir() {
        // The error_code overload reports failure through ec instead of throwing, so a failed
        // removal cannot throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    CacheTestDir(const CacheTestDir&) = delete;
    CacheTestDir& operator=(const CacheTestDir&) = delete;

    std::string str() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace kestrun::testing
