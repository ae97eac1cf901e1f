#pragma once
// The localised name tables (skills, buffs, NPCs) and their loader from the
// reference data (a folder found, or the copy built into the program).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/reference_data.h"

namespace i18n {

struct SkillNameTable {
    mutable std::shared_mutex mutex;
    std::unordered_map<int32_t, std::string> names;
    // Raised under the lock by every refill, so that readers may keep what
    // they looked up until it changes.
    std::atomic<uint64_t> revision{0};
};

// Always English.
struct BuffNameTable {
    mutable std::shared_mutex mutex;
    std::unordered_map<uint32_t, std::string> names;
};

// Created empty at start, shared for the program's life; each table keeps
// its own lock.
struct NameTables {
    std::shared_ptr<SkillNameTable> skill_names = std::make_shared<SkillNameTable>();
    std::shared_ptr<BuffNameTable> buff_names = std::make_shared<BuffNameTable>();
};

struct NpcName {
    std::string name;
    bool is_boss = false;
};
using NpcNames = std::unordered_map<int32_t, NpcName>;

// Replaces the whole content of the entity name table with the NPC names of
// a usable NPC file (the table belongs to the entity store).
using NpcNameSink = std::function<void(NpcNames)>;

// The Chinese codes a setting may hold from the earlier meter and the tray's
// labels ("zh-CN", "zh-TW", ASCII letter case ignored) as the script codes
// the name files and skill-text catalogues are kept under ("zh-Hans",
// "zh-Hant"); any other text as it is.
std::string_view script_language(std::string_view language);

// "en", "ko", "ru", "de", "ja", "es", "fr", "pt", "zh-Hans", "zh-Hant" as
// they are (case matters), "zh-CN" and "zh-TW" as their script codes;
// anything else "en".
std::string_view normalize_language(std::string_view language);

// An optional sign and decimal digits that fit 32 signed bits.
std::optional<int32_t> read_decimal_id(std::string_view key);
// Leading "0x" repeats, then "0X" repeats removed; an optional "+" and
// hexadecimal digits that fit 32 unsigned bits.
std::optional<uint32_t> read_buff_id(std::string_view key);

// Skill names from "i18n/skills/<lang>.json" (else "en.json"), buff names
// from "buff_names_en.json", NPC names from "i18n/npcs/<lang>.json" (else
// "en.json"). A table whose file is missing or unusable keeps what it held.
// Never fails; failures show only as missing names.
void load_language_tables(NameTables& tables, const NpcNameSink& npc_names, const common::ReferenceData& reference_data,
                          std::string_view language);

// Whether the skill table names the code; takes the table's read lock.
bool skill_known(const SkillNameTable& table, int32_t code);

// A copy of the code's name, or none when the table has none (or an empty
// one); takes the table's read lock for the lookup only.
std::optional<std::string> skill_name(const SkillNameTable& table, int32_t code);

}  // namespace i18n
