#pragma once
// The store's ids and codes.

#include <cstdint>

namespace store {

using EntityId = uint32_t;
using MobCode = uint32_t;
using SkillCode = uint32_t;
using ServerId = uint16_t;
using ClassIndex = uint8_t;

inline constexpr ClassIndex kUnknownClass = 9;
inline constexpr int64_t kToggleEndMs = INT64_MAX;

// The "id is at least 1" test of the store: ids read as signed 32-bit, so 0
// and ids of 2^31 and above fail it.
inline bool is_valid_entity(EntityId id) { return static_cast<int32_t>(id) >= 1; }

}  // namespace store
