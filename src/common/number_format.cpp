/*
 * Takes the shortest digits std::to_chars gives for a value, drops the point, and lays them out
 * again in plain or exponent notation, depending on where the exponent falls in the given range.
 * Both public overloads share one template that keeps the argument's own type, because the
 * shortest digits of a 32-bit value differ from those of the same value widened to 64 bits.
 */
#include "common/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace common {
namespace {

// Lays out the digits of `std::to_chars` scientific output ("d.ddde±XX")
// without a heap allocation: the tick documents write many numbers.
template <typename Float>
void append_layout(std::string& out, Float value, PlainRange range) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The sign bit also catches negative zero, which a comparison with 0 would miss; it is written
    // "-0.0".
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    char buffer[48];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* end = result.ptr;
    char digits[32];
    size_t count = 0;
    const char* p = buffer;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a plus is stepped over first.
    if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
    if (exponent >= range.lowest && exponent <= range.highest) {
        // Digits 15 with exponent -3 get two zeros after the point: 0.0015.
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out.append(digits, count);
        } else {
            const size_t whole = static_cast<size_t>(exponent) + 1;
            // Digits 15 with exponent 3 need four whole places, so two zeros are added: 1500.0.
            if (count <= whole) {
                out.append(digits, count);
                out.append(whole - count, '0');
                out += ".0";
            } else {
                out.append(digits, whole);
                out += '.';
                out.append(digits + whole, count - whole);
            }
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits + 1, count - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    char exp_text[8];
    const auto exp_end = std::to_chars(exp_text, exp_text + sizeof exp_text, std::abs(exponent)).ptr;
    const auto exp_size = static_cast<int>(exp_end - exp_text);
    if (exp_size < range.exponent_digits) out.append(static_cast<size_t>(range.exponent_digits - exp_size), '0');
    out.append(exp_text, exp_end);
}

}  // namespace

void append_shortest(std::string& out, float value, PlainRange range) { append_layout(out, value, range); }

void append_shortest(std::string& out, double value, PlainRange range) { append_layout(out, value, range); }

}  // namespace common
