#pragma once
// Shortest round-trip decimal forms of floating-point values for the JSON
// the program writes: plain notation inside a range of decimal exponents,
// exponent form ("1e-7", "1.5e+13") outside it, null when not finite.

#include <string>

namespace common {

// The power-of-ten range in which a value is written in plain notation,
// both bounds included (the power of the leading digit).
struct PlainRange {
    int lowest;
    int highest;
};

inline constexpr PlainRange kFloat32PlainRange{-6, 12};
inline constexpr PlainRange kFloat64PlainRange{-5, 15};

// Appends the shortest digits that read back as the same 32-bit value.
void append_shortest(std::string& out, float value, PlainRange range = kFloat32PlainRange);

// Appends the shortest digits that read back as the same 64-bit value.
void append_shortest(std::string& out, double value, PlainRange range = kFloat64PlainRange);

}  // namespace common
