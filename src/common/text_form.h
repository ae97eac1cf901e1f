#pragma once
// Text forms shared by the capture log lines: library texts turned into
// UTF-8, Unicode lower case, and the quoted "debug" form of names.

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Bytes read as UTF-8; every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// C string from a library (null allowed: empty), read up to its NUL.
std::string utf8_lossy_c(const char* text);

// Unicode lower case of UTF-8 text (invalid sequences replaced first).
std::string unicode_lower(std::string_view text);

// The text in double quotes; backslash, double quote and control
// characters escaped.
std::string debug_quoted(std::string_view text);

// None, or Some("text") with the text in its quoted form.
std::string debug_optional(const std::optional<std::string>& text);

// None, or Some(n).
template <typename Number>
std::string debug_optional_number(const std::optional<Number>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace common
