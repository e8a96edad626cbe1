// OptionalValue: a value of the model with a has-value flag. Setting stores the value and sets
// the flag; nothing clears it again. Reading an unset value throws LODOClientException.
#pragma once

#include <string>
#include <utility>

#include "lodo/coreimpl/lodo_exception.h"

namespace torrimo::cellvane {

template <typename T>
class OptionalValue {
  public:
    OptionalValue() = default;
    explicit OptionalValue(T value) : mValue(std::move(value)), mHasValue(true) {}

    bool HasValue() const { return mHasValue; }

    void SetValue(const T& value) {
        mValue = value;
        mHasValue = true;
    }

    // Throws `message` when the value is unset.
    const T& GetValue(const char* message = "Optional value is not set.") const {
        if (!mHasValue) {
            throw LODOClientException(message);
        }
        return mValue;
    }

    T& MutableValue(const char* message = "Optional value is not set.") {
        if (!mHasValue) {
            throw LODOClientException(message);
        }
        return mValue;
    }

  private:
    T mValue{};
    bool mHasValue = false;
};

}  // namespace torrimo::cellvane
