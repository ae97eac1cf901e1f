#pragma once

// Limits and id tests the decoders of this folder share; their byte readers
// are wire.h's. Internal: only the folder's own .cpp files include it.

#include <cstddef>
#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

// Entity ids above this are not the game's.
inline constexpr uint32_t kMaxEntityId = 9'999'999;
inline constexpr uint32_t kNpcCodeMin = 2'000'000;
inline constexpr uint32_t kNpcCodeMax = 2'999'999;
// A world coordinate further out than this is a misread.
inline constexpr float kMaxCoordinate = 1'000'000.0f;
// Character names: at most this many characters.
inline constexpr size_t kMaxNameChars = 32;

inline bool plausible_npc_code(uint32_t code) { return code >= kNpcCodeMin && code <= kNpcCodeMax; }

inline int32_t signed_id(uint32_t id) { return static_cast<int32_t>(id); }

inline bool in_range(int32_t c, int32_t low, int32_t high) { return c >= low && c <= high; }

inline bool bit(uint32_t flags, int n) { return (flags >> n) & 1U; }

}  // namespace protocol
