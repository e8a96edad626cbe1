#pragma once

// The result of every mount-client operation: code 0 on success, otherwise an error code of the
// shared table (or -1 when no call could be made) and its text, cut to 199 characters and always
// terminated.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

struct ClientResult {
    int code = 0;
    char msg[200] = {};

    ClientResult() = default;
    ClientResult(int code, const char* text) : code(code) { setMsg(text); }
    ClientResult(int code, const std::string& text) : code(code) { setMsg(text.c_str()); }
    ClientResult(int code, const std::shared_ptr<std::string>& text) : code(code) {
        setMsg(text ? text->c_str() : "");
    }

    void setMsg(const char* text) {
        // Longer texts are cut to the buffer, which always ends with a NUL.
        const char* from = text ? text : "";
        const size_t n = strnlen(from, sizeof(msg) - 1);
        std::memcpy(msg, from, n);
        msg[n] = '\0';
    }
    bool ok() const { return code == 0; }
};
