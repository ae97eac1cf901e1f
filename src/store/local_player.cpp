// The local player: the self proxy and its promotion, the self-buff owner
// rule, the self merge and unmerge. Everything below but the three locking
// entry points runs inside a caller that holds the store's write lock.

#include <algorithm>

#include "logging/logger.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/internal.h"
#include "store/local_player.h"
#include "store/registry.h"
#include "store/target_windows.h"

namespace store {

using namespace internal;

namespace {

// The test is strictly greater: a proxy adopted at 0 is still valid at 120000 ms and expired at
// 120001.
constexpr int64_t kProxyTimeoutMs = 120'000;
// Counted back from the newest hit in any fight, not from the clock, so a pause without hits does
// not make a fight old.
constexpr int64_t kRecentCombatMs = 120'000;

// Widens the id with its sign, the form in which this file stores local_player_id: 42 stays 42,
// and 0xFFFFFFFF becomes -1. is_local_id compares the low 32 bits only, so it also matches an id
// the page gave unsigned.
int64_t sign_extended(EntityId entity) { return static_cast<int64_t>(signed_id(entity)); }

// The own-character name goes before the cached one. The answer is a reference into the store, so
// copy it before calling anything that may change either name.
const std::optional<std::string>& our_name(const DataStorage& s) {
    if (s.own_char_name) return s.own_char_name;
    return s.cached_own_name;
}

// The id and its time are set together, because proxy_expired treats a proxy without a time as one
// that never expires.
void adopt_proxy(DataStorage& s, EntityId actor, int64_t now) {
    s.self_proxy_id = actor;
    s.self_proxy_since_ms = now;
}

bool proxy_expired(const DataStorage& s, int64_t now) {
    return s.self_proxy_since_ms && saturating_sub(now, *s.self_proxy_since_ms) > kProxyTimeoutMs;
}

// Whether the entity of this record has a name that is not empty.
bool named(const DataStorage& s, const EntityRecord& record) {
    return (record.flags & kHasNickname) && !s.entities.name_at(record.name).empty();
}

// Whether the players but the owner, and the owner, have names: walked again
// only after a change to the players, their names or the owner. The
// re-anchoring and the class fix move the own character only onto a player
// without a name, so while every other player has one they have nothing to
// do; nor has the owner name while the owner has one and our name is known.
[[gnu::noinline]] void walk_named_roster(DataStorage& s) {
    NamedRoster& roster = s.named_roster;
    // With no local player the owner is -1, which no valid entity id (1 or more) equals.
    const int32_t owner = s.local_player_id ? static_cast<int32_t>(*s.local_player_id) : -1;
    // Every id in players must have an entity record, since the result of find is used unchecked.
    // With no players the answer is true, and the re-anchoring then has nothing to look for.
    roster.others_named = std::all_of(s.players.begin(), s.players.end(), [&](EntityId t) {
        return signed_id(t) == owner || named(s, *s.entities.find(t));
    });
    const std::string* name = s.local_player_id ? s.nicknames.get(static_cast<EntityId>(owner)) : nullptr;
    roster.owner_named = name && !name->empty();
    // The edit counter and the owner are the stamps named_roster compares; they must be stored
    // with the answers they belong to, or it would walk on each call or return old answers.
    roster.edits = s.entities.roster_edits();
    roster.owner = s.local_player_id;
}

// Returns the cached answers while the roster's edit counter and the local id are the same as at
// the last walk. The reference is to the store's own copy, which a later walk overwrites.
const NamedRoster& named_roster(DataStorage& s) {
    const NamedRoster& roster = s.named_roster;
    if (roster.edits != s.entities.roster_edits() || roster.owner != s.local_player_id) walk_named_roster(s);
    return roster;
}

// Replaces a player's non-roster name by the one unclaimed party name of its
// class. Candidates are collected before any bind, so one bind does not
// change the uniqueness test of another.
void repair_roster_names(DataStorage& s) {
    // This runs for every class-skill hit: without a bound party name that
    // has a class, no player can match one, and the walk over every
    // nickname is skipped.
    const bool by_party = s.bound_party_names.size() < s.class_by_name.size();
    // Walks the smaller of the two collections and looks each name up in the other: with 4 bound
    // party names and 30 listed classes it makes at most 4 lookups.
    const bool any_candidate =
        by_party ? std::any_of(s.bound_party_names.begin(), s.bound_party_names.end(),
                               [&](const std::string& name) { return s.class_by_name.contains(name); })
                 : std::any_of(s.class_by_name.begin(), s.class_by_name.end(),
                               [&](const auto& entry) { return s.bound_party_names.contains(entry.first); });
    if (!any_candidate) return;
    // Built on first need: the walk almost never finds a name to repair.
    std::optional<HashSet<std::string>> held_names;
    std::vector<std::pair<EntityId, std::string>> fixes;
    for (const auto& [entity, name] : s.nicknames) {
        const EntityRecord& record = *s.entities.find(entity);
        // One masked comparison asks for three things: the entity is a player, its class is known,
        // and none of the summon, spirit or mob code facts is set.
        if ((record.flags & (kFlagPlayer | kNotAPlayer | kHasClass)) != (kFlagPlayer | kHasClass)) continue;
        if (s.validated_players.contains(entity) || is_local_id(s, entity)) continue;
        // Our own name and names listed with a class already fit the roster, so only other names
        // are replaced.
        if ((s.own_char_name && *s.own_char_name == name) || s.class_by_name.contains(name)) continue;
        if (!held_names) {
            // The names of all entities are gathered, players or not, because a party name that
            // anyone already wears must not be given out again.
            held_names.emplace();
            for (const auto& [other, other_name] : s.nicknames) held_names->insert(other_name);
        }
        const HashSet<std::string>& held = *held_names;
        const std::string* match = nullptr;
        bool ambiguous = false;
        for (const auto& [party_name, class_index] : s.class_by_name) {
            if (class_index != record.class_index || !s.bound_party_names.contains(party_name) ||
                held.contains(party_name)) {
                continue;
            }
            // A second fitting name settles it: the class no longer tells which one is right. With
            // one free class 3 name, a class 3 player gets it; with two, the player keeps the old
            // name.
            if (match) {
                ambiguous = true;
                break;
            }
            match = &party_name;
        }
        if (match && !ambiguous) fixes.emplace_back(entity, *match);
    }
    // The binds wait until the walk over nicknames has ended, because they change that map. The
    // list holds copies of the names, so it does not depend on the maps either.
    for (const auto& [entity, name] : fixes) {
        LOG_INFO(kTarget, "[ROSTER_FIX] entity={} inferred current party name '{}' (unique class match)",
                 signed_id(entity), log_text(name));
        bind_nickname(s, entity, name, false, false);
    }
}

// Decides a pending proxy by its class against the roster class of the local
// player's name; answers whether a decision was taken.
bool decide_proxy_by_class(DataStorage& s, bool roster_triggered, bool require_known_class) {
    // No decision is taken while a fact is missing: a proxy and a local id, the proxy's class, the
    // local player's name, and a roster class for that name. False tells the caller to keep
    // waiting.
    if (!s.self_proxy_id || !s.local_player_id) return false;
    const EntityId proxy = *s.self_proxy_id;
    const EntityId local = static_cast<EntityId>(*s.local_player_id);
    auto proxy_class = s.class_by_entity.find(proxy);
    auto local_name = s.nicknames.find(local);
    if (proxy_class == s.class_by_entity.end() || local_name == s.nicknames.end()) return false;
    auto roster_class = s.class_by_name.find(local_name->second);
    if (roster_class == s.class_by_name.end()) return false;
    // The hit path asks for a known class, so a proxy of class 9 stays pending until its class or
    // the timeout decides. The roster path does not ask, and there 9 is compared like any other
    // class: 9 against 3 cancels the proxy.
    if (require_known_class && proxy_class->second == kUnknownClass) return false;
    const ClassIndex c = proxy_class->second;
    const ClassIndex r = roster_class->second;
    const char* suffix = roster_triggered ? " (roster triggered)" : "";
    // Equal classes merge the proxy into the local id; different classes only drop it. Both ways
    // leave no proxy pending, since merge_self_proxy clears it first.
    if (c == r) {
        LOG_INFO(kTarget, "[SELF_PROXY_CONFIRM] proxy={} class={} == canonical={} class={} → merging{}", signed_id(proxy),
                 class_korean_name(c), signed_id(local), class_korean_name(c), suffix);
        merge_self_proxy(s, local);
    } else {
        LOG_INFO(kTarget, "[SELF_PROXY_CANCEL_CLASS] proxy={} class={} != canonical={} class={} → not our combat entity{}",
                 signed_id(proxy), class_korean_name(c), signed_id(local), class_korean_name(r), suffix);
        clear_self_proxy(s);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Local-player inference.

void track_self_proxy(DataStorage& s, EntityId actor, EntityId target) {
    // Most hits find our name known and every player named, the owner too:
    // then the re-anchoring and the owner name have nothing to do.
    const NamedRoster& roster = named_roster(s);
    if (!(s.local_player_id && s.own_char_name && roster.others_named && roster.owner_named)) {
        reanchor_own_character(s);
        restore_owner_name(s);
    }
    if (!s.class_by_name.empty()) repair_roster_names(s);
    fix_self_class(s);

    // An alias means that the merge is already done, so no further proxy is looked for.
    if (!s.self_aliases.empty() || s.players.empty()) return;
    // Only an actor that is a player without a nickname and without any fact that rules a player
    // out can be our unnamed combat entity.
    if ((s.hit_facts(actor) & (kFlagPlayer | kHasNickname | kNotAPlayer)) != kFlagPlayer) return;
    // The target is followed to its owner first, so hits on a player's summon are left out just
    // like hits on the player.
    if (s.hit_facts(hit_root(s, target)) & kFlagPlayer) return;

    const int64_t now = store_now_ms();
    if (!s.local_player_id) {
        if (s.inferred_self_name) {
            // Copied, because bind_nickname below changes the store this name lives in.
            const std::string name = *s.inferred_self_name;
            bool carried = std::any_of(s.nicknames.begin(), s.nicknames.end(),
                                       [&](const auto& entry) { return entry.second == name; });
            if (!carried) {
                // The inferred name is bound only when no entity carries it and one clean combat
                // entity stands out. Otherwise the proxy steps below go on as if no name were
                // known.
                if (auto clean = find_clean_combat_entity(s, std::nullopt)) {
                    bind_nickname(s, *clean, name, false, false);
                    s.local_player_id = sign_extended(*clean);
                    s.self_promoted = false;
                    clear_self_proxy(s);
                    LOG_INFO(kTarget, "[SELF_INFER_BIND] '{}' -> combat entity {} (mid-join, no own-char; owner determined)",
                             log_text(name), signed_id(*clean));
                    return;
                }
            }
        }
        // Dropping an expired proxy here lets the current actor take its place in the same call,
        // so a wrong first pick does not last.
        if (proxy_expired(s, now)) clear_self_proxy(s);
        if (!s.self_proxy_id) {
            adopt_proxy(s, actor, now);
            LOG_INFO(kTarget, "[SELF_PROXY] adopted entity={} (nick-less player vs mob; own identity not yet known)",
                     signed_id(actor));
        }
        // Promotion needs two or more named players and a proxy that is itself the clean combat
        // entity. If find_clean_combat_entity has no answer, the comparison fails, since the proxy
        // is set.
        size_t named = 0;
        for (EntityId player : s.players) named += has_name(s, player) ? 1 : 0;
        if (named >= 2 && s.self_proxy_id && find_clean_combat_entity(s, std::nullopt) == s.self_proxy_id) {
            s.local_player_id = sign_extended(*s.self_proxy_id);
            // Marks the id as inferred, so fix_self_class or a larger self-buff bar may still
            // replace it.
            s.self_promoted = true;
            LOG_INFO(kTarget, "[SELF_PROMOTE] local_player_id={} (unique nameless combat entity, {} party members named; name pending)",
                     signed_id(*s.self_proxy_id), named);
        }
        return;
    }

    const EntityId local = static_cast<EntityId>(*s.local_player_id);
    // Once the local id has dealt damage itself, it is its own combat entity and needs no proxy.
    if (actor == local || damage_dealt_by(s, local) > 0) return;
    // The first candidate is kept until a decision or the timeout; later nameless actors do not
    // replace it.
    if (!s.self_proxy_id) {
        adopt_proxy(s, actor, now);
        LOG_INFO(kTarget, "[SELF_PROXY] deferred candidate={} for canonical={} (waiting for class confirmation)",
                 signed_id(actor), signed_id(local));
    }
    if (decide_proxy_by_class(s, false, true)) return;
    // A proxy adopted in this same call has an age of 0 and cannot expire here. After 120 s
    // without a class decision the merge goes ahead, and merge_self_proxy still applies its own
    // tests to the proxy.
    if (proxy_expired(s, now)) {
        LOG_INFO(kTarget, "[SELF_PROXY_TIMEOUT_MERGE] proxy={} → canonical={} (no class data after {}s, merging as fallback)",
                 signed_id(*s.self_proxy_id), signed_id(local), kProxyTimeoutMs / 1000);
        merge_self_proxy(s, local);
    }
}

// The roster-triggered decision: it needs no hit and does not look at the proxy's age.
void confirm_self_proxy(DataStorage& s) {
    if (!self_proxy_pending(s)) return;
    decide_proxy_by_class(s, true, false);
}

// Finds the one nameless player who has dealt damage. A single candidate wins even without a
// self-buff bar; among several, only one with at least 6 auras does. Bars of 2, 7 and 1 give the
// second candidate; 7 and 6 give none, and so do 2 and 1.
std::optional<EntityId> find_clean_combat_entity(const DataStorage& s, std::optional<EntityId> excluded) {
    std::vector<EntityId> candidates;
    for (EntityId player : s.players) {
        // An empty `excluded` equals no player. The flag stands for a nickname entry, so an entry
        // with an empty name bars the player too.
        if (player == excluded || s.has_any(player, kHasNickname | kNotAPlayer)) continue;
        if (damage_dealt_by(s, player) > 0) candidates.push_back(player);
    }
    if (candidates.size() == 1) return candidates.front();
    std::optional<EntityId> barred;
    for (EntityId candidate : candidates) {
        if (self_aura_count(s, candidate) < kFullSelfBar) continue;
        if (barred) return std::nullopt;
        barred = candidate;
    }
    return barred;
}

void infer_self_from_party(DataStorage& s, EntityId actor, EntityId target) {
    // Without party names there is nothing to infer from, and actor ids outside 1 to 99999 are not
    // considered.
    if (s.party_name_scores.empty() || actor < 1 || actor > 99'999) return;
    if (s.has_any(actor, kHasNickname | kNotAPlayer)) return;
    auto carried = [&](std::string_view name) {
        return std::any_of(s.nicknames.begin(), s.nicknames.end(), [&](const auto& entry) { return entry.second == name; });
    };
    auto actor_class = find_copy(s.class_by_entity, actor);

    // First way: the name already identified as our own is offered to this actor if no entity
    // carries it. The classes must agree only when the actor's is on record and the roster's is
    // known.
    if (s.inferred_self_name) {
        const std::string name = *s.inferred_self_name;
        const bool taken = carried(name);
        const ClassIndex roster = find_copy(s.class_by_name, name).value_or(kUnknownClass);
        bool qualifies = !taken;
        if (actor_class && roster != kUnknownClass) qualifies = qualifies && *actor_class == roster;
        if (qualifies) {
            bind_nickname(s, actor, name, false, false);
            // bind_nickname may refuse the name, so the result is read back. After a refusal the
            // search goes on with the party names below.
            auto now_named = s.nicknames.find(actor);
            if (now_named != s.nicknames.end() && now_named->second == name) {
                LOG_INFO(kTarget, "[SELF_BIND] entity {} bound to identified self name '{}'", signed_id(actor),
                         log_text(name));
                return;
            }
            LOG_INFO(kTarget, "[SELF_BIND] entity {} → '{}' rejected (legion/guard)", signed_id(actor), log_text(name));
        }
    }

    // The second way needs proof that the hit was on an enemy: the target or the owner at the end
    // of its chain must be listed as hostile.
    const EntityId root = resolve_owner_chain(target, s.summon_owner);
    if (!s.hostile_targets.contains(target) && !s.hostile_targets.contains(root)) return;
    const std::string* unbound = nullptr;
    // Second way: the actor gets the only party name that has a class, is no legion name and is
    // carried by nobody. If A and B are taken and C is free, C is the answer; if B is free too,
    // the second find ends the search.
    for (const auto& [name, score] : s.party_name_scores) {
        if (carried(name) || s.legion_names.contains(name) || !s.class_by_name.contains(name)) continue;
        if (unbound) return;
        unbound = &name;
    }
    if (!unbound) return;
    // Copied because `unbound` points into party_name_scores, and the bind below changes the
    // store.
    const std::string name = *unbound;
    if (auto roster = s.class_by_name.find(name);
        actor_class && roster != s.class_by_name.end() && *actor_class != roster->second) {
        LOG_INFO(kTarget, "[PARTY_INFER] entity {} skipped for '{}': class {} != roster class {}", signed_id(actor),
                 log_text(name), class_english_name(*actor_class), class_english_name(roster->second));
        return;
    }
    LOG_INFO(kTarget, "[PARTY_INFER] entity {} (target {}) inferred as '{}' (sole unmatched party member)",
             signed_id(actor), signed_id(target), log_text(name));
    bind_nickname(s, actor, name, false, false);
}

// ---------------------------------------------------------------------------
// Self-buff ownership, self merge and unmerge.

ClassIndex resolve_own_class(ClassIndex known, const std::optional<std::string>& own_name,
                             const std::optional<CharIdentity>& cached_identity,
                             const HashMap<std::string, ClassIndex>& class_by_name) {
    // The sources are asked in order of trust: the class already known, the roster entry for our
    // name, then the job of the cached identity. The answer may still be kUnknownClass, so callers
    // must test for it.
    if (known != kUnknownClass) return known;
    if (own_name) {
        if (auto listed = class_by_name.find(*own_name); listed != class_by_name.end()) return listed->second;
    }
    if (cached_identity) return class_of_job_id(cached_identity->job_id);
    return kUnknownClass;
}

// An entity with a full self-buff bar that passes the name and class tests may become the local
// player or be merged into it. When linked by a hit it can only be merged into an id already
// bound; it never replaces that id.
void assign_self_buff_owner(DataStorage& s, EntityId entity, bool linked_by_hit) {
    if (is_local_id(s, entity)) return;
    const size_t auras = self_aura_count(s, entity);
    if (auras < kFullSelfBar) return;
    if (s.has_any(entity, kFlagBoss | kNotAPlayer)) return;
    const std::optional<std::string> ours = our_name(s);
    // While our own name is unknown, any name that is not empty rules the entity out.
    if (const std::string* name = s.nicknames.get(entity); name && !name->empty() && (!ours || *ours != *name)) {
        LOG_INFO(kTarget, "[SELF_BUFF_SKIP] entity={} carries {} self-auras but wears '{}', not our name — not the owner",
                 signed_id(entity), auras, log_text(*name));
        return;
    }
    const ClassIndex own_class = resolve_own_class(own_class_index(s), ours, s.cached_own_identity, s.class_by_name);
    // A class speaks against the entity only when both are on record and ours is known; a missing
    // class lets it pass.
    if (const ClassIndex* fights_as = s.class_by_entity.get(entity);
        fights_as && own_class != kUnknownClass && *fights_as != own_class) {
        LOG_INFO(kTarget, "[SELF_BUFF_SKIP] entity={} carries {} self-auras but fights as {} while we are {} — not the owner",
                 signed_id(entity), auras, class_korean_name(*fights_as), class_korean_name(own_class));
        return;
    }

    auto make_owner = [&] {
        s.local_player_id = sign_extended(entity);
        s.self_promoted = true;
        LOG_INFO(kTarget, "[SELF_BUFF_OWNER] local_player_id={} ({} self-applied toggle auras = own buff bar)",
                 signed_id(entity), auras);
    };
    // Without a hit as a link the entity must be a known player. If no local id is bound yet, it
    // takes the place at once.
    if (!linked_by_hit) {
        if (!s.players.contains(entity)) return;
        if (!s.local_player_id) return make_owner();
    } else if (!s.local_player_id) {
        return;
    }

    const EntityId local = static_cast<EntityId>(*s.local_player_id);
    // Our name is known, the bound id has dealt nothing, and a nameless entity has the bar: this
    // is taken as one character under two ids, so the entity is merged instead of replacing the
    // id.
    if (entity != local && s.own_char_name && s.self_aliases.empty() && !s.nicknames.contains(entity) &&
        damage_dealt_by(s, local) == 0) {
        LOG_INFO(kTarget, "[SELF_BUFF_SPLIT] combat entity={} (self-buff bar{}) → merging into own-char identity={}",
                 signed_id(entity), linked_by_hit ? ", linked by an incoming hit" : "", signed_id(local));
        // merge_self_proxy takes its candidate from here. Since this entity has no nickname and at
        // least 6 auras, it is chosen over any other clean combat entity.
        s.self_proxy_id = entity;
        merge_self_proxy(s, local);
        return;
    }
    if (linked_by_hit) return;

    if (!s.own_char_name || s.self_promoted) {
        if (s.self_promoted) {
            // A promoted id gives way only to a strictly larger bar: 8 auras replace 7, but 7 do
            // not replace 7. Two equal bars therefore do not take the place from each other in
            // turn.
            if (self_aura_count(s, local) < auras) make_owner();
            return;
        }
        // An id that was bound and not promoted is held more firmly: it is replaced only when its
        // own bar has fewer than 6 auras.
        if (self_aura_count(s, local) < kFullSelfBar) {
            s.local_player_id = sign_extended(entity);
            s.self_promoted = true;
            LOG_INFO(kTarget,
                     "[SELF_BUFF_OVERRIDE] local_player_id -> {} ({} self-toggle auras); prior binding had no self-buff "
                     "bar (phantom)",
                     signed_id(entity), auras);
        }
        return;
    }
    // From here on our name is known and the id was not promoted. Recent combat shows that the id
    // is still in use, so it stays.
    if (has_recent_combat(s, local)) return;
    const int64_t stale = *s.local_player_id;
    // Must run while the old id is still at hand. It moves rows and name only if an alias led to
    // that id; without one it returns at once and just the ids below change.
    unmerge_self_proxy(s, local, entity);
    s.own_actor_id = entity;
    LOG_INFO(kTarget, "[SELF_BUFF_REANCHOR] stale own-char id {} (off-zone, no combat) → live self-buff entity {} ({} auras)",
             stale, signed_id(entity), auras);
    make_owner();
}

// Folds our nameless combat entity into the canonical id, so that both count as one player. The
// pending proxy is cleared whatever the outcome, which is why it is copied first.
void merge_self_proxy(DataStorage& s, EntityId canonical) {
    const std::optional<EntityId> proxy = s.self_proxy_id;
    clear_self_proxy(s);
    // Only one merge can stand at a time; unmerge_self_proxy or clearing the aliases makes room
    // for the next.
    if (!s.self_aliases.empty()) return;
    // If the canonical id deals damage itself, its hits do not come from a second entity, and
    // merging would add another player's damage to ours.
    if (int64_t own = damage_dealt_by(s, canonical); own > 0) {
        if (proxy) {
            LOG_INFO(kTarget,
                     "[SELF_MERGE] discard proxy={} — canonical={} already deals own damage ({}); no split, proxy is a "
                     "different player",
                     signed_id(*proxy), signed_id(canonical), own);
        }
        return;
    }
    std::optional<EntityId> merged = find_clean_combat_entity(s, canonical);
    if (proxy && *proxy != canonical) {
        // The order of the cases decides which entity is merged: a proxy with a nickname is passed
        // over, one with a full bar wins, then the clean combat entity, and last the proxy for
        // want of a better one.
        if (s.nicknames.contains(*proxy)) {
            // A named proxy is not ours; the clean entity stands as found.
        } else if (self_aura_count(s, *proxy) >= kFullSelfBar) {
            merged = proxy;
        } else if (merged) {
            if (*merged != *proxy) {
                LOG_INFO(kTarget, "[SELF_MERGE] override adopted proxy={} (no self-buff bar → phantom) with bar-carrying combat entity={}",
                         signed_id(*proxy), signed_id(*merged));
            }
        } else {
            merged = proxy;
        }
    }
    if (!merged || *merged == canonical) {
        if (proxy) {
            LOG_INFO(kTarget, "[SELF_MERGE] no clean combat entity for canonical={} (adopted={} got a nick or ambiguous)",
                     signed_id(canonical), debug_id(proxy));
        }
        return;
    }
    const EntityId from = *merged;
    // With proxy 500 and canonical 42, the alias 500 -> 42 makes later lookups of 500 answer 42,
    // while the steps below bring over what was recorded under 500.
    s.self_aliases[from] = canonical;
    // The canonical id takes the place of the merged one among the players, so the character is
    // not listed twice.
    s.players.insert(canonical);
    const int64_t moved = move_actor_rows(s, from, canonical);
    rename_entity_refs(s, from, canonical);
    s.players.erase(from);
    s.skill_codes_by_entity.erase(from);
    s.skill_codes_held.clear();
    LOG_INFO(kTarget, "[SELF_MERGE] proxy={} -> canonical={} (owner combat entity merged; damage={})", signed_id(from),
             signed_id(canonical), moved);
}

// The hit ledger and the fight rows must change hands together, or the hits would name one entity
// and the sums another. The raised generation marks the change of identity; the answer is the
// damage moved.
int64_t move_actor_rows(DataStorage& s, EntityId from, EntityId to) {
    credit_ledger_hits(s, from, to);
    s.identity_generation += 1;
    return fold_actor_rows(s, from, to);
}

// Reverses a merge when the canonical id has gone stale: its rows, references and name go to
// `live`. It does nothing unless some alias leads to `stale`, or when either id is below 1 or both
// are the same.
void unmerge_self_proxy(DataStorage& s, EntityId stale, EntityId live) {
    if (signed_id(stale) < 1 || signed_id(live) < 1 || stale == live) return;
    if (std::none_of(s.self_aliases.begin(), s.self_aliases.end(),
                     [&](const auto& alias) { return alias.second == stale; })) {
        return;
    }
    erase_if(s.self_aliases, [&](const auto& alias) { return alias.second == stale; });
    // All rows of the stale id move, not just those that an earlier merge brought there.
    const int64_t moved = move_actor_rows(s, stale, live);
    rename_entity_refs(s, stale, live);
    if (s.own_char_name) {
        const std::string own = *s.own_char_name;
        // The name is taken from the stale id before the live one gets it, so the two never hold
        // it together.
        s.nicknames.erase(stale);
        bind_nickname(s, live, own, true, false);
    }
    s.players.erase(stale);
    s.players.insert(live);
    clear_self_proxy(s);
    LOG_INFO(kTarget, "[SELF_UNMERGE] stale identity {} → live combat entity {} (alias reversed, damage={} moved)",
             signed_id(stale), signed_id(live), moved);
}

void set_local_player_id(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // An unset id counts as different, so the first binding raises the generation. The merge below
    // also runs when the id stays the same, because a new combat entity may have turned up since.
    if (s.local_player_id != sign_extended(entity)) {
        s.local_player_id = sign_extended(entity);
        s.identity_generation += 1;
    }
    s.self_promoted = false;
    merge_self_proxy(s, entity);
}

// Wider than its name: it is also true for a party member, and for a summon whose owner is the
// local player or a party member. With summon 900 owned by 500 and alias 500 -> 42, the root
// becomes 42, which matches local id 42.
bool is_local_player_entity(const DataStorage& s, EntityId entity) {
    EntityId root = resolve_owner_chain(entity, s.summon_owner);
    if (auto alias = s.self_aliases.find(root); alias != s.self_aliases.end()) root = alias->second;
    auto aliases_local = [&](EntityId e) {
        auto alias = s.self_aliases.find(e);
        return alias != s.self_aliases.end() && is_local_id(s, alias->second);
    };
    // The entity itself is tested before its root, so a match on its own id or alias counts even
    // if it has an owner.
    if (s.local_player_id && (is_local_id(s, entity) || aliases_local(entity))) return true;
    if (s.self_proxy_id == entity) return true;
    if (s.local_player_id && (is_local_id(s, root) || aliases_local(root))) return true;
    if (s.self_proxy_id == root) return true;
    return is_party_member(s, root);
}

// True when the entity dealt or took damage in a fight whose last hit lies within 120 s of the
// newest hit in the store. With the newest at 500000, fights last hit before 380000 are skipped.
// The row's totals cover the whole fight, so the entity's own last hit may be older.
bool has_recent_combat(const DataStorage& s, EntityId entity) {
    if (s.target_fights.empty()) return false;
    int64_t newest = INT64_MIN;
    for (const auto& [target, fight] : s.target_fights) newest = std::max(newest, fight.last_hit_ms);
    const int64_t since = saturating_sub(newest, kRecentCombatMs);
    for (const auto& [target, fight] : s.target_fights) {
        if (fight.last_hit_ms < since) continue;
        auto row = fight.actors.find(entity);
        if (row != fight.actors.end() && (row->second.damage > 0 || row->second.damage_received > 0)) return true;
    }
    return false;
}

// Tells whether the bound id looks wrong: it has no recent combat, wears a name that is not ours,
// or fights as another class than the roster lists for our name. Without a bound id there is
// nothing to suspect; with no fights at all, a bound id is suspect.
bool local_binding_suspect(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (!s.local_player_id) return false;
    const EntityId local = static_cast<EntityId>(*s.local_player_id);
    if (!has_recent_combat(s, local)) return true;
    const std::optional<std::string> ours = our_name(s);
    if (!ours) return false;
    if (auto name = s.nicknames.find(local); name != s.nicknames.end() && !name->second.empty() && name->second != *ours) {
        return true;
    }
    // The classes are compared only when both are on record; a missing one is no sign against the
    // binding.
    auto roster = s.class_by_name.find(*ours);
    auto fights_as = s.class_by_entity.find(local);
    if (roster == s.class_by_name.end() || fights_as == s.class_by_entity.end()) return false;
    return fights_as->second != roster->second;
}

// Finds the living entity, neither mob nor boss, with the most self auras, at least 6. Nothing is
// returned when no bar is full.
std::optional<EntityId> strongest_self_bar_entity(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    std::optional<EntityId> best;
    size_t best_count = 0;
    for (const auto& [entity, auras] : s.self_auras) {
        if (auras.size() < kFullSelfBar || s.has_any(entity, kFlagDead | kHasMobCode | kFlagBoss)) continue;
        // Strictly greater, so on a tie the entity met first in the walk stays.
        if (auras.size() > best_count) {
            best = entity;
            best_count = auras.size();
        }
    }
    return best;
}

}  // namespace store

// ---------------------------------------------------------------------------
// Own-character re-anchoring and owner names (the caller holds the write lock).

namespace store {

using namespace internal;

namespace {

// Turns the unknown code 9 into an empty optional, so that callers can go on to their next source
// with a plain test.
std::optional<ClassIndex> known_class(ClassIndex c) {
    if (c == kUnknownClass) return std::nullopt;
    return c;
}

std::optional<ClassIndex> cached_job_class(const DataStorage& s) {
    if (!s.cached_own_identity) return std::nullopt;
    return known_class(class_of_job_id(s.cached_own_identity->job_id));
}

// The entities of class `wanted`, listed again only after a class change.
const std::vector<EntityId>& entities_of_class(DataStorage& s, ClassIndex wanted) {
    ClassMembers& members = s.class_members;
    // The list is reused only if the change counter, the number of entries and the wanted class
    // all match. The store keeps one list, so asking for another class refills it and changes what
    // an earlier reference shows.
    if (members.changes != s.class_changes || members.size != s.class_by_entity.size() ||
        members.class_index != wanted) {
        members.entities.clear();
        for (const auto& [t, c] : s.class_by_entity) {
            if (c == wanted) members.entities.push_back(t);
        }
        members.changes = s.class_changes;
        members.size = s.class_by_entity.size();
        members.class_index = wanted;
    }
    return members.entities;
}

// The one player of class `wanted` that passes `qualifies`; none on a tie.
// `passed_over` holds the cheap tests that turn most entities away (the own
// id, a name); both are given the entity's record, found once. The answer
// depends only on which entities pass, not on the walk: this runs for every
// class-skill hit, so it walks the entities of that class unless they far
// outnumber the players.
template <class Skip, class Test>
std::optional<EntityId> unique_player_of_class(DataStorage& s, ClassIndex wanted, Skip passed_over, Test qualifies) {
    std::optional<EntityId> found;
    // False on a second player found.
    const auto take = [&](EntityId t, const EntityRecord& record) {
        // True means "go on", also for an entity that was turned away; the cheap tests come before
        // `qualifies`, which may walk every fight.
        if (!(record.flags & kFlagPlayer) || passed_over(t, record) || !qualifies(t, record.flags)) return true;
        if (found) return false;
        found = t;
        return true;
    };
    // With 10 players, up to 40 entities of the class are walked directly; above that the players
    // are walked instead. The class list may hold entities that are not players, which is why
    // `take` tests the flag.
    if (const std::vector<EntityId>& members = entities_of_class(s, wanted); members.size() <= 4 * s.players.size()) {
        for (EntityId t : members) {
            const EntityRecord* record = s.entities.find(t);
            if (record && !take(t, *record)) return std::nullopt;
        }
        return found;
    }
    for (EntityId t : s.players) {
        const EntityRecord& record = *s.entities.find(t);
        if (!(record.flags & kHasClass) || record.class_index != wanted) continue;
        if (!take(t, record)) return std::nullopt;
    }
    return found;
}

}  // namespace

// Moves the own character to a live entity when the bound id has gone quiet or contradicts our
// name or class, or when no id is bound. The new owner must be the one nameless player of our
// class with recent damage.
void reanchor_own_character(DataStorage& s) {
    // A promoted id is left to fix_self_class and the self-buff rule.
    if (s.self_promoted) return;
    // Read in place: this runs for every class-skill hit and nearly always
    // changes nothing; the name is copied only before the store is changed.
    const std::optional<std::string>& own = our_name(s);
    if (!own) return;
    // The candidate is a player without a name (the owner aside).
    if (named_roster(s).others_named) return;
    // The class is looked for in the store's own class first, then the roster entry for our name,
    // then the cached job. Without a class no candidate can be told apart, so nothing is done.
    std::optional<ClassIndex> own_class = known_class(own_class_index(s));
    if (!own_class) {
        if (auto listed = s.class_by_name.find(*own); listed != s.class_by_name.end()) own_class = listed->second;
    }
    if (!own_class) own_class = cached_job_class(s);
    if (!own_class) return;

    const int32_t owner = s.local_player_id ? static_cast<int32_t>(*s.local_player_id) : -1;
    // The take-over candidate is looked for first: without one nothing
    // changes, and the owner's recent-combat test walks every fight, which
    // this runs for every class-skill hit.
    const auto owner_or_named = [&](EntityId t, const EntityRecord& record) {
        return signed_id(t) == owner || named(s, record);
    };
    const auto candidate = unique_player_of_class(s, *own_class, owner_or_named, [&](EntityId t, uint32_t facts) {
        return !(facts & (kNotAPlayer | kFlagBoss | kFlagDead)) && recent_damage_of(s.target_fights, t) > 0;
    });
    if (!candidate) return;
    const std::string own_name = *own;
    // The bound id is kept only if name, class and recent combat all speak for it. A missing name
    // or class is no objection, and the combat test comes last because it walks the fights.
    if (s.local_player_id) {
        const EntityId o = static_cast<EntityId>(owner);
        const std::string* name = s.nicknames.get(o);
        const bool name_ok = !name || name->empty() || *name == own_name;
        const ClassIndex* c = s.class_by_entity.get(o);
        const bool class_ok = !c || *c == *own_class;
        if (name_ok && class_ok && has_recent_combat(s, o)) return;
    }
    const EntityId n = *candidate;
    // Replacing a bound id while the own-character name is known takes more proof: the candidate
    // must also carry a full self-buff bar.
    if (owner > 0 && s.own_char_name && self_aura_count(s, n) < kFullSelfBar) return;

    // Run before the id changes, so that rows merged into the old owner move to the new one and
    // the aliases to the old id are gone.
    if (owner > 0) unmerge_self_proxy(s, static_cast<EntityId>(owner), n);
    if (s.own_char_name) s.own_actor_id = n;
    s.local_player_id = sign_extended(n);
    s.self_promoted = false;
    clear_self_proxy(s);
    bind_nickname(s, n, own_name, true, false);
    if (owner > 0) {
        LOG_INFO(kTarget,
                 "[OWN_CHAR_REANCHOR] stale owner id {} (no combat in this zone) → live entity {} '{}' (unique nameless {} "
                 "in roster)",
                 owner, signed_id(n), log_text(own_name), class_korean_name(*own_class));
    } else {
        LOG_INFO(kTarget, "[OWN_CHAR_REANCHOR] cold start, no owner bound → live entity {} '{}' (unique nameless {} in roster)",
                 signed_id(n), log_text(own_name), class_korean_name(*own_class));
    }
}

// Gives the local player a name if it has none or, while the own-character name is unknown, one
// the roster does not list. The roster name left over by the damage dealers is tried first, then
// the name cached from before.
void restore_owner_name(DataStorage& s) {
    if (!s.local_player_id) return;
    // A named owner keeps its name while our own name is known.
    if (s.own_char_name && named_roster(s).owner_named) return;
    const EntityId owner = static_cast<EntityId>(*s.local_player_id);
    std::optional<std::string> current;
    if (const std::string* held = s.nicknames.get(owner); held && !held->empty()) {
        const std::string& name = *held;
        // A held name stays if our own name is known, if there is no roster to judge it by, or if
        // the roster lists it. Otherwise it is only remembered as replaceable.
        if (s.own_char_name || s.class_by_name.empty() || s.class_by_name.contains(name)) return;
        current = name;
    }
    if (!s.class_by_name.empty()) {
        // Collects the names of everyone who dealt damage, to strike them off the roster. If the
        // roster lists A, B and C, and A and B have dealt damage, C must be the owner; with two
        // names left nothing follows.
        HashSet<std::string> dealer_names;
        for (const auto& [target, fight] : s.target_fights) {
            for (const auto& [actor, row] : fight.actors) {
                if (row.damage < 1) continue;
                if (const std::string* name = s.nicknames.get(actor)) dealer_names.insert(*name);
            }
        }
        const std::string* leftover = nullptr;
        bool several = false;
        for (const auto& [name, class_index] : s.class_by_name) {
            if (dealer_names.contains(name)) continue;
            if (leftover) {
                several = true;
                break;
            }
            leftover = &name;
        }
        if (leftover && !several) {
            const std::string name = *leftover;
            for (const auto& [other, other_name] : s.nicknames) {
                // A live player or party member who already holds the leftover name stops the
                // whole repair, the cached name included. A dead holder does not.
                const uint32_t facts = s.facts(other);
                if (other == owner || other_name != name || (facts & kFlagDead)) continue;
                if (facts & (kFlagPlayer | kFlagLiveParty)) {
                    LOG_INFO(kTarget, "[OWNER_NAME] skip leftover '{}' — already held by another live party member",
                             log_text(name));
                    return;
                }
            }
            // A class that contradicts the roster also ends the repair. The lookup with at()
            // cannot miss, since the name was taken from this very map.
            if (auto c = s.class_by_entity.find(owner); c != s.class_by_entity.end() && c->second != s.class_by_name.at(name)) {
                return;
            }
            s.self_promoted = false;
            if (current) {
                LOG_INFO(kTarget, "[OWNER_NAME] local_player_id={} stale non-roster name '{}' replaced by roster leftover '{}'",
                         signed_id(owner), log_text(*current), log_text(name));
                bind_nickname(s, owner, name, true, false);
            } else {
                bind_nickname(s, owner, name, false, false);
                LOG_INFO(kTarget, "[OWNER_NAME] local_player_id={} named '{}' (unique leftover roster member)",
                         signed_id(owner), log_text(name));
            }
            return;
        }
    }
    // The cached name is only for an owner without any name; it never replaces a held one.
    if (current || !s.cached_own_name) return;
    const std::string cached = *s.cached_own_name;
    if (!s.class_by_name.empty()) {
        // When a roster exists, it must list the cached name, with a class that does not conflict
        // with the owner's.
        auto listed = s.class_by_name.find(cached);
        if (listed == s.class_by_name.end()) return;
        if (auto c = s.class_by_entity.find(owner); c != s.class_by_entity.end() && c->second != listed->second) return;
    }
    // A name that is a legion's, or that any entity already carries, is not taken for the owner's.
    if (s.legion_names.contains(cached)) return;
    if (std::any_of(s.nicknames.begin(), s.nicknames.end(), [&](const auto& entry) { return entry.second == cached; })) {
        return;
    }
    s.self_promoted = false;
    bind_nickname(s, owner, cached, false, false);
    LOG_INFO(kTarget, "[OWNER_NAME] local_player_id={} named '{}' (cached from previous session)", signed_id(owner),
             log_text(cached));
}

// Corrects a promoted id whose class conflicts with our own, by moving the binding to the one
// nameless player of our class who has dealt damage. Ids that were not promoted are not touched.
void fix_self_class(DataStorage& s) {
    if (!s.self_promoted || !s.local_player_id) return;
    // The replacement is a player without a name (the promoted one aside).
    if (named_roster(s).others_named) return;
    const EntityId promoted = static_cast<EntityId>(*s.local_player_id);
    std::optional<std::string> own = our_name(s);
    // The inferred name is the last choice, after the own-character and the cached name.
    if (!own) own = s.inferred_self_name;
    if (!own) return;
    std::optional<ClassIndex> own_class;
    if (auto listed = s.class_by_name.find(*own); listed != s.class_by_name.end()) own_class = listed->second;
    if (!own_class) own_class = cached_job_class(s);
    if (!own_class) return;
    const ClassIndex* promoted_class = s.class_by_entity.get(promoted);
    // Only a recorded class that differs counts as a conflict; a promoted id without a class is
    // left as it is.
    if (!promoted_class || *promoted_class == *own_class) return;
    const auto promoted_or_named = [&](EntityId t, const EntityRecord& record) {
        return t == promoted || (record.flags & kHasNickname);
    };
    // Unlike the re-anchoring, this accepts damage from any fight on record, however old. Two such
    // players give no answer, and the promoted id stays.
    const auto replacement = unique_player_of_class(s, *own_class, promoted_or_named, [&](EntityId t, uint32_t facts) {
        return !(facts & kNotAPlayer) && damage_dealt_by(s, t) >= 1;
    });
    if (!replacement) return;
    LOG_INFO(kTarget,
             "[SELF_FIX_CLASS] promoted entity={} class={} conflicts owner '{}' class={} → demote, rebind owner to "
             "class-matched entity={}",
             signed_id(promoted), class_english_name(*promoted_class), log_text(*own),
             class_english_name(*own_class), signed_id(*replacement));
    // The new binding no longer counts as promoted, so this correction does not run again for it.
    s.self_promoted = false;
    s.local_player_id = sign_extended(*replacement);
    bind_nickname(s, *replacement, *own, false, false);
    clear_self_proxy(s);
}

}  // namespace store
