/*
 * Fills in the local player's nickname in the details map once a chain of guards has passed. Each
 * guard returns early and leaves the map untouched, so the single write at the end happens only
 * when the id, the entry, the name and the roster all agree. The last two refusals are logged
 * because they concern a usable name that was turned down.
 */
#include "analysis/owner_names.h"

#include <algorithm>

#include "common/text.h"
#include "logging/logger.h"

namespace analysis {
namespace {

constexpr std::string_view kOwnerNamesLog = "movrix_dps_lib::combat::dps_calculator";

// True for an empty text as well, so a missing nickname and a numeric placeholder such as "1234"
// pass the same test, while "12a" does not.
bool digits_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool name_held_by_other_actor(const DetailsActorMap& actors, store::EntityId entity, std::string_view name) {
    return std::any_of(actors.begin(), actors.end(),
                       [&](const auto& entry) { return entry.first != entity && entry.second.nickname == name; });
}

void restore_owner_names(DetailsActorMap& actors, std::optional<int64_t> local_player_id,
                         std::optional<std::string> own_character_name,
                         const store::HashMap<std::string, store::ClassIndex>& roster) {
    if (!local_player_id || *local_player_id < 1) return;
    if (!own_character_name || common::trim_unicode_space(*own_character_name).empty()) return;
    const auto entity = static_cast<store::EntityId>(static_cast<uint64_t>(*local_player_id));
    const auto it = actors.find(entity);
    if (it == actors.end()) return;
    if (!digits_only(it->second.nickname)) return;  // already named
    const std::string& name = *own_character_name;
    const auto shown_id = static_cast<int32_t>(entity);
    // The trimming above only tests for a blank name; the lookup here and the final write use the
    // name untrimmed.
    if (!roster.contains(name)) {
        LOG_DEBUG(kOwnerNamesLog, "[OWNER_NAME] not restoring '{}' for entity {} \xE2\x80\x94 the name is not in the current roster",
                  name, shown_id);
        return;
    }
    if (name_held_by_other_actor(actors, entity, name)) {
        LOG_WARN(kOwnerNamesLog,
                 "[OWNER_NAME] not restoring '{}' for entity {} \xE2\x80\x94 another actor in this fight already carries it",
                 name, shown_id);
        return;
    }
    LOG_INFO(kOwnerNamesLog, "[OWNER_NAME] entity {} had no nickname \xE2\x80\x94 restored '{}' from the own-character cache",
             shown_id, name);
    it->second.nickname = name;
}

}  // namespace analysis
