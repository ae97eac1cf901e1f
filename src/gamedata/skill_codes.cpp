/*
 * Classifies numeric skill and mob codes through fixed ranges and decimal digit arithmetic. The
 * strict and plain class lookups share one rule set that differs only for prefix 16. Deciding
 * whether an actor is a summon builds on these pieces: mob code first, then summon-only skills,
 * then installed effects after their short codes have been expanded.
 */
#include "gamedata/skill_codes.h"

#include <algorithm>
#include <array>
#include <vector>

namespace gamedata {
namespace {

// Indexed by class index; the empty tenth entry answers for kNoClass. The English table must keep
// the same order.
constexpr std::array<std::string_view, 10> kJobNames = {
    "검성", "수호성", "궁성", "살성", "마도성", "치유성", "정령성", "호법성", "격투성", "",
};
constexpr std::array<std::string_view, 10> kEnglishNames = {
    "Gladiator", "Templar", "Ranger", "Assassin", "Sorcerer", "Cleric", "Elementalist", "Chanter", "Brawler", "",
};

struct Range {
    uint32_t low;
    uint32_t high;
};

constexpr bool in(uint32_t code, uint32_t low, uint32_t high) { return code >= low && code <= high; }

template <size_t N>
constexpr bool in_any(uint32_t code, const std::array<Range, N>& ranges) {
    for (const Range& r : ranges) {
        if (in(code, r.low, r.high)) return true;
    }
    return false;
}

// Both ends of each range are inclusive, as they are in every range test here.
constexpr std::array<Range, 22> kSummonSkillRanges = {{
    {1000, 1009},         {160011, 160019},     {161000, 161009},     {161100, 161109},
    {161200, 161209},     {161300, 161309},     {161511, 161514},     {161521, 161524},
    {161531, 161534},     {161541, 161544},     {161551, 161551},     {162500, 162509},
    {169900, 169999},     {16001100, 16001999}, {16100000, 16100999}, {16110000, 16110999},
    {16120000, 16120999}, {16130000, 16130999}, {16151100, 16154999}, {16155100, 16155199},
    {16250000, 16250999}, {16990000, 16999999},
}};

constexpr std::array<Range, 7> kSpiritMobRanges = {{
    {2920101, 2920115},
    {2920121, 2920135},
    {2920141, 2920155},
    {2920161, 2920175},
    {2920181, 2920195},
    {2920565, 2920568},
    {2920704, 2920707},
}};

// Entries are whole multiples of 10000, because they are compared with the result of base_code:
// 14171234 becomes 14170000 and matches.
constexpr std::array<uint32_t, 6> kInstalledEffectBases = {14170000, 14180000, 15200000, 15280000, 15390000, 17150000};

constexpr bool is_classless_code(uint32_t code) { return code == 11340000 || in(code, 17400000, 17400099); }
constexpr bool is_short_code(uint32_t code) { return in(code, 100000, 199999); }
constexpr uint32_t base_code(uint32_t code) { return code / 10000 * 10000; }

bool is_installed_base(uint32_t base) {
    return std::find(kInstalledEffectBases.begin(), kInstalledEffectBases.end(), base) != kInstalledEffectBases.end();
}

bool is_elementalist_family(uint32_t family) {
    switch (family) {
        case 14: case 15: case 17: case 19: case 30: case 31: case 32: case 34: case 35: case 36: case 37:
            return true;
        default:
            return in(family, 1, 8) || in(family, 21, 26) || in(family, 70, 80);
    }
}

// Rules shared by both forms; `strict` picks the prefix-16 rule.
uint8_t class_of(uint32_t code, bool strict) {
    // Tested first, since the prefix switch would otherwise give 11340000 to class 0 and 17400000
    // to class 5.
    if (is_classless_code(code)) return kNoClass;
    // These six-digit codes must be caught before the next line, which turns away everything that
    // does not have eight digits starting with 1.
    if (in(code, 100510, 103500) || in(code, 109300, 109362)) return 6;
    if (!in(code, 10000000, 19999999)) return kNoClass;
    // The third and fourth digits: 16150000 gives family 15.
    const uint32_t family = (code / 10000) % 100;
    if (family == 0) return in(code, 16001100, 16001399) ? 6 : kNoClass;
    switch (code / 1000000) {
        case 11: return 0;
        case 12: return 1;
        // Prefixes 13 and 14 map to 3 and 2, so the index is not simply the prefix minus 11.
        // class_job_id holds the same swap in reverse, and the two must change together.
        case 13: return 3;
        case 14: return 2;
        case 15: return 4;
        case 16: return !strict || is_elementalist_family(family) ? 6 : kNoClass;
        case 17: return 5;
        case 18: return 7;
        case 19: return 8;
        default: return kNoClass;
    }
}

}  // namespace

// Clamping to 9 sends any out-of-range index to the empty name instead of past the array.
std::string_view class_job_name(uint8_t class_index) { return kJobNames[std::min<uint8_t>(class_index, 9)]; }
std::string_view class_english_name(uint8_t class_index) { return kEnglishNames[std::min<uint8_t>(class_index, 9)]; }

uint8_t match_korean_class_name(std::string_view text) {
    for (uint8_t i = 0; i < kNoClass; ++i) {
        if (kJobNames[i] == text) return i;
    }
    return kNoClass;
}

uint32_t class_job_id(uint8_t class_index) {
    constexpr std::array<uint32_t, 10> kJobIds = {11, 12, 14, 13, 15, 17, 16, 18, 19, 0};
    return kJobIds[std::min<uint8_t>(class_index, 9)];
}

uint8_t class_of_skill_code(uint32_t code) { return class_of(code, true); }
uint8_t class_by_prefix(uint32_t code) { return class_of(code, false); }

uint8_t class_of_skill_codes(std::span<const uint32_t> codes) {
    if (codes.empty()) return kNoClass;
    const uint8_t first = class_of_skill_code(codes.front());
    // A first code without a class ends the search, so a list of nothing but classless codes is
    // not taken as agreement.
    if (first == kNoClass) return kNoClass;
    for (uint32_t code : codes) {
        if (is_classless_code(code) || class_of_skill_code(code) != first) return kNoClass;
    }
    return first;
}

bool is_summon_skill_code(uint32_t code) { return in_any(code, kSummonSkillRanges); }

bool is_player_skill_code(uint32_t code) { return in(code, 3000000, 3999999) || in(code, 11000000, 19999999); }

bool is_installed_effect_skill(uint32_t code) { return is_installed_base(base_code(code)); }

uint32_t expand_short_skill_code(uint32_t code) {
    // Compared as signed: codes of 2^31 and above are never short forms. The
    // product stays below 10^8, so it cannot overflow.
    if (static_cast<int32_t>(code) > 999999 || static_cast<int32_t>(code) < 0) return code;
    const uint32_t expanded = code * 100;
    // 141712 becomes 14171200, whose base 14170000 is listed, so the long form is returned. 151234
    // would give base 15120000, which is not listed, so it comes back unchanged.
    return is_installed_base(base_code(expanded)) ? expanded : code;
}

bool is_spirit_mob_code(uint32_t mob_code) { return in_any(mob_code, kSpiritMobRanges); }

uint8_t summon_class_of(std::span<const uint32_t> skill_codes, std::optional<uint32_t> mob_code) {
    // A spirit mob code is enough by itself; the skill codes are not looked at.
    if (mob_code && is_spirit_mob_code(*mob_code)) return 6;
    bool any_summon = false;
    bool all_summon_or_short = true;
    for (uint32_t code : skill_codes) {
        const bool summon = is_summon_skill_code(code);
        any_summon = any_summon || summon;
        if (!summon && !is_short_code(code)) all_summon_or_short = false;
    }
    // Short codes are tolerated beside a summon code but prove nothing alone, so at least one real
    // summon code is required. An empty list fails here and ends as kNoClass below.
    if (any_summon && all_summon_or_short) return 6;

    std::vector<uint32_t> prepared;
    prepared.reserve(skill_codes.size());
    for (uint32_t code : skill_codes) {
        const uint32_t expanded = expand_short_skill_code(code);
        // Short codes that did not expand are dropped and have no say in the result.
        if (!is_short_code(expanded)) prepared.push_back(expanded);
    }
    if (prepared.empty()) return kNoClass;
    for (uint32_t code : prepared) {
        // One ordinary skill rules out an installed effect. For example, 141712 and 14180010 both
        // pass and agree on class 2, whereas adding 14010000 gives kNoClass.
        if (!is_installed_effect_skill(code)) return kNoClass;
    }
    return class_of_skill_codes(prepared);
}

}  // namespace gamedata
