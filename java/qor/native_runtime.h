#pragma once

// Where a native's call gets its client runtime (a mode root's), and what it says when there is
// none yet.

#include <memory>

class LibclientMain;

namespace kestrun::jni {

struct NativeRuntime {
    std::shared_ptr<LibclientMain> (*get)();
    const char* missingText;
    // The answer of the class natives to a request without header (or one that does not
    // decode).
    int noHeaderCode = 23000;
    const char* noHeaderText = "Failed to parse request";
};

inline constexpr const char* kBindingNotReadyText = "Client runtime is not initialized";

// The binding's own runtime (the one the library load started), or null before a load
// (qor_admin_class.cpp).
std::shared_ptr<LibclientMain> bindingRuntime();

}  // namespace kestrun::jni
