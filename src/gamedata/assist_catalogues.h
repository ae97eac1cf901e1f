#pragma once
// The combat assist's three reference tables: which skills share one
// cooldown (cooldown groups), which effects are buffs, debuffs or passives
// (combat effects), and which skills hold charges (skill charges). Each is
// parsed once, on first use, and read without a lock afterwards. A document
// that cannot be read leaves its table empty with a logged reason: the
// assist then treats every skill as its own group, types effects by their
// caster alone, or holds no charges.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/reference_data.h"
#include "common/result.h"

namespace gamedata {

inline constexpr const char* kCooldownGroupsFileName = "cooldown_groups.json";
inline constexpr const char* kCombatEffectsFileName = "combat_effects.json";
inline constexpr const char* kSkillChargesFileName = "skill_charges.json";

// skill code -> cooldown group id
using CooldownGroupTable = std::unordered_map<uint32_t, uint32_t>;

// Type letters as the document writes them: "B" buff, "D" debuff, "P"
// passive; any other text is kept and matches none of them.
struct EffectCatalogue {
    std::unordered_map<uint32_t, std::string> types;  // by skill code
    std::unordered_map<uint32_t, std::string> ids;    // by abnormal id
};

// skill code -> charge count
using SkillChargeTable = std::unordered_map<uint32_t, uint8_t>;

Result<CooldownGroupTable> parse_cooldown_groups(std::string_view json_text);
Result<EffectCatalogue> parse_effect_catalogue(std::string_view json_text);
Result<SkillChargeTable> parse_skill_charges(std::string_view json_text);

// The table of a document, or an empty one with the logged reason.
CooldownGroupTable cooldown_groups_from(std::string_view json_text);
EffectCatalogue effect_catalogue_from(std::string_view json_text);
SkillChargeTable skill_charges_from(std::string_view json_text);

// The reference data whose folder, when one was found, the loaders look in
// first for a fuller document of the same name; set at start-up, before the
// first load. Later calls change nothing once a table is loaded.
void set_assist_catalogue_folder(const std::optional<common::ReferenceData>& reference_data);

// Loaded on the first call (concurrent first callers wait), then fixed.
const CooldownGroupTable& load_cooldown_groups();
const EffectCatalogue& load_effect_catalogue();
const SkillChargeTable& load_skill_charges();

// The group the catalogue gives the skill, else the skill itself. A group
// id that is also a key is not followed further.
uint32_t cooldown_group_of(uint32_t skill);
uint32_t cooldown_group_in(const CooldownGroupTable& table, uint32_t skill);

std::optional<std::string_view> effect_type_of_skill(uint32_t skill);
std::optional<std::string_view> effect_type_of_abnormal(uint32_t abnormal_id);

struct ChargeCapacity {
    bool found = false;
    uint8_t capacity = 0;
    bool operator==(const ChargeCapacity&) const = default;
};

// The listed count; for an unlisted skill the largest count of its family
// (code / 10,000), so a rank or variant inherits its family's charges.
ChargeCapacity skill_charge_capacity(uint32_t skill);
ChargeCapacity skill_charge_capacity_in(const SkillChargeTable& table, uint32_t skill);

}  // namespace gamedata
