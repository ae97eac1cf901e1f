#pragma once
// Fixed-width integers read from packet and file bytes in either byte order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace capture {

// One load and at most one byte swap: every packet's headers pass here.
template <typename T>
[[gnu::always_inline]] inline T load_ordered(const uint8_t* p, bool big_endian) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    T v;
    std::memcpy(&v, p, sizeof v);
    if (big_endian != (std::endian::native == std::endian::big)) {
        if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
    }
    return v;
}

// A network-order field at a fixed offset of a header checked whole.
template <typename T, size_t At, size_t N>
[[gnu::always_inline]] inline T load_network(std::span<const uint8_t, N> header) {
    static_assert(At + sizeof(T) <= N);
    return load_ordered<T>(header.data() + At, true);
}

}  // namespace capture
