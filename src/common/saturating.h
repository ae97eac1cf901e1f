#pragma once
// Arithmetic that stops at the ends of its type instead of wrapping: sums of
// amounts, times and counters that a game message can push to any value.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

namespace common {

// a + b, held at T's minimum or maximum instead of wrapping. The sum is
// taken whole, whatever b's type.
template <std::integral T, std::integral U>
constexpr T saturating_add(T a, U b) {
    T out{};
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// a - b, held at T's minimum or maximum instead of wrapping.
template <std::integral T, std::integral U>
constexpr T saturating_sub(T a, U b) {
    T out{};
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// `value` in type To, held at To's minimum or maximum when it lies outside.
template <std::integral To, std::integral From>
constexpr To saturating_cast(From value) {
    if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

// A signed step added to an unsigned sum, staying within [0, max of U].
template <std::unsigned_integral U>
constexpr U saturating_step(U sum, int64_t step) {
    if (step >= 0) {
        const U add = saturating_cast<U>(step);
        return sum > std::numeric_limits<U>::max() - add ? std::numeric_limits<U>::max() : sum + add;
    }
    const uint64_t take = static_cast<uint64_t>(-(step + 1)) + 1;
    return take >= sum ? U{0} : static_cast<U>(sum - take);
}

}  // namespace common
