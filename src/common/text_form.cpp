/*
 * Turns text of uncertain encoding into UTF-8, lower case or quoted log text. The conversions take
 * a short path for pure ASCII and otherwise go through ICU's UTF-16, with unicode_lower repairing
 * its input through utf8_lossy first.
 */
#include "common/text_form.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace common {

std::string utf8_lossy(std::string_view bytes) {
    bool ascii = true;
    for (unsigned char c : bytes) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return std::string(bytes);
    // ICU takes 32-bit lengths. Non-ASCII input beyond this bound gives an empty string, as a
    // failed conversion does.
    if (bytes.size() > static_cast<size_t>(INT32_MAX / 2)) return std::string();

    // ICU replaces each maximal invalid subpart by the substitute character.
    std::vector<UChar> wide(bytes.size() + 1);
    int32_t wide_length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, bytes.data(),
                         static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string();
    std::string out;
    // This constructor aliases the buffer without copying, so `wide` must outlive the temporary.
    icu::UnicodeString(false, wide.data(), wide_length).toUTF8String(out);
    return out;
}

std::string utf8_lossy_c(const char* text) {
    if (text == nullptr) return std::string();
    return utf8_lossy(std::string_view(text, std::strlen(text)));
}

std::string unicode_lower(std::string_view text) {
    // Plain ASCII lowers the same byte by byte, without the round trip
    // (the meter asks it for every row's name on every pass).
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string valid = utf8_lossy(text);
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(valid);
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below. As unsigned values they are copied unchanged, which keeps multi-byte
        // characters whole.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                    out += buffer;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

}  // namespace common
