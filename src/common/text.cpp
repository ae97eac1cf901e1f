/*
 * Decodes UTF-8 strictly, one code point at a time, and builds validation and trimming on that. A
 * length of 0 means malformed bytes, at which validation fails and trimming stops.
 */
#include "common/text.h"

namespace common {

// `pos` must lie inside the text, since the first byte is read unchecked. `out` is left untouched
// on failure.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t length;
    char32_t cp;
    if (b0 < 0x80) {
        out = b0;
        // The lead-byte ranges leave out C0 and C1, which could only begin overlong forms, so
        // two-byte results need no later check for them.
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() - pos < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    out = cp;
    return length;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp;
        const std::size_t length = decode_utf8(text, pos, cp);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The result is a view into `text` and lives no longer than its bytes.
std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        const std::size_t length = decode_utf8(text, begin, cp);
        if (length == 0 || !is_unicode_space(cp)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to a possible lead byte. The decoded length must then
        // reach exactly to `end`; a space followed by a stray 0x80 decodes to 1 byte of 2, so
        // trimming stops there.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        if (decode_utf8(text, start, cp) != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace common
