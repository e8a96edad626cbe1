/*
 * Copies the non-empty C argument strings into shared strings and gives index-checked access to
 * them.
 */
#include "common/kestrun_arguments.h"

#include <stdexcept>

KestrunArguments::KestrunArguments(int argc, const char* const* args, void* context)
    : argv(std::make_shared<StringPtrList>()), context(context) {
    if (args == nullptr) {
        return;
    }
    for (int i = 0; i < argc; ++i) {
        // Skipped entries shift the indexes: {"prog", "", "-v"} gives size 2, and arg(1) is "-v".
        if (args[i] != nullptr && args[i][0] != '\0') {
            argv->push_back(std::make_shared<std::string>(args[i]));
        }
    }
}

const char* KestrunArguments::arg(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= argv->size()) {
        throw std::out_of_range("argument index " + std::to_string(index) + " out of range");
    }
    return argv->at(index)->c_str();
}
