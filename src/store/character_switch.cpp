// The own character: the switch to another character and what each
// own-character packet settles (combat-power owner, own name, resource owner,
// checklist character, field-boss scope, the own name file).

#include <algorithm>
#include <filesystem>

#include "common/file_io.h"
#include "common/unicode_text.h"
#include "gamedata/game_servers.h"
#include "gamedata/region.h"
#include "logging/logger.h"
#include "store/character_switch.h"
#include "store/field_boss_timers.h"
#include "store/identities.h"
#include "store/internal.h"

namespace store {

using namespace internal;

namespace {

// Both ends count: with the clock at 100,000, a pending power reading from 70,000 is adopted,
// while one from 69,999 or from after 100,000 is thrown away.
constexpr int64_t kPendingPowerMaxAgeMs = 30'000;
constexpr int64_t kCarriedPositionMaxAgeMs = 2000;
// Limits on the age of a pending resource reading when a character is identified: it may be
// stamped up to 2000 ms after the identification or up to 15,000 ms before it.
constexpr int64_t kResourceReadingBeforeMs = 2000;
constexpr int64_t kResourceReadingAfterMs = 15'000;

// The hook lives in a function-local static, so it exists from the first call on, whichever of
// setter and switch comes first. It is empty until set, which is why the switch tests it before
// calling.
std::function<void()>& assist_reset_hook() {
    static std::function<void()> hook;
    return hook;
}

std::string debug_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", quote_text(*text)) : std::string("None");
}

// Builds the store that follows a switch: empty, with what a switch carries.
StoreFields next_session(StoreFields& old, int64_t now) {
    // A field not named below starts at its default, so a new field that has to survive a switch
    // needs its own line here. Several values are moved out of `old`, so the caller has to replace
    // it right afterwards.
    StoreFields next;
    next.assist_enabled = old.assist_enabled;
    next.boss_assist_enabled = old.boss_assist_enabled;
    next.player_assist_enabled = old.player_assist_enabled;
    next.replay_enabled = old.replay_enabled;
    next.pvp_targets_mode = old.pvp_targets_mode;
    next.store_generation = old.store_generation + 1;
    next.identity_generation = old.identity_generation + 1;
    next.heal_skill_families = std::move(old.heal_skill_families);
    next.damage_skill_families = std::move(old.damage_skill_families);
    next.bonuses_by_character = std::move(old.bonuses_by_character);
    next.pending_login_bonuses = std::move(old.pending_login_bonuses);
    next.region = std::move(old.region);
    // Power, pending power and owner cross together in two cases: the marker was seen, or no owner
    // was named yet. Otherwise the numbers belong to the character being left and stay behind.
    if (old.combat_power_marker_seen || !old.combat_power_owner_name) {
        next.own_combat_power = old.own_combat_power;
        next.pending_own_combat_power = old.pending_own_combat_power;
        next.combat_power_owner_name = std::move(old.combat_power_owner_name);
        next.combat_power_owner_server = old.combat_power_owner_server;
        next.combat_power_marker_seen = old.combat_power_marker_seen;
    }
    const int64_t position_age = saturating_sub(now, old.own_position.time_ms);
    if (old.own_position.time_ms > 0 && position_age >= 0 && position_age <= kCarriedPositionMaxAgeMs) {
        next.own_position = old.own_position;
    }
    // Has to follow the copying of both flags, since the new recorder starts from its defaults and
    // takes its wanted state from them.
    replay::apply_replay_wanted_state(next.replay_recorder, next.replay_enabled, next.pvp_targets_mode);
    return next;
}

// The region a server id implies, else the store's region.
std::optional<std::string> region_for(StoreLock& store, ServerId server) {
    // Takes the store's mutex itself, so switch_character calls it only after its write lock is
    // gone.
    if (auto implied = gamedata::global_region_of_server(server)) return std::string(*implied);
    std::shared_lock lock(store.mutex);
    return store.data.region;
}

// Ties a pending resource reading to the character just identified. With `now` at 20,000, a
// reading from 5,000 or 22,000 is confirmed, one from 4,999 is dropped unconfirmed, and one from
// 22,001 stays pending for a later identification.
void pair_resource_owner(DataStorage& s, ServerId server, std::string_view nickname, int64_t now) {
    std::lock_guard lock(s.odyle_tracker.mutex);
    OdyleTracker& owner = s.odyle_tracker.value;
    const std::string trimmed(common::trim_white_space(nickname));
    // An identification older than the current binding is ignored, so late data cannot hand the
    // resources back to an earlier character.
    if (server == 0 || trimmed.empty() || now <= 0 || (owner.binding && now < owner.binding->at_ms)) return;
    if (owner.confirmed && (owner.confirmed->server != server || owner.confirmed->name != trimmed)) owner.confirmed.reset();
    if (owner.pending) {
        const int64_t age = saturating_sub(now, owner.pending->at_ms);
        if (age >= -kResourceReadingBeforeMs) {
            if (age <= kResourceReadingAfterMs) owner.confirmed = OdyleTracker::Confirmed{trimmed, now, server, owner.pending->reading};
            owner.pending.reset();
        }
    }
    owner.binding = OdyleTracker::Binding{trimmed, now, server};
}

// Writes the own name file when the name differs from what was last written.
void write_own_name_file(DataStorage& s, std::string_view nickname) {
    std::unique_lock lock(s.data_dir.mutex);
    if (!s.data_dir.value || s.own_name_file_text == nickname) return;
    auto written = common::replace_file_atomically(std::filesystem::path(*s.data_dir.value) / kOwnNameFile, nickname);
    // Remembered only after a successful write, so a failed one is tried again at the next call
    // even if the name is unchanged.
    if (written) s.own_name_file_text = std::string(nickname);
}

}  // namespace

void set_assist_reset_hook(std::function<void()> hook) { assist_reset_hook() = std::move(hook); }

// Settles the store's fields under one write lock, then releases it before the resource owner,
// checklist, field-boss scope and name file are handled under their own locks.
void switch_character(StoreLock& store, EntityId actor, std::string_view nickname, std::optional<ServerId> server) {
    auto& s = store.data;
    bool switched = false;
    std::optional<ServerId> local_server;
    {
        WriteLock lock(store.mutex);
        // Before the first identification the cached name stands in, so a different character at
        // start-up also counts as a switch. A server difference counts only when both servers are
        // known.
        const std::optional<std::string> previous = s.own_char_name ? s.own_char_name : s.cached_own_name;
        switched = (previous && *previous != nickname) || (server && s.local_server_id && *s.local_server_id != *server);
        const int64_t now = store_now_ms();
        if (switched) {
            LOG_INFO(kTarget,
                     "[CHARACTER_SWITCH] previous={} next={} actor={} server={}; discarding previous session entities and "
                     "attribution",
                     debug_text(previous), quote_text(nickname), actor,
                     server ? fmt::format("Some({})", *server) : std::string("None"));
            StoreFields next = next_session(s, now);
            // Replaces only the StoreFields part; the members outside it, such as the two
            // counters, the resources and the checklist, survive the assignment and are handled
            // one by one below.
            static_cast<StoreFields&>(s) = std::move(next);
            s.damage_generation.fetch_add(1);
            s.effect_sequence.fetch_add(1);
            if (auto& hook = assist_reset_hook()) hook();
            {
                std::unique_lock resources(s.account_resources.mutex);
                s.account_resources.value = AccountResources{};
            }
            {
                // The pending reading is kept on purpose of the pairing further down, which can
                // still confirm it for the new character.
                std::lock_guard owner(s.odyle_tracker.mutex);
                s.odyle_tracker.value.binding.reset();
                s.odyle_tracker.value.confirmed.reset();
            }
            {
                std::lock_guard checklist(s.checklist.mutex);
                deactivate_checklist_character(s.checklist.value);
            }
        }

        if (server) s.local_server_id = *server;
        const std::optional<ServerId> effective = server ? server : s.local_server_id;
        // Name and server both have to match, so a server that becomes known later also discards
        // the stored power. The pending reading survives a mismatch only if the marker was seen.
        if (s.combat_power_owner_name &&
            (*s.combat_power_owner_name != nickname || s.combat_power_owner_server != effective)) {
            s.own_combat_power.reset();
            if (!s.combat_power_marker_seen) s.pending_own_combat_power.reset();
        }
        s.combat_power_owner_name = std::string(nickname);
        s.combat_power_owner_server = effective;
        // The exchange empties the pending slot whatever its age, so a reading that is too old is
        // not tested again.
        if (auto pending = std::exchange(s.pending_own_combat_power, std::nullopt)) {
            const int64_t age = saturating_sub(now, pending->second);
            if (age >= 0 && age <= kPendingPowerMaxAgeMs) s.own_combat_power = pending->first;
        }
        s.combat_power_marker_seen = false;
        if (server) s.entity_server[actor] = *server;

        // The identity generation rises for a first name, a new actor or a new name; a repeat of
        // the same identity leaves it alone.
        if (!s.own_char_name) {
            s.identity_generation += 1;
        } else if (s.own_actor_id != actor) {
            s.main_target = 0;
            s.identity_generation += 1;
        } else if (*s.own_char_name != nickname) {
            s.identity_generation += 1;
        }
        s.own_actor_id = actor;
        s.own_char_name = std::string(nickname);
        if (s.inferred_self_name && *s.inferred_self_name != nickname) {
            LOG_INFO(kTarget, "[OWN_CHAR] clearing mis-inferred self name {} (authoritative='{}')",
                     debug_text(s.inferred_self_name), log_text(nickname));
            s.inferred_self_name.reset();
        }
        std::optional<std::string> stale = std::exchange(s.cached_own_name, std::string(nickname));
        // A name also known as a class or party entry is left on its entities; only an otherwise
        // unknown leftover is removed.
        if (stale && *stale != nickname && !s.class_by_name.contains(*stale) && !s.bound_party_names.contains(*stale)) {
            // Collected first, because erasing from `nicknames` inside the loop over it would
            // invalidate the loop's iterator.
            std::vector<EntityId> carriers;
            for (const auto& [entity, name] : s.nicknames) {
                if (name == *stale) carriers.push_back(entity);
            }
            for (EntityId entity : carriers) {
                s.nicknames.erase(entity);
                s.page_nicknames.erase(entity);
                LOG_INFO(kTarget, "[OWN_CHAR] dropped stale cached name '{}' from entity {} (authoritative='{}')",
                         log_text(*stale), signed_id(entity), log_text(nickname));
            }
        }
        local_server = s.local_server_id;
    }

    const int64_t now = store_now_ms();
    // A checklist key needs a server, so the binding is dropped; updates that follow are queued
    // until a character is activated.
    if (!server) {
        std::lock_guard checklist(s.checklist.mutex);
        deactivate_checklist_character(s.checklist.value);
    }
    if (local_server) pair_resource_owner(s, *local_server, nickname, now);
    if (server && local_server) {
        if (auto region = region_for(store, *server)) {
            std::lock_guard checklist(s.checklist.mutex);
            activate_checklist_character(s.checklist.value, *region, *server, nickname, now);
        }
    }
    if (local_server) {
        bind_field_boss_scope(local_server_scope(store));
    } else if (switched) {
        // Without a server no new scope can be formed, so the former character's scope is unbound;
        // without a switch it stays bound.
        bind_field_boss_scope(std::nullopt);
    }
    write_own_name_file(s, nickname);
}

}  // namespace store
