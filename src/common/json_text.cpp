/*
 * Appends 64-bit integers to a text buffer as decimal text, formatted on the stack first.
 */
#include "common/json_text.h"

#include <charconv>

namespace common::json_text {

void append_int(std::string& out, int64_t value) {
    char buffer[24];
    // The longest result is 20 characters, sign included, so the conversion cannot fail.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

void append_uint(std::string& out, uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

}  // namespace common::json_text
