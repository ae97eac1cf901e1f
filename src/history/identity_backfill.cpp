/*
 * Fills gaps in a fight record from the live store, under one shared lock. The record is first
 * matched to the fight the store holds for that target. Each actor the store knows as a player is
 * then given its name, class, server tag and combat power, with values found by entity id
 * preferred over those found by name. Only if some actor or skill row changed are the record's
 * server, region and job lists brought up to date.
 */
#include "history/identity_backfill.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "gamedata/skill_codes.h"
#include "history/name_util.h"
#include "logging/logger.h"
#include "store/identities.h"

namespace history {
namespace {

constexpr const char* kIdentityBackfillLog = "store::data_storage";

// For id 42 the names "", "42" and "#42" are placeholders, while "042" is not.
bool is_placeholder(std::string_view nickname, int32_t id) {
    const std::string number = std::to_string(id);
    return nickname.empty() || nickname == number || (nickname.size() == number.size() + 1 && nickname[0] == '#' &&
                                                      nickname.substr(1) == number);
}

template <typename Map, typename Key>
const typename Map::mapped_type* find_in(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool backfill_fight_identities(store::StoreLock& lock, FightRecord& record) {
    // Held until return, so nothing called below may lock this mutex again on the same thread. The
    // helpers used here take the data itself, not the StoreLock.
    std::shared_lock read(lock.mutex);
    const store::DataStorage& s = lock.data;
    const auto* fight = find_in(s.target_fights, static_cast<store::EntityId>(record.target_id));
    if (!fight || fight->first_hit_ms != record.start_time_ms) return false;

    bool changed = false;
    for (auto& actor : record.actors) {
        const bool placeholder = is_placeholder(actor.nickname, actor.actor_id);
        const auto id = static_cast<store::EntityId>(actor.actor_id);
        if (!s.players.contains(id) || s.summons.contains(id)) continue;
        const std::string* name = find_in(s.nicknames, id);
        if (!name || name->empty() || digits_only(*name)) continue;
        // A real name that differs from the store's is kept and the actor is skipped whole, so
        // another player's class, tag or power is not written onto it.
        if (!placeholder && actor.nickname != *name) continue;
        if (actor.nickname != *name) {
            actor.nickname = *name;
            changed = true;
        }

        std::optional<uint8_t> class_index;
        // The entity's own class wins. A class found by name counts only when the store does not
        // hold that name as ambiguous.
        if (const auto* k = find_in(s.class_by_entity, id)) {
            class_index = *k;
        } else if (const auto* k = find_in(s.class_by_name, *name); k && !store::nickname_is_ambiguous(s, *name)) {
            class_index = *k;
        }
        if (class_index && *class_index < gamedata::kNoClass) {
            const std::string_view job = gamedata::class_job_name(*class_index);
            const auto job_id = static_cast<int32_t>(gamedata::class_job_id(*class_index));
            if (actor.job != job || actor.job_id != job_id) {
                actor.job = std::string(job);
                actor.job_id = job_id;
                changed = true;
            }
            // Runs even when the actor's job was already right, so rows that disagree with their
            // actor are corrected too.
            for (auto& row : record.details.skills) {
                if (row.actor_id == actor.actor_id && row.job != actor.job) {
                    row.job = actor.job;
                    changed = true;
                }
            }
        }

        const std::string* tag = find_in(s.server_tags, id);
        if (!tag) tag = find_in(s.party_tag_by_name, *name);
        if (tag && actor.server_tag != *tag) {
            actor.server_tag = *tag;
            changed = true;
        }

        std::optional<int64_t> cp;
        if (const auto* v = find_in(s.combat_power_by_entity, id)) {
            // Clamped before the cast, so a value above INT64_MAX cannot turn negative.
            cp = static_cast<int64_t>(std::min<uint64_t>(*v, INT64_MAX));
        } else if (const auto* v = find_in(s.combat_power_by_name, *name)) {
            cp = *v;
        }
        if (cp && actor.cp != *cp) {
            actor.cp = *cp;
            changed = true;
        }
    }
    // The server and region below are therefore filled only alongside an actor or row change.
    if (!changed) return false;

    if (s.own_char_name && s.local_player_id && static_cast<int64_t>(static_cast<int32_t>(s.own_actor_id)) == *s.local_player_id) {
        const auto own = static_cast<int32_t>(s.own_actor_id);
        for (const auto& actor : record.actors) {
            // The own character must appear in the record under both its id and its name before
            // the store's server and region are taken as the fight's. Values already present stay.
            if (actor.actor_id != own || actor.nickname != *s.own_char_name) continue;
            if (record.server_id == 0) record.server_id = s.local_server_id.value_or(0);
            if (record.region.empty()) record.region = s.region.value_or("");
            break;
        }
    }
    // Sets sort the lists and drop repeats: job ids 3, 1, 3, 0 become 1, 3.
    std::set<std::string> jobs;
    std::set<int32_t> job_ids;
    for (const auto& actor : record.actors) {
        if (!actor.job.empty()) jobs.insert(actor.job);
        if (actor.job_id >= 1) job_ids.insert(actor.job_id);
    }
    record.jobs.assign(jobs.begin(), jobs.end());
    record.job_ids.assign(job_ids.begin(), job_ids.end());
    LOG_INFO(kIdentityBackfillLog, "[IDENTITY_BACKFILL] fight={} revision={}", record.id, s.force_generation);
    return true;
}

}  // namespace history
