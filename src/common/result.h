#pragma once
// The error convention across module boundaries: a value or a text.

#include <string>
#include <tl/expected.hpp>

template <typename T>
using Result = tl::expected<T, std::string>;

using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) {
    return tl::unexpected<std::string>(std::move(message));
}
