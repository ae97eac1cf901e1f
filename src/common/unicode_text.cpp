/*
 * Walks UTF-8 text by code point and classifies the results with ICU's Unicode properties.
 * next_code_point answers a negative number for malformed bytes and at the end; the classifiers
 * return false for it, so trimming keeps malformed bytes as ordinary content.
 */
#include "common/unicode_text.h"

#include <algorithm>
#include <climits>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace common {

int32_t next_code_point(std::string_view text, int64_t& offset) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // ICU counts in 32 bits; names are short, longer texts are read only up
    // to that bound.
    int64_t bound = std::min<int64_t>(static_cast<int64_t>(text.size()), INT32_MAX);
    // Reaching the bound sets the offset to the full size, so loops that compare it with the size
    // end.
    if (offset < 0 || offset >= bound) {
        offset = static_cast<int64_t>(text.size());
        return -1;
    }
    auto length = static_cast<int32_t>(bound);
    auto i = static_cast<int32_t>(offset);
    UChar32 c = 0;
    // Moves i past malformed bytes too and sets c negative, so the caller's offset still advances.
    U8_NEXT(s, i, length, c);
    offset = i;
    return c;
}

bool is_white_space(int32_t code_point) {
    if (code_point < 0) return false;
    if (code_point < 0x80) return code_point == 0x20 || (code_point >= 0x09 && code_point <= 0x0D);
    return u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(int32_t code_point) {
    return code_point >= 0 && u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) != 0;
}

// Wider than the decimal digits: the Roman numeral U+2167 and the fraction U+00BD count as well.
bool is_numeric(int32_t code_point) {
    if (code_point < 0) return false;
    switch (u_charType(code_point)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Covers line feed and tab, but also invisible characters such as the zero-width space U+200B.
bool is_control_or_format(int32_t code_point) {
    if (code_point < 0) return false;
    switch (u_charType(code_point)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

std::string_view trim_white_space(std::string_view text) {
    int64_t begin = 0;
    auto size = static_cast<int64_t>(text.size());
    while (begin < size) {
        // Decoding advances a copy, so `begin` stays at the first character that is not a space.
        int64_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    // Walk forward remembering where the last non-space character ended, so
    // multi-byte spaces at the end are trimmed without decoding backwards.
    int64_t end = begin;
    int64_t offset = begin;
    while (offset < size) {
        int32_t c = next_code_point(text, offset);
        // For " a b ", end moves to 2 and then 4, and the last space leaves it there: "a b". Text
        // of spaces alone gives an empty view.
        if (!is_white_space(c)) end = offset;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Full case mapping can change the length: ß becomes SS.
std::string to_upper_full(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace common
