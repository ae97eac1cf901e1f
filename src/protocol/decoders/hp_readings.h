#pragma once
// HP readings: entity HP and MP (1B 92), remain HP (00 8D), and the boss
// fallback for large NPCs that take damage but never showed a mob code.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_hp_mp_frame(StreamProcessor& processor, ByteView frame);
void handle_remain_hp_frame(StreamProcessor& processor, ByteView frame);

inline constexpr int64_t kBossFallbackMaxHp = 5'000'000;

// Registers the entity as a boss when its maximum HP is at least
// kBossFallbackMaxHp, it is not a boss yet, has no mob code and has taken
// damage.
void hp_boss_fallback(StreamProcessor& processor, uint32_t entity, int64_t max_hp);

}  // namespace protocol
