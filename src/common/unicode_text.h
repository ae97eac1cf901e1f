#pragma once
// Small Unicode helpers shared by the nickname readers: stepping through
// UTF-8 text by code point and trimming Unicode white space. The character
// properties come from ICU.

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Decodes the code point at `offset` and advances `offset` past it. Answers
// -1 (and advances by at least one byte) on an ill-formed sequence.
int32_t next_code_point(std::string_view text, int64_t& offset);

// The White_Space property (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(int32_t code_point);
// The Alphabetic property.
bool is_alphabetic(int32_t code_point);
// Numeric in the sense of the general categories Nd, Nl and No.
bool is_numeric(int32_t code_point);
// Controls, format characters (bidirectional overrides, zero-width marks)
// and the line and paragraph separators: general categories Cc, Cf, Zl, Zp.
bool is_control_or_format(int32_t code_point);

// The text without Unicode white space at both ends (a view of the input).
// Ill-formed bytes count as non-space.
std::string_view trim_white_space(std::string_view text);

// The text upper-cased by the full Unicode mapping, independent of any
// locale ("straße" -> "STRASSE"). Ill-formed bytes become U+FFFD.
std::string to_upper_full(std::string_view text);

}  // namespace common
