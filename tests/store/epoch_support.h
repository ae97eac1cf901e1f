#pragma once
// The wall-clock instant the store tests count from.

#include <cstdint>

namespace store {

inline constexpr int64_t kT0 = 1'700'000'000'000;

}  // namespace store
