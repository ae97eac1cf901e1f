#pragma once
// UTF-8 text helpers.

#include <cstddef>
#include <string_view>

namespace common {

// Decodes one code point at `pos`; answers its length, or 0 when the bytes
// there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out);

bool valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// `text` without Unicode white space at both ends; stops at bytes that are
// not well-formed UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace common
