/*
 * Plain records and size limits without behaviour of their own: each field has a default, so a
 * fresh record holds zeros and false until the code that keeps it fills it in.
 */
#pragma once
// What the store logs of HP, deaths, spiritstones and wiped bosses.

#include <cstddef>
#include <cstdint>

#include "store/ids.h"

namespace store {

inline constexpr size_t kDeathLogLimit = 4000;
inline constexpr size_t kDeathLogTrim = 1000;
inline constexpr size_t kSpiritstoneLimit = 4096;

struct HpStreak {
    int64_t candidate = 0;
    uint32_t count = 0;
    int64_t last_ms = 0;
};

struct BossResetCandidate {
    int64_t pre_hp = 0;
    int64_t at_ms = 0;
    int64_t last_damage_ms = 0;
};

struct DeathLogEntry {
    int64_t ts_ms = 0;
    EntityId entity = 0;
    bool is_local = false;
};

struct SpiritstoneUse {
    // Kept apart from death_ms, whose default 0 cannot by itself tell no death from one at time 0.
    bool had_death = false;
    int64_t death_ms = 0;
    int64_t at_ms = 0;
    EntityId entity = 0;
};

struct WipedBoss {
    MobCode mob_code = 0;
    int64_t wall_ms = 0;
};

}  // namespace store
