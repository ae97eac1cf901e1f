// The page's local identity commands: the id and the nickname the page
// binds as the player's own. Each lock is held for one step only.

#include <algorithm>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "store/identities.h"
#include "store/internal.h"
#include "store/local_identity.h"
#include "store/local_player.h"

namespace store {

using namespace internal;

namespace {

constexpr std::string_view kRootTarget = "movrix_dps_lib";

// Binds the page's id: generation +1 when it changes, then the self merge.
void bind_page_actor(DataStorage& s, int64_t actor_id) {
    // An empty id differs from every number, so the first binding raises the generation too;
    // binding the same id again does not.
    if (s.local_player_id != actor_id) {
        s.identity_generation += 1;
        s.local_player_id = actor_id;
    }
    // The id now comes from the page, so fix_self_class, which replaces only promoted ids, leaves
    // it alone. The merge below runs even when the id is unchanged.
    s.self_promoted = false;
    merge_self_proxy(s, static_cast<EntityId>(actor_id));
}

}  // namespace

void bind_local_actor_id(StoreLock& store, int64_t actor_id) {
    auto& s = store.data;
    if (actor_id <= 0) {
        LOG_INFO(kRootTarget, "bind_local_actor_id: cleared");
        WriteLock lock(store.mutex);
        // The generation rises only when an id was really bound, so clearing twice counts once.
        if (s.local_player_id) s.identity_generation += 1;
        s.local_player_id.reset();
        s.self_promoted = false;
        clear_self_proxy(s);
        // merge_self_proxy does nothing while an alias exists, so the aliases must go before a
        // later binding can merge again. Rows folded earlier stay under their canonical id.
        s.self_aliases.clear();
        return;
    }
    {
        ReadLock lock(store.mutex);
        // Binding the same id again ends here under the shared lock, without a merge. The lock is
        // released before the write lock is taken, so bind_page_actor compares the id once more.
        if (s.local_player_id == actor_id) return;
    }
    LOG_INFO(kRootTarget, "bind_local_actor_id: {}", actor_id);
    WriteLock lock(store.mutex);
    bind_page_actor(s, actor_id);
}

// The page's name passes four tests in turn: the own-character name, the strongest self-buff bar,
// a live holder of the same name, and whether anything changes. Only then are the id and the name
// written, in two lock steps.
void bind_local_nickname(StoreLock& store, int64_t actor_id, std::string_view nickname) {
    auto& s = store.data;
    const EntityId entity = static_cast<EntityId>(actor_id);
    // When the own-character record is for this id but has another name, the id is still bound and
    // only the page's name is dropped.
    if (auto own = own_character_name_copy(store);
        own && static_cast<int64_t>(own->first) == actor_id && own->second != nickname) {
        {
            WriteLock lock(store.mutex);
            bind_page_actor(s, actor_id);
        }
        LOG_INFO(kRootTarget, "bind_local_nickname: keep own-char name '{}' over frontend '{}' for {}",
                 log_text(own->second), log_text(nickname), actor_id);
        return;
    }
    // A full bar on another entity refuses the binding, unless that entity is an alias of the
    // page's id. With alias 500 -> 42, a bar on 500 still lets the page bind 42.
    if (auto bar = strongest_self_bar_entity(store); bar && *bar != entity) {
        bool proxy_of_actor;
        {
            ReadLock lock(store.mutex);
            auto alias = s.self_aliases.find(*bar);
            proxy_of_actor = alias != s.self_aliases.end() && alias->second == entity;
        }
        if (!proxy_of_actor) {
            LOG_INFO(kRootTarget, "bind_local_nickname: ignore '{}' for {} — self-buff bar says the local body is {}",
                     log_text(nickname), actor_id, signed_id(*bar));
            return;
        }
    }
    if (!nickname.empty()) {
        bool owned = false;
        {
            ReadLock lock(store.mutex);
            for (const auto& entry : s.nicknames) {
                const EntityId holder = entry.first;  // clang 14 cannot capture structured bindings
                const std::string& name = entry.second;
                if (holder == entity || name != nickname || s.dead.contains(holder)) continue;
                bool live = s.live_party.contains(holder);
                if (!live && s.players.contains(holder)) {
                    // Outside the live party, a player counts as live once some fight has a row in
                    // which it dealt or took at least 1 damage.
                    live = std::any_of(s.target_fights.begin(), s.target_fights.end(), [&](const auto& fight) {
                        auto row = fight.second.actors.find(holder);
                        return row != fight.second.actors.end() &&
                               (row->second.damage >= 1 || row->second.damage_received >= 1);
                    });
                }
                if (!live) continue;
                // The name on the local id, the proxy, an alias or the id an alias leads to is our
                // own and therefore no clash.
                const bool ours = is_local_id(s, holder) || s.self_proxy_id == holder || s.self_aliases.contains(holder) ||
                                  std::any_of(s.self_aliases.begin(), s.self_aliases.end(),
                                              [&](const auto& alias) { return alias.second == holder; });
                if (ours) continue;
                owned = true;
                break;
            }
        }
        if (owned) {
            LOG_INFO(kRootTarget, "bind_local_nickname: reject '{}' for {} — name belongs to another live party member",
                     log_text(nickname), actor_id);
            return;
        }
    }
    const std::optional<std::string> current = player_name_of(store, entity);
    {
        ReadLock lock(store.mutex);
        // An entity without a name gives an empty optional, which differs even from an empty
        // nickname, so that case goes on to the bind.
        if (s.local_player_id == actor_id && current == nickname) return;
    }
    LOG_INFO(kRootTarget, "bind_local_nickname: {} -> '{}' (was {})", actor_id, log_text(nickname),
             current ? fmt::format("Some({})", quote_text(*current)) : std::string("None"));
    {
        WriteLock lock(store.mutex);
        bind_page_actor(s, actor_id);
    }
    WriteLock lock(store.mutex);
    s.page_nicknames[entity] = std::string(nickname);
    bind_nickname(s, entity, nickname, true, false);
}

}  // namespace store
