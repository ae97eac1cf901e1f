/*
 * Builds the display name of a dungeon from a JSON table. The one-argument lookup supplies the
 * embedded table, parsed on first use and kept, and passes it to the two-argument one, which finds
 * the entry and joins its name with whatever details it has. A table that fails to load becomes an
 * empty object, so lookups find nothing instead of failing.
 */
#include "gamedata/party_dungeons.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "common/embedded.h"
#include "common/json.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kPartyDungeonsDocument = "data/party_dungeons.json";

const nlohmann::json& dungeon_table() {
    static const nlohmann::json table = [] {
        const auto text = common::embedded_file(kPartyDungeonsDocument);
        if (!text) return nlohmann::json::object();
        auto parsed = common::json::parse_strict(*text);
        if (!parsed || !parsed->is_object()) {
            LOG_WARN("gamedata::party_dungeons", "{} cannot be read, party rooms show no dungeon names: {}",
                     kPartyDungeonsDocument, parsed ? std::string("the document is not an object") : parsed.error());
            return nlohmann::json::object();
        }
        return std::move(*parsed);
    }();
    return table;
}

// A member of another type counts as absent. The pointer leads into the entry, so it lasts only as
// long as that does.
const nlohmann::json* string_member(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> party_dungeon_name(const nlohmann::json& table, uint32_t dungeon_id) {
    if (!table.is_object()) return std::nullopt;
    auto entry = table.find(std::to_string(dungeon_id));
    if (entry == table.end() || !entry->is_object()) return std::nullopt;
    const nlohmann::json* name = string_member(*entry, "name");
    if (!name) return std::nullopt;
    std::vector<std::string> parts;
    if (const auto* difficulty = string_member(*entry, "difficulty")) parts.push_back(difficulty->get<std::string>());
    if (const auto* mode = string_member(*entry, "mode")) {
        const std::string text = mode->get<std::string>();
        bool repeated = false;
        // A mode already contained in the difficulty adds nothing: "Hard Raid" with mode "Raid"
        // stays one part. The match is case-sensitive.
        for (const auto& part : parts) repeated = repeated || part.find(text) != std::string::npos;
        if (text != "Advanced" && !repeated) parts.push_back(text);
    }
    if (auto stage = entry->find("stage"); stage != entry->end() && stage->is_number_integer()) {
        // Negative stages are left out. Unsigned values are read as such, since one above the
        // signed 64-bit range would come out wrong as int64_t.
        if (stage->is_number_unsigned() || stage->get<int64_t>() >= 0) {
            parts.push_back("Stage " + (stage->is_number_unsigned() ? std::to_string(stage->get<uint64_t>())
                                                                     : std::to_string(stage->get<int64_t>())));
        }
    }
    std::string out = name->get<std::string>();
    if (parts.empty()) return out;
    out += " (";
    // Difficulty "Hard", no mode and stage 3 give "Name (Hard · Stage 3)".
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += " \u00B7 ";
        out += parts[i];
    }
    out += ")";
    return out;
}

std::optional<std::string> party_dungeon_name(uint32_t dungeon_id) {
    return party_dungeon_name(dungeon_table(), dungeon_id);
}

}  // namespace gamedata
