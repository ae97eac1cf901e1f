#pragma once
// The two rDPS catalogues: the party-buff catalogue (buffs and target debuffs
// by base skill code, amplification per skill level) and the direct-effect
// catalogue of the global regions (effects by abnormal id, amplification per
// effect level split into named buckets). Both are parsed once on first use
// and read without a lock afterwards; a document that cannot be read leaves
// its catalogue empty with a logged reason.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/reference_data.h"
#include "common/result.h"

namespace gamedata {

// Names of the compiled-in documents, and of fuller ones that may be put in
// the reference-data folder in their place.
inline constexpr const char* kPartyBuffCatalogFileName = "rdps_party_buffs.json";
inline constexpr const char* kGlobalEffectCatalogFileName = "rdps_global_effects.json";

// The text of a catalogue document: the file `file_name` of the reference
// data's folder when one was found and holds it, else the compiled-in
// document of that name. A file that is there but unreadable gives way to
// the compiled-in one.
Result<std::string> catalog_document_text(const std::optional<common::ReferenceData>& reference_data,
                                          std::string_view file_name);

// ---------------------------------------------------------------------------
// Party-buff catalogue.

struct AmpLevel {
    int32_t level = 0;
    double amp = 0;  // percent
    bool operator==(const AmpLevel&) const = default;
};

struct CatalogBuff {
    // Entries whose group texts are equal share a number (stable for one run).
    std::optional<uint32_t> exclusive_group;
    std::vector<AmpLevel> levels;  // ascending by level
    bool party_amp = false;
    bool owner_only = false;
    bool crit_damage_taken = false;
};

using PartyBuffCatalog = std::unordered_map<int32_t, CatalogBuff>;

Result<PartyBuffCatalog> parse_party_buff_catalog(std::string_view json_text);

// The table of a document, or an empty table (rDPS off) with a logged reason.
PartyBuffCatalog party_buff_catalog_from(std::string_view json_text);

// Built on the first call, from `reference_folder` when that call names one
// and it holds the document, else from the compiled-in document.
const PartyBuffCatalog& load_party_buff_catalog(
    const std::optional<common::ReferenceData>& reference_data = std::nullopt);

// Skill code divided by 10000 (truncating toward zero) times 10000.
int32_t base_skill_code(int32_t skill_code);
// (code - base) / 10, truncating toward zero.
int32_t skill_level_of(int32_t skill_code);
const CatalogBuff* find_party_buff(int32_t skill_code);
// The amp of the last level not above `level`; the lowest level's below it;
// 0 for an entry without levels.
double amp_at_level(const CatalogBuff& entry, int32_t level);

// ---------------------------------------------------------------------------
// Direct-effect catalogue.

using BucketTable = std::unordered_map<std::string, double>;

struct GlobalAmp {
    double normal = 0;
    double critical = 0;
    BucketTable normal_buckets;
    BucketTable critical_buckets;
};

struct GlobalEffect {
    bool target_debuff = false;
    std::string group;
    std::unordered_map<uint8_t, GlobalAmp> by_level;
};

using GlobalEffectCatalog = std::unordered_map<uint32_t, GlobalEffect>;

Result<GlobalEffectCatalog> parse_global_effect_catalog(std::string_view json_text);
// The table of a document, or an empty table (no global crediting) with a
// logged reason.
GlobalEffectCatalog global_effect_catalog_from(std::string_view json_text);
const GlobalEffectCatalog& load_global_effect_catalog(
    const std::optional<common::ReferenceData>& reference_data = std::nullopt);

const GlobalEffect* find_global_effect(uint32_t effect_id);
// Exactly that level; no nearest-level rule.
const GlobalAmp* amp_of_level(const GlobalEffect& effect, std::optional<uint8_t> level);

// The group text read as an unsigned 64-bit number (optional "+", digits).
std::optional<uint64_t> parse_effect_group(std::string_view text);

// Bucket name -> entity -> accumulated percent. Keys point into the
// catalogue, which lives as long as the program.
struct RdpsCreditMap {
    std::unordered_map<std::string_view, std::unordered_map<uint32_t, double>> buckets;
};

// Adds percent x share for each finite positive bucket of the hit's side
// (critical or normal) to `map[bucket][entity]`.
void credit_rdps_share(bool critical, RdpsCreditMap& map, const GlobalAmp* amp, uint32_t entity, double share);
// Empties the map for the next hit.
void drop_rdps_credit_map(RdpsCreditMap& map);

}  // namespace gamedata
