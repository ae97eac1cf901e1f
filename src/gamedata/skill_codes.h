#pragma once
// Readings of bare skill codes and mob codes: which class a skill belongs to,
// which codes only summoned creatures use, installed-effect skills and their
// six-digit short forms, Elementalist spirit mobs. Pure functions; they run
// for every skill of every actor on each refresh, so no allocation except in
// the list forms.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace gamedata {

// A player's class index; 9 is "no class".
enum class PlayerClass : uint8_t {
    Gladiator = 0,
    Templar = 1,
    Ranger = 2,
    Assassin = 3,
    Sorcerer = 4,
    Cleric = 5,
    Elementalist = 6,
    Chanter = 7,
    Brawler = 8,
    None = 9,
};

inline constexpr uint8_t kNoClass = 9;

// The class name a row shows as its job; "" for no class.
std::string_view class_job_name(uint8_t class_index);
std::string_view class_english_name(uint8_t class_index);
// Exact bytes of one of the nine Korean names, else 9.
uint8_t match_korean_class_name(std::string_view text);
// The two-digit skill family of the class (11 Gladiator .. 19 Brawler); 0 for
// no class.
uint32_t class_job_id(uint8_t class_index);

// Strict form: prefix 16 counts only for the Elementalist skill families.
uint8_t class_of_skill_code(uint32_t code);
// Plain form: prefix 16 counts for every non-zero family.
uint8_t class_by_prefix(uint32_t code);
// The class every code of the list agrees on, else 9.
uint8_t class_of_skill_codes(std::span<const uint32_t> codes);

bool is_summon_skill_code(uint32_t code);
bool is_player_skill_code(uint32_t code);
bool is_installed_effect_skill(uint32_t code);
uint32_t expand_short_skill_code(uint32_t code);
bool is_spirit_mob_code(uint32_t mob_code);

// The class of the player whose summon or installed effect an actor with
// these skill codes (DOT and non-DOT alike) and mob code is; 9 when the
// actor is not summon-like.
uint8_t summon_class_of(std::span<const uint32_t> skill_codes, std::optional<uint32_t> mob_code);

}  // namespace gamedata
