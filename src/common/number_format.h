#pragma once
// The one shortest round-trip decimal form of floating-point values for the
// JSON the program writes: plain notation inside a range of decimal
// exponents, exponent form ("1e-7", "1.5e+13") outside it, null when not
// finite. Two layouts are in use: the stored records' (32-bit floats with
// their own shortest digits) and the general writer's, which the tick
// documents keep.

#include <string>

namespace common {

// The power-of-ten range in which a value is written in plain notation,
// both bounds included (the power of the leading digit), and the fewest
// digits an exponent is written with.
struct PlainRange {
    int lowest;
    int highest;
    int exponent_digits = 1;
};

inline constexpr PlainRange kFloat32PlainRange{-6, 12};
inline constexpr PlainRange kFloat64PlainRange{-5, 15};
// The general JSON writer's layout: plain from 1e-4 to below 1e15, the
// exponent with two digits at least ("1e+15", "1e-05").
inline constexpr PlainRange kGeneralWriterRange{-4, 14, 2};

// Appends the shortest digits that read back as the same 32-bit value.
void append_shortest(std::string& out, float value, PlainRange range = kFloat32PlainRange);

// Appends the shortest digits that read back as the same 64-bit value.
void append_shortest(std::string& out, double value, PlainRange range = kFloat64PlainRange);

}  // namespace common
