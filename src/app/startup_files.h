#pragma once
// The folders and small files the program starts from: the data folder, the
// read-only reference-data folder and the files read from both at start-up.
// Each loader logs what it finds and never fails: a missing or bad file
// leaves its value empty and the file untouched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <vector>

#include "app/boss_skill_names.h"
#include "common/reference_data.h"

namespace app {

inline constexpr const char* kRootTarget = "movrix_dps_lib";
inline constexpr const char* kDotSkillIdsFileName = "dot_skill_ids.json";
inline constexpr const char* kSkillFamiliesFileName = "heal_skill_families.json";

// Skill codes of the damage-over-time skills.
using DotSkillSet = std::unordered_set<uint32_t>;

struct SkillFamilies {
    std::unordered_set<uint32_t> heal;
    std::unordered_set<uint32_t> damage;
};

// The user's application-data folder joined with "movrix-dps-meter"; when
// that folder cannot be named, warns and falls back to a private folder
// under the temporary folder.
std::filesystem::path choose_data_folder();

// The folder of the running executable, when it can be told.
std::optional<std::filesystem::path> executable_folder();

// Where the reference data may be, in the order tried: beside the
// executable ("data"), the installed share folder next to it, the source
// tree seen from the build folder, "data" and "../data" from the working
// folder, and the system-wide "/usr/share/movrix-dps-meter".
std::vector<std::filesystem::path> reference_data_candidates(const std::filesystem::path& resource_folder);

// The first candidate that exists, holds "i18n/skills" and that no other
// user can change (a folder another user could write is skipped with a
// warning), kept as built; else the copy compiled into the program, so that a program started from
// any folder loads the same tables; none (with a warning) only when the
// build holds no copy either.
std::optional<common::ReferenceData> find_reference_data_folder(
    const std::filesystem::path& resource_folder,
    const std::optional<common::ReferenceData>& built_in = common::built_in_reference_data());

// "dot_skill_ids.json": an array of signed 32-bit skill codes.
DotSkillSet load_dot_skill_ids(const common::ReferenceData& reference_data);

// "heal_skill_families.json": the integer members of its "heal" and "damage"
// arrays that fit 64 signed bits, each kept as its low 32 bits.
SkillFamilies load_skill_families(const common::ReferenceData& reference_data);

// "boss_skill_names.json" in the data folder; the empty record when it is
// missing or bad.
CommunityNames load_boss_names_cache(const std::filesystem::path& data_folder);

}  // namespace app
