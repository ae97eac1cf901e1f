#pragma once
// The PvP match and what the store logs of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/ids.h"

namespace store {

inline constexpr size_t kPvpPendingHitLimit = 4096;
inline constexpr size_t kPvpHitLogLimit = 60'000;
inline constexpr size_t kPvpEventLimit = 60'000;
inline constexpr size_t kPvpEventTrim = 10'000;

struct PvpMatch {
    int64_t start_ms = 0;
    std::vector<std::vector<std::string>> roster;
    uint64_t key = 0;
    // Per team of `roster`: its side marker (equal markers = same side) and
    // each member's arena job code. Empty when the caller gave none.
    std::vector<uint8_t> sides;
    std::vector<std::vector<uint32_t>> job_codes;
};

struct PvpHitLogEntry {
    int64_t ts_ms = 0;
    EntityId actor = 0;
    EntityId target = 0;
    uint32_t amount = 0;
    bool heal = false;
    std::optional<std::string> actor_name;
    std::optional<std::string> target_name;
};

struct PvpEvent {
    int64_t ts_ms = 0;
    EntityId other = 0;
    SkillCode skill = 0;
    uint32_t amount = 0;
    uint32_t multi_hits = 0;
    uint32_t multi_damage = 0;
    uint16_t flags = 0;
    uint8_t dealt = 0;
    uint8_t dot = 0;
};

}  // namespace store
