// Nicknames, the local player, servers, tags, legions, combat power.

#include "store/identities.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "logging/logger.h"
#include "gamedata/arena_matching.h"
#include "gamedata/combat_location.h"
#include "gamedata/game_servers.h"
#include "gamedata/region.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/registry.h"
#include "store/internal.h"

namespace store {

using namespace internal;

// ---------------------------------------------------------------------------
// Nicknames.

std::optional<std::string> player_name_of(StoreLock& store, EntityId entity) {
    // Returns a copy taken under the read lock, so the caller can keep the name after the lock is
    // gone.
    ReadLock lock(store.mutex);
    return find_copy(store.data.nicknames, entity);
}

// The read lock must cover the whole lookup, because the index may have to walk the nickname table
// to rebuild itself.
std::optional<EntityId> player_id_by_name(StoreLock& store, std::string_view nickname) {
    ReadLock lock(store.mutex);
    return store.data.first_id_by_name.find(store.data, nickname);
}

// Answers from a reverse index, name to entity, built on first use and rebuilt when the roster
// edit counter differs from the one it was built at. The index has its own mutex because this
// const method replaces it while callers such as player_id_by_name hold just the read lock.
std::optional<EntityId> FirstIdByName::find(const StoreFields& s, std::string_view nickname) const {
    std::lock_guard lock(mutex_);
    const uint64_t edits = s.entities.roster_edits();
    if (!ids_ || edits_ != edits) {
        const SideHashSeeds side;
        auto ids = std::make_unique<HashMap<std::string, EntityId>>();
        // try_emplace keeps the entity visited first when several carry one name; later carriers
        // do not replace it.
        for (const auto& [entity, name] : s.nicknames) ids->try_emplace(name, entity);
        // The new table is swapped in after it is complete, and the counter read before the walk
        // is stored with it.
        ids_ = std::move(ids);
        edits_ = edits;
    }
    const auto found = ids_->find(nickname);
    // The id is copied out while mutex_ is held, since a later call may replace the table.
    return found == ids_->end() ? std::nullopt : std::optional<EntityId>(found->second);
}

// Picks the nickname whose last occurrence ends furthest to the right. In "Anna hit Bobby" the
// name Anna ends at 4 and Bobby at 14, so Bobby wins whichever is visited first.
std::optional<std::pair<EntityId, std::string>> find_nickname_in_text(StoreLock& store, std::string_view text) {
    ReadLock lock(store.mutex);
    const std::string* best = nullptr;
    EntityId best_id = 0;
    size_t best_end = 0;
    for (const auto& [entity, name] : std::as_const(store.data).nicknames) {
        // Sizes are bytes. Names of one or two bytes are skipped, as they would turn up inside
        // ordinary words, and a name longer than the text cannot occur in it.
        if (name.size() < 3 || name.size() > text.size()) continue;
        size_t at = text.rfind(name);
        if (at == std::string_view::npos) continue;
        size_t end = at + name.size();
        if (!best || end > best_end) {
            best = &name;
            best_id = entity;
            best_end = end;
        }
    }
    if (!best) return std::nullopt;
    // best points into the nickname table, so the name is copied here, before the read lock ends.
    return std::make_pair(best_id, *best);
}

// Gathers the distinct servers on which the name is seen, from party room entries and from
// entities carrying it. Two servers make it ambiguous. So do two carriers when one has no known
// server, since that one could belong elsewhere. Two carriers both on server 11 are not ambiguous.
bool nickname_is_ambiguous(const DataStorage& s, std::string_view nickname) {
    std::unordered_set<ServerId> servers;
    for (const auto& [key, stats] : s.party_room_members) {
        if (key.second == nickname) servers.insert(key.first);
    }
    size_t carriers = 0;
    bool some_without_server = false;
    for (const auto& [entity, name] : s.nicknames) {
        if (name != nickname) continue;
        ++carriers;
        // A carrier without a known server adds nothing to the set, so it is remembered separately
        // for the last test.
        if (auto server = server_id_of(s, entity)) {
            servers.insert(*server);
        } else {
            some_without_server = true;
        }
    }
    if (servers.size() >= 2) return true;
    return carriers >= 2 && some_without_server;
}

void remember_unconfirmed_name(StoreLock& store, EntityId entity, std::string nickname) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // A bound nickname outranks an unconfirmed one, so nothing is held for an entity that already
    // has a name. Otherwise the latest held name replaces the earlier one.
    if (s.nicknames.contains(entity)) return;
    s.held_nicknames[entity] = std::move(nickname);
}

namespace {

// Covers the Unicode blocks for unified ideographs with extensions A and B, Hangul syllables and
// Hangul jamo. Kana lies outside these ranges, so a name written purely in kana does not count.
bool is_cjk(uint32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x1100 && cp <= 0x11FF);
}

// Walks UTF-8 leniently: a malformed byte counts as one code point of its own.
bool has_cjk(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        // Sequence length comes from the lead byte's high bits. A stray continuation byte matches
        // no pattern and falls through to 1.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        // ASCII, malformed lead bytes and a sequence cut off by the end of the text all advance
        // one byte. This check also keeps the continuation loop inside the buffer.
        if (len == 1 || i + len > n) {
            ++i;
            continue;
        }
        // The mask leaves the lead byte's payload bits: for three bytes 0xFF >> 4 is 0x0F. The
        // bytes EA B0 80 give 0xA, then 0x2B0, then 0xAC00, the first Hangul syllable.
        uint32_t cp = b & (0xFF >> (len + 1));
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok && is_cjk(cp)) return true;
        // After a bad continuation byte only the lead is skipped, so a valid character starting
        // inside the broken sequence is still found.
        i += ok ? len : 1;
    }
    return false;
}

// A roster name is one with a known class or one already bound as a party member. bind_nickname
// lets such names win over others, and is_foreign_player uses the same test to rule players out.
bool roster_name(const DataStorage& s, std::string_view name) {
    return s.class_by_name.contains(name) || s.bound_party_names.contains(name);
}

}  // namespace

// Folds an evicted holder's row into the new holder's; healing split figures
// stay the new holder's.
void internal::fold_row(ActorRow& into, const ActorRow& from) {
    into.damage = saturating_add(into.damage, from.damage);
    // saturating_step takes a signed step. Capping the unsigned figure at INT64_MAX first keeps
    // the cast from turning a huge total into a negative one.
    into.heal_amount = saturating_step(into.heal_amount, static_cast<int64_t>(std::min<uint64_t>(from.heal_amount, INT64_MAX)));
    into.regen = saturating_add(into.regen, from.regen);
    into.damage_received =
        saturating_step(into.damage_received, static_cast<int64_t>(std::min<uint64_t>(from.damage_received, INT64_MAX)));
    into.hits_received = saturating_step(into.hits_received, from.hits_received);
    into.last_hit_ms = std::max(into.last_hit_ms, from.last_hit_ms);
    // A class the new holder already has is kept; the evicted row just fills an unknown one.
    if (into.class_index == kUnknownClass) into.class_index = from.class_index;
    for (const auto& [key, stats] : from.skills) {
        // A skill missing from the target row is first created empty, so the same fold serves both
        // new and existing skills.
        into.skills.try_emplace(key).first->second.fold(stats);
    }
}

// Re-credits hits from one actor to another and keeps redirected_hits in step, which counts hits
// whose credited actor differs from their source. A hit made by 5 and moved from 7 to 9 lowers the
// pair (5,7) and raises (5,9); a hit made by 7 itself just raises (7,9).
void internal::credit_ledger_hits(DataStorage& s, EntityId from, EntityId to) {
    for (auto& [target, ledger] : s.hit_ledger) {
        for (auto& hit : ledger.hits) {
            // Tests the credited actor, not the source, so hits by summons or aliases that were
            // credited to the old holder move too.
            if (hit.attributed_actor != from) continue;
            hit.attributed_actor = to;
            ledger.stamp = next_ledger_stamp();
            if (hit.source_actor != from) forget_redirected(s, hit.source_actor, from, 1);
            // A hit that returns to its own source is no longer redirected and gets no entry.
            if (hit.source_actor != to) s.redirected_hits[{hit.source_actor, to}] += 1;
        }
    }
}

// Moves the actor's row in each fight it took part in, merging it into the new holder's row if
// there is one, and returns the damage moved, capped rather than wrapped.
int64_t internal::fold_actor_rows(DataStorage& s, EntityId from, EntityId to) {
    int64_t moved = 0;
    for (const auto& [target, listed] : s.target_fights) {
        // Looks through the read view first, so fights without this actor are not opened for
        // editing.
        if (!listed.actors.contains(from)) continue;
        auto& rows = s.target_fights.edit(target)->actors.edit();
        // extract takes the row out but keeps it alive in the node handle, so it can still be read
        // after the table gains another entry.
        auto row = rows.extract(from);
        auto [mine, created] = rows.try_emplace(to);
        if (created) {
            mine->second.actor_id = to;
            // A row that did not exist before has to be registered for its target; an existing one
            // already was.
            note_actor_row(s, to, target);
        }
        fold_row(mine->second, row.mapped());
        moved = saturating_add(moved, row.mapped().damage);
    }
    return moved;
}

namespace {

// Whether `other`, carrying the same name, is the same character as `entity`.
bool same_character_holder(const DataStorage& s, EntityId entity, EntityId other, bool require_same_server) {
    // Compares the strongest evidence both entities have: server ids first, then raw server tags.
    // With neither to compare, the shared name alone counts as a match unless the caller demands
    // equal servers.
    auto mine = server_id_of(s, entity);
    auto theirs = server_id_of(s, other);
    // In strict mode an unknown server on either side is a refusal, so two players with the same
    // name are not merged on a guess.
    if (require_same_server && (!mine || !theirs || *mine != *theirs)) return false;
    if (mine && theirs) return *mine == *theirs;
    auto my_tag = s.server_tags.find(entity);
    auto their_tag = s.server_tags.find(other);
    // Reached when at least one id is unknown, for example because a tag could not be resolved.
    // Equal tag text still identifies the same server.
    if (my_tag != s.server_tags.end() && their_tag != s.server_tags.end()) return my_tag->second == their_tag->second;
    return true;
}

}  // namespace

// Attaches the spirits that were seen before their master was known.
void bind_held_spirits(DataStorage& s, EntityId master) {
    std::vector<EntityId> spirits;
    for (const auto& [spirit, held_master] : s.held_spirit_links) {
        // The ids are collected first so that held_spirit_links is not being iterated while the
        // binding code runs.
        if (held_master == master) spirits.push_back(spirit);
    }
    for (EntityId spirit : spirits) bind_spirit_to_master(s, spirit, master, "1699 link, master arrived");
}

namespace {

// Promotes the entity to a confirmed player and removes whatever marked it as somebody's summon,
// spirit or effect. The generation moves for each of the three marks that really changed, so
// confirming the same entity again adds nothing at these steps.
void confirm_validated(DataStorage& s, EntityId entity) {
    if (s.ever_validated_players.insert(entity).second) s.identity_generation += 1;
    if (s.validated_players.insert(entity).second) s.identity_generation += 1;
    if (drop_owner(s, entity)) s.identity_generation += 1;
    s.forget(entity, kFlagSummon | kFlagSpirit | kFlagKnownSpirit | kFlagSummonCandidate | kFlagInstalledEffect);
    s.held_spirit_links.erase(entity);
    s.players.insert(entity);
    // Runs last, when the entity no longer has an owner or summon marks of its own and can serve
    // as a master.
    bind_held_spirits(s, entity);
}

// Withdraws earlier guesses that a nickname contradicts: that the entity was a mob, the local
// player by inference, a proxy of another id, or a boss. bind_nickname calls it once the name is
// stored.
void correct_after_bind(DataStorage& s, EntityId entity, std::string_view name) {
    if (s.mob_codes.erase(entity) > 0) {
        LOG_INFO(kTarget, "[MOB_EVICT] entity={} had mob flag, cleared on nickname '{}'", signed_id(entity),
                 log_text(name));
    }
    // Applies just to a local id that was inferred. A full bar of self-buffs is stronger evidence
    // than the newly arrived name, so in that case the promotion stays.
    if (s.self_promoted && !name.empty() && is_local_id(s, entity)) {
        size_t auras = self_aura_count(s, entity);
        if (auras >= kFullSelfBar) {
            LOG_INFO(kTarget,
                     "[SELF_DEMOTE_SKIP] entity={} gained nick '{}' but holds full self-buff bar ({} auras) → keeping "
                     "owner promote",
                     signed_id(entity), log_text(name), auras);
        } else {
            LOG_INFO(kTarget, "[SELF_DEMOTE] entity={} gained nick '{}' → was a party member, not self; undoing promote",
                     signed_id(entity), log_text(name));
            // The local id, the promoted mark and the self proxy came from the same inference, so
            // they are cleared together.
            s.local_player_id.reset();
            s.self_promoted = false;
            clear_self_proxy(s);
        }
    }
    if (!name.empty()) {
        if (const EntityId* alias = s.self_aliases.get(entity)) {
            // Copied because the pointer refers into self_aliases, whose entry is erased a few
            // lines below while the id is still needed.
            const EntityId canonical = *alias;
            LOG_INFO(kTarget,
                     "[SELF_ALIAS_UNDO] entity={} gained nick '{}' → was wrongly merged as proxy of {}; removing alias",
                     signed_id(entity), log_text(name), signed_id(canonical));
            s.self_aliases.erase(entity);
            // Hits credited to the canonical id while the alias stood are handed back to the
            // entity that made them.
            repair_identity_attribution(s, entity, canonical);
            s.players.insert(entity);
            clear_self_proxy(s);
        }
    }
    // A name from the party list becomes a roster name once an entity carries it.
    if (s.party_list_names.contains(name)) s.bound_party_names.emplace(name);
    // forget reports which of the flags were set, so one call clears all three and tells whether
    // the entity had been a boss.
    if (s.forget(entity, kFlagBoss | kHasMobCode | kFlagDead) & kFlagBoss) {
        s.boss_mob_codes.erase(entity);
        s.boss_registered_ms.erase(entity);
        s.entity_names.erase(entity);
        // The fight and its hit ledger go together: both describe damage to the former boss, and
        // the id now belongs to a player.
        s.target_fights.erase(entity);
        remove_hit_ledger(s, entity);
        LOG_INFO(kTarget, "[BOSS_RECYCLE] entity {} reassigned from boss to player '{}'", signed_id(entity),
                 log_text(name));
    }
}

void make_player(DataStorage& s, EntityId entity) {
    // Summons stay out of the player set. A validated entity has had its summon marks removed by
    // confirm_validated before it gets here.
    if (s.summons.contains(entity)) return;
    s.summon_owner.erase(entity);
    bool added = s.players.insert(entity).second;
    bind_held_spirits(s, entity);
    // The purge is needed when the player set grows, as a fight recorded against this id may now
    // be one against a friend.
    if (added) purge_friendly_combat(s);
}

// Takes the name away from its previous entity and moves that entity's identity, stats, effects
// and damage to the new one. The one exception is a live local player, who loses the name and
// nothing else.
void evict_holder(DataStorage& s, EntityId entity, EntityId other, std::string_view name) {
    // The name learnt in this session outranks the one cached from an earlier one.
    const std::optional<std::string>& own = s.own_char_name ? s.own_char_name : s.cached_own_name;
    bool own_name = own && *own == name;
    // A living local id with a full self-buff bar is still in use. If the claimed name is not the
    // player's own, only its copy of the name was stale, and moving its damage would strip the
    // real local player.
    if (!own_name && is_local_id(s, other) && !s.dead.contains(other) && self_aura_count(s, other) >= kFullSelfBar) {
        s.nicknames.erase(other);
        LOG_INFO(kTarget,
                 "[NICK_EVICT] name '{}' claimed by {} — dropped stale copy from LIVE local player {} (owner + damage "
                 "kept, no transfer)",
                 log_text(name), signed_id(entity), signed_id(other));
        return;
    }
    LOG_INFO(kTarget, "[NICK_EVICT] '{}' moved from entity {} -> {} (damage transferred)", log_text(name),
             signed_id(other), signed_id(entity));
    // The local player has come back under a new entity id, so the local id and, where it matches,
    // the own actor id follow.
    if (is_local_id(s, other)) {
        s.local_player_id = static_cast<int64_t>(signed_id(entity));
        if (s.own_char_name && *s.own_char_name == name && s.own_actor_id == other) s.own_actor_id = entity;
        LOG_INFO(kTarget, "[NICK_EVICT] local_player_id followed {} -> {}", signed_id(other), signed_id(entity));
    }
    s.forget(other, kHasNickname | kFlagPlayer | kFlagValidated);
    s.held_nicknames.erase(other);
    // Summon links to the old id are dropped rather than redirected.
    erase_if(s.summon_owner, [&](const auto& link) { return link.second == other; });

    // extract clears the old entity's figure in any case; it is handed on just when the new holder
    // has none, so a figure already there is not overwritten.
    if (auto gs = s.gear_score_by_entity.extract(other); gs && !s.gear_score_by_entity.contains(entity)) {
        s.gear_score_by_entity.emplace(entity, gs.mapped());
    }
    s.gear_score_by_entity_named.erase(other);
    if (auto cp = s.combat_power_by_entity.extract(other); cp && !s.combat_power_by_entity.contains(entity)) {
        s.combat_power_by_entity.emplace(entity, cp.mapped());
    }
    // Effects and heals are renamed before the damage is moved, so no reference to the old id
    // stays behind in those tables.
    rename_entity_refs(s, other, entity);

    // Ledger and fight rows hold the same damage in two forms. Both have to move, or a later
    // rebuild of rows from the ledger would give the damage back to the old id.
    credit_ledger_hits(s, other, entity);
    fold_actor_rows(s, other, entity);
}

}  // namespace

// Decides whether the name may replace the current one, takes it from other holders, stores it and
// then settles what follows from it. validated skips the contests between old and new name;
// require_same_server limits eviction to holders known to be on the same server. The caller must
// hold the write lock.
void bind_nickname(DataStorage& s, EntityId entity, std::string_view name, bool validated, bool require_same_server) {
    if (!s.nicknames.contains(entity)) {
        // This just logs a suspicion; the binding goes ahead.
        if (auto codes = s.skill_codes_by_entity.find(entity); codes != s.skill_codes_by_entity.end() &&
                                                               codes->second.size() == 1) {
            LOG_INFO(kTarget,
                     "[NICK_SUSPECT] binding '{}' to entity {} which has fought with exactly 1 skill code ({{{}}}) — "
                     "skill-effect signature, not a player",
                     log_text(name), signed_id(entity), *codes->second.begin());
        }
    }
    // Placed before validation, so a legion name leaves no player marks behind.
    if (s.legion_names.contains(name)) return;
    if (validated) confirm_validated(s, entity);

    const char* suffix = validated ? " (forced)" : "";
    std::optional<std::string> old;
    if (const std::string* current = s.nicknames.get(entity)) {
        // Copied because later steps change the nickname table while the old name is still needed.
        old = *current;
        if (!s.summons.contains(entity)) s.players.insert(entity);
    }
    if (old) {
        bool old_roster = roster_name(s, *old);
        bool new_roster = roster_name(s, name);
        // An unconfirmed name from outside the roster may not displace a roster name. This return
        // also skips the pending stats, which would be looked up by name.
        if (!validated && old_roster && !new_roster && name != *old) {
            LOG_TRACE(kTarget, "[ROSTER_KEEP] entity={} keep roster name '{}', reject non-roster '{}'",
                      signed_id(entity), log_text(*old), log_text(name));
            return;
        }
        // Nothing to rebind, but figures that arrived by name since the last call may still be
        // waiting.
        if (name == *old) {
            apply_pending_stats(s, entity, *old);
            return;
        }
        // A roster name replacing a non-roster one skips the script and length tests below.
        bool roster_override = !validated && !old_roster && new_roster;
        if (!validated && !roster_override && !has_cjk(name)) {
            // Sizes are in bytes, so three Hangul syllables count as 9. An unconfirmed ASCII name
            // of 8 letters is rejected against them, while one of 9 passes this test.
            if (has_cjk(*old) && name.size() < old->size()) {
                LOG_TRACE(kTarget, "Nickname: keeping CJK '{}' for {}, rejecting ASCII '{}'", log_text(*old),
                          signed_id(entity), log_text(name));
                apply_pending_stats(s, entity, *old);
                return;
            }
            // Guards against cut-off names: "Marcu" does not replace "Marcus". "Anna" does replace
            // "Bob", since it is the longer one.
            if (name.size() <= 5 && name.size() < old->size()) {
                LOG_TRACE(kTarget, "Nickname: keeping '{}' for {}, rejecting shorter '{}'", log_text(*old),
                          signed_id(entity), log_text(name));
                apply_pending_stats(s, entity, *old);
                return;
            }
        }
        if (roster_override) {
            LOG_INFO(kTarget, "[ROSTER_OVERRIDE] entity={} replace non-roster '{}' with roster '{}'",
                     signed_id(entity), log_text(*old), log_text(name));
        }
        LOG_TRACE(kTarget, "Nickname: replacing '{}' with '{}' for {}{}", log_text(*old), log_text(name),
                  signed_id(entity), suffix);
    } else {
        LOG_TRACE(kTarget, "Nickname: setting '{}' for {}{}", log_text(name), signed_id(entity), suffix);
    }

    // Holders are listed first because evict_holder erases entries from the table being walked
    // here.
    std::vector<EntityId> others;
    for (const auto& [other, other_name] : s.nicknames) {
        if (other != entity && other_name == name && same_character_holder(s, entity, other, require_same_server)) {
            others.push_back(other);
        }
    }
    for (EntityId other : others) evict_holder(s, entity, other, name);

    // These figures were recorded for the old name, so they must not carry over to a different
    // one.
    if (old && *old != name) {
        s.gear_score_by_entity_named.erase(entity);
        s.combat_power_by_entity_named.erase(entity);
    }
    // Stored after the evictions, so the previous holders have already given up the name.
    s.nicknames.insert_or_assign(entity, std::string(name));
    s.identity_generation += 1;
    LOG_INFO(kTarget, "[IDENTITY_BIND] actor={} name={} validated={} revision={}", signed_id(entity), quote_text(name),
             validated, s.identity_generation);

    // Corrections run first, so the pending stats and the player mark land on an entity already
    // freed of mob, boss and alias state.
    correct_after_bind(s, entity, name);
    apply_pending_stats(s, entity, name);
    make_player(s, entity);
}

void bind_nickname_locked(StoreLock& store, EntityId entity, std::string_view nickname) {
    WriteLock lock(store.mutex);
    // Binds as validated without asking for matching servers, so a holder of the same name is
    // evicted unless server ids or tags show a different character.
    bind_nickname(store.data, entity, nickname, true, false);
}

// The locking counterpart of roster_name, for callers that do not hold the store lock.
bool is_roster_name(StoreLock& store, std::string_view nickname) {
    ReadLock lock(store.mutex);
    return store.data.class_by_name.contains(nickname) || store.data.bound_party_names.contains(nickname);
}


// Takes no lock itself, so the caller must hold the store lock while the table is copied.
HashMap<EntityId, std::string> entity_nickname_copy(const DataStorage& s) { return s.nicknames; }

HashMap<std::string, int32_t> level_by_name_table(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.level_by_name;
}

// Hands over the tag, combat power and gear score that arrived under a name before its entity was
// known. An entry is erased as it is read, so it is applied at most once, and an empty tag or a
// value of zero or less is dropped.
void apply_pending_stats(DataStorage& s, EntityId entity, std::string_view name) {
    // While the name might mean someone else, nothing is consumed and the figures wait for a later
    // call.
    if (!match_pending_stats(s, entity, name)) return;
    if (auto tag = s.pending_server_tags.find(name); tag != s.pending_server_tags.end()) {
        // Moved out before the erase, which destroys the entry it lives in.
        std::string value = std::move(tag->second);
        s.pending_server_tags.erase(tag);
        if (!value.empty()) s.server_tags.insert_or_assign(entity, std::move(value));
    }
    if (auto cp = s.combat_power_since_reset.find(name); cp != s.combat_power_since_reset.end()) {
        int64_t value = cp->second;
        s.combat_power_since_reset.erase(cp);
        if (value > 0) {
            s.combat_power_by_entity.insert_or_assign(entity, static_cast<uint64_t>(value));
            LOG_INFO(kTarget, "[PENDING_CP] entity={} name='{}' cp={}", signed_id(entity), log_text(name), value);
        }
    }
    if (auto gs = s.gear_score_since_reset.find(name); gs != s.gear_score_since_reset.end()) {
        int64_t value = gs->second;
        s.gear_score_since_reset.erase(gs);
        if (value > 0) {
            s.gear_score_by_entity.insert_or_assign(entity, static_cast<uint64_t>(value));
            LOG_INFO(kTarget, "[PENDING_GS] entity={} name='{}' gs={}", signed_id(entity), log_text(name), value);
        }
    }
}

// Gives an actor back the hits that were credited to another id and rebuilds both damage rows from
// the ledger. If a fight holds 100 by the actor and 50 by the owner, all credited to the owner,
// the owner's row drops from 150 to 50 and the actor's becomes 100.
void repair_identity_attribution(DataStorage& s, EntityId actor, EntityId previous_owner) {
    // Runs on every identity correction: the index answers the common case
    // (nothing of the actor credited to that owner) without a ledger walk.
    if (actor == previous_owner || !s.redirected_hits.contains(std::make_pair(actor, previous_owner))) return;
    uint64_t repaired = 0;
    for (auto& [target, ledger] : s.hit_ledger) {
        // The rows below are recomputed from the ledger alone, so a ledger that does not hold all
        // hits would shrink them.
        if (!ledger.complete || ledger.hits.empty()) continue;
        bool changed = false;
        for (auto& hit : ledger.hits) {
            // Both ids must match: the owner's own hits and those of its other helpers stay where
            // they are.
            if (hit.source_actor == actor && hit.attributed_actor == previous_owner) {
                hit.attributed_actor = actor;
                ledger.stamp = next_ledger_stamp();
                changed = true;
                ++repaired;
            }
        }
        if (!changed) continue;
        auto fight = s.target_fights.find(target);
        if (fight == s.target_fights.end()) continue;
        // Both rows are rebuilt, since what one gains the other has to lose.
        for (EntityId who : {previous_owner, actor}) {
            ActorRow fresh;
            fresh.actor_id = who;
            for (const auto& hit : ledger.hits) {
                if (hit.attributed_actor != who) continue;
                HitPacket packet = packet_of(hit, target);
                fresh.damage = saturating_add(fresh.damage, hit_total(packet));
                fresh.last_hit_ms = std::max(fresh.last_hit_ms, hit.at_ms);
                add_hit_to_row(fresh, packet);
            }
            auto [row, created] = s.target_fights.edit(target)->actors.edit().try_emplace(who);
            if (created) {
                row->second = std::move(fresh);
                note_actor_row(s, who, target);
            } else {
                // Replaces just what the hits can reproduce. Healing and received damage in an
                // existing row do not come from this rebuild and are left alone.
                row->second.damage = fresh.damage;
                row->second.regen = fresh.regen;
                row->second.last_hit_ms = fresh.last_hit_ms;
                row->second.skills = std::move(fresh.skills);
            }
            // A class known for the entity wins over what the row says.
            if (const ClassIndex* known = s.class_by_entity.get(who)) row->second.class_index = *known;
        }
        LOG_INFO(kTarget, "[IDENTITY_ATTRIBUTION_REPAIR] target={} actor={} previous_owner={} damage_preserved={}",
                 signed_id(target), signed_id(actor), signed_id(previous_owner), fight->second.damage);
    }
    // Lowers the index by the number of hits really returned, so hits in skipped ledgers remain
    // counted.
    forget_redirected(s, actor, previous_owner, repaired);
}

// Replaces an entity id in active effects, ended buffs and the heal log. Damage is not touched
// here; evict_holder moves it separately.
void rename_entity_refs(DataStorage& s, EntityId from, EntityId to) {
    // Renaming an id to itself would be pointless work, and ids below 1 when read as signed are
    // not renamed.
    if (from == to || signed_id(from) < 1) return;
    if (auto effects = s.effects_by_entity.extract(from)) {
        auto& mine = s.effects_by_entity[to];
        // If both entities have an effect in the same slot, the one already on the new id stays.
        for (auto& [slot, effect] : effects.mapped()) mine.try_emplace(slot, std::move(effect));
    }
    // Effects cast by the old id can sit on any entity, so all tables are searched.
    for (auto& [entity, table] : s.effects_by_entity) {
        for (auto& [slot, effect] : table) {
            if (effect.caster_id == from) effect.caster_id = to;
        }
    }
    s.ended_buffs.rename(from, to);
    for (auto& heal : s.heal_log) {
        if (heal.healer == from) heal.healer = to;
        if (heal.target == from) heal.target = to;
    }
}

// ---------------------------------------------------------------------------
// Local player and own character.

std::optional<int64_t> local_player_id_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.local_player_id;
}

// Tells whether figures known only by name can be given to this entity. A room member of that name
// must be on the entity's recorded server, and another entity of that name must share a server
// recorded for both. With no room entry and no other carrier the answer is yes, even if the server
// is unknown.
bool match_pending_stats(const DataStorage& s, EntityId entity, std::string_view nickname) {
    const ServerId* server = s.entity_server.get(entity);
    for (const auto& [key, stats] : s.party_room_members) {
        if (key.second == nickname && (!server || *server != key.first)) return false;
    }
    for (const auto& [other, name] : s.nicknames) {
        if (other == entity || name != nickname) continue;
        // Reads entity_server directly, so a server merely derived from a tag is not accepted as
        // proof.
        const ServerId* theirs = s.entity_server.get(other);
        if (!server || !theirs || *theirs != *server) return false;
    }
    return true;
}

std::optional<std::pair<EntityId, std::string>> own_character_name_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (!s.own_char_name) return std::nullopt;
    return std::make_pair(s.own_actor_id, *s.own_char_name);
}

// Tries three sources in order: the nickname bound to the local id, the own name recorded in this
// session, then the cached one. Only the cached source sets stored.
OwnCharacter own_character_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    OwnCharacter own;
    own.actor_id = s.local_player_id;
    if (s.local_player_id) {
        const auto local = static_cast<EntityId>(*s.local_player_id);
        if (const std::string* name = s.nicknames.get(local); name && !name->empty()) {
            own.nickname = *name;
            own.server_id = server_id_of(s, local);
        }
    }
    if (!own.nickname && s.own_char_name) own.nickname = s.own_char_name;
    // local_server_id describes the own character, so it fills a missing server just when the
    // chosen name is that character's.
    if (own.nickname && own.nickname == s.own_char_name && !own.server_id) own.server_id = s.local_server_id;
    if (!own.nickname && s.cached_own_name) {
        // Kept from the last session until the game names the character.
        own.nickname = s.cached_own_name;
        own.stored = true;
        // The cached server is used only if it was saved with the same name and is not zero.
        if (s.cached_own_identity && s.cached_own_identity->nickname == *s.cached_own_name &&
            s.cached_own_identity->server_id != 0) {
            own.server_id = s.cached_own_identity->server_id;
        }
    }
    return own;
}

// Builds a key such as "12:Anna" from server 12 and the name Anna. There is no key while the
// server is zero or the identity record still carries another name, so a new name is not paired
// with the previous character's server.
std::optional<std::string> own_character_key(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (!s.own_identity || !s.own_char_name || s.own_identity->server_id == 0) return std::nullopt;
    if (s.own_identity->nickname != *s.own_char_name) return std::nullopt;
    return fmt::format("{}:{}", s.own_identity->server_id, *s.own_char_name);
}

bool is_listed_entity(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    // An entity counts as listed here once confirm_validated has marked it; having a nickname is
    // not enough.
    return store.data.validated_players.contains(entity);
}

// ---------------------------------------------------------------------------
// Servers, regions, tags, legions.

bool local_region_known(StoreLock& store) {
    ReadLock lock(store.mutex);
    return region_known(store.data);
}

// Home servers are accepted at once. Regional ids also need fitting last two digits and a local
// region that is already known, so the same id can be refused early and accepted later.
bool is_valid_server_id(StoreLock& store, ServerId id) {
    if (is_home_server(id)) return true;
    if (!last_two_digits_regional(id)) return false;
    if (is_regional_server(id)) return local_region_known(store);
    return false;
}

namespace {

std::optional<int> global_group(ServerId id) {
    if (!is_regional_server(id)) return std::nullopt;
    // Takes the hundreds digit: an id ending in 305 gives 30-something without its last two
    // digits, whose last digit is 3.
    return (id / 100) % 10;
}

// Indexed by the group from global_group, so 1 is NAE and 5 is AS. The blank first entry keeps the
// digits and indexes aligned.
constexpr std::string_view kRegionByGroup[] = {"", "NAE", "NAW", "EU", "LA", "AS"};

std::string debug_group(std::optional<int> group) {
    return group ? fmt::format("Some({})", *group) : std::string("None");
}

}  // namespace

void record_region(StoreLock& store, std::string region) {
    {
        // The inner scope releases the lock before logging. region is copied rather than moved
        // because the log line still reads it.
        WriteLock lock(store.mutex);
        store.data.region = region;
    }
    LOG_INFO(kTarget, "[REGION] auto-detected region={}", log_text(region));
}

void record_local_server(StoreLock& store, ServerId server) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Compared before the assignment, so reporting the same server again does not move the
    // generation.
    if (!s.local_server_id || *s.local_server_id != server) s.identity_generation += 1;
    s.local_server_id = server;
    const gamedata::GameServer* row = gamedata::server_name_by_id(server);
    auto group = global_group(server);
    LOG_INFO(kTarget, "[SERVER_ID] local server_id={} ({}, global_group={})", server,
             row ? log_text(row->name) : std::string("?"), debug_group(group));
    // A regional id names its region, which replaces a different one recorded earlier. Other ids
    // leave the region as it is.
    if (group) {
        std::string_view region = kRegionByGroup[*group];
        if (!s.region || *s.region != region) {
            s.region = std::string(region);
            LOG_INFO(kTarget, "[REGION] region={} from own-char server id {}", region, server);
        }
    }
}

std::optional<ServerId> store_server_id(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.local_server_id;
}

std::optional<std::string> store_region_code(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.region;
}

// Looks at the recorded server first, then at the tag decoded for the current region, with TW as
// the default. A tag that cannot be decoded falls through to the last step, where the local player
// gets the local server.
std::optional<ServerId> server_id_of(const DataStorage& s, EntityId entity) {
    if (const ServerId* server = s.entity_server.get(entity)) return *server;
    if (auto tag = s.server_tags.find(entity); tag != s.server_tags.end()) {
        std::string_view region = s.region ? std::string_view(*s.region) : std::string_view("TW");
        if (auto server = gamedata::server_id_by_code(tag->second, region)) return *server;
    }
    if (is_local_id(s, entity)) return s.local_server_id;
    return std::nullopt;
}

// Region used to decode party tags. Unlike server_id_of, it can derive the region from the local
// server id before settling for TW.
std::string server_tag_region(const DataStorage& s) {
    if (s.region) return *s.region;
    if (s.local_server_id && gamedata::is_global_server_id(*s.local_server_id)) {
        if (auto block = gamedata::global_region_of_server(*s.local_server_id)) return std::string(*block);
    }
    return "TW";
}

std::optional<ServerId> server_of_player(const DataStorage& s, EntityId entity, std::string_view nickname) {
    if (auto server = server_id_of(s, entity)) return server;
    // The ambiguity test walks the whole nickname table, so it runs only after the direct lookup
    // has failed.
    return server_of_player(s, entity, nickname, nickname_is_ambiguous(s, nickname));
}

// Lets a caller that already knows whether the name is ambiguous skip that walk.
std::optional<ServerId> server_of_player(const DataStorage& s, EntityId entity, std::string_view nickname,
                                         bool ambiguous) {
    if (auto server = server_id_of(s, entity)) return server;
    // A tag stored by name could belong to either of two namesakes, so it is not used for an
    // ambiguous name.
    if (ambiguous) return std::nullopt;
    if (auto tag = s.party_tag_by_name.find(nickname); tag != s.party_tag_by_name.end()) {
        if (auto server = gamedata::server_id_by_code(tag->second, server_tag_region(s))) return *server;
    }
    return std::nullopt;
}

// Before the region is known only arenas can be told apart; an empty result means the kind is
// unknown, not that the map has none.
std::optional<LocationKind> map_location_kind(uint32_t map_id, bool local_region_known) {
    if (local_region_known) return gamedata::combat_location_kind(map_id);
    if (gamedata::is_arena_map(map_id)) return LocationKind::Arena;
    return std::nullopt;
}

namespace {

// Whether an entity counts for the room tests: while a game connection is
// followed only entities validated on it do.
bool counts_on_flow(const DataStorage& s, EntityId entity) {
    return !s.game_flow || s.ever_validated_players.contains(entity);
}

}  // namespace

// Accepts an actor as a party member by room data alone, so each doubt answers false: the room
// must match the current map visit, contain the own character and name this actor without
// ambiguity.
bool is_party_room_member(const DataStorage& s, EntityId actor) {
    if (!s.party_room || s.pvp_targets_mode) return false;
    if (!s.current_map || *s.current_map == 0) return false;
    uint32_t map_id = *s.current_map;
    const PartyRoom& room = *s.party_room;
    if (room.dungeon_id != map_id) return false;
    // Room data received before this map was entered may describe an earlier group.
    if (!s.map_visit || s.party_room_ms < s.map_visit->entered_at_ms) return false;
    if (map_location_kind(map_id, region_known(s)) != LocationKind::Pve) return false;
    if (room.members.empty() || room.members.size() > 5) return false;
    if (!s.own_char_name || !s.local_player_id || !is_local_id(s, s.own_actor_id)) return false;
    if (!s.local_server_id) return false;
    // The room must list the own character by name and home server, which shows that it is the
    // player's own room.
    bool own_member = std::any_of(room.members.begin(), room.members.end(), [&](const PartyRoomMember& m) {
        return m.name == *s.own_char_name && m.home_server == s.local_server_id;
    });
    if (!own_member) return false;
    const uint32_t facts = s.facts(actor);
    // Being validated is enough without a followed connection; with one, the actor must also have
    // been validated on it.
    if (!(facts & kFlagValidated) || (s.game_flow && !(facts & kFlagEverValidated))) return false;
    const std::string* name = s.nicknames.get(actor);
    if (!name) return false;
    const PartyRoomMember* member = nullptr;
    for (const auto& m : room.members) {
        if (m.name != *name) continue;
        // Two members with the same name cannot be told apart by name, so neither is accepted.
        if (member) return false;
        member = &m;
    }
    if (!member || !member->home_server) return false;
    ServerId home = *member->home_server;
    // A known server that differs rules the actor out; an unknown one does not.
    if (auto server = server_id_of(s, actor); server && *server != home) return false;
    for (const auto& [other, other_name] : s.nicknames) {
        if (other == actor || other_name != *name || !counts_on_flow(s, other)) continue;
        auto server = server_id_of(s, other);
        // Another entity with this name is harmless only if it is known to be on a different
        // server. Otherwise it could be the listed member itself.
        if (!server || *server == home) return false;
    }
    return true;
}

bool is_foreign_player(const DataStorage& s, EntityId actor) {
    // With no roster at all there is nothing to be foreign to, so nobody is called foreign.
    if (s.class_by_name.empty() && s.bound_party_names.empty()) return false;
    if (is_local_id(s, actor) || (s.self_proxy_id && *s.self_proxy_id == actor)) return false;
    // Every test here only rules out: the name goes first, as it rules out
    // every mob the side tests ask about.
    const std::string* name = s.nicknames.get(actor);
    if (!name || roster_name(s, *name)) return false;
    if (is_party_room_member(s, actor)) return false;
    if (s.self_aliases.contains(actor)) return false;
    // An actor that another id is merged into stands for the local side as well, not just the
    // merged id checked above.
    for (const auto& [proxy, canonical] : s.self_aliases) {
        if (canonical == actor) return false;
    }
    if (self_aura_count(s, actor) >= kFullSelfBar) return false;
    if (auto casters = s.effect_casters_by_target.find(actor); casters != s.effect_casters_by_target.end()) {
        // An effect from the local player or from someone on the roster is taken as a sign that
        // the actor belongs to the group.
        for (EntityId caster : casters->second) {
            if (is_local_id(s, caster)) return false;
            if (const std::string* caster_name = s.nicknames.get(caster); caster_name && roster_name(s, *caster_name)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<std::string> server_tag_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.server_tags, entity);
}

void unbind_legion_name(StoreLock& store, std::string_view nickname) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Recorded before the unbinding, so bind_nickname refuses the name from now on. If it was
    // already listed, the carriers were dealt with the first time.
    if (!s.legion_names.emplace(nickname).second) return;
    std::vector<EntityId> carriers;
    for (const auto& [entity, name] : s.nicknames) {
        // Collected first because the loop below erases from the same table.
        if (name == nickname) carriers.push_back(entity);
    }
    for (EntityId entity : carriers) {
        LOG_INFO(kTarget, "[LEGION_NAME] '{}' is a legion, not a player — unbinding entity {}", log_text(nickname),
                 signed_id(entity));
        s.nicknames.erase(entity);
        s.players.erase(entity);
    }
    // The name also loses its party score and member number, and below its place as the guessed
    // own name.
    if (auto it = s.party_name_scores.find(nickname); it != s.party_name_scores.end()) s.party_name_scores.erase(it);
    if (auto it = s.party_member_numbers.find(nickname); it != s.party_member_numbers.end()) {
        s.party_member_numbers.erase(it);
    }
    if (s.inferred_self_name && *s.inferred_self_name == nickname) {
        LOG_INFO(kTarget, "[LEGION_NAME] clearing inferred_self_name '{}'", log_text(nickname));
        s.inferred_self_name.reset();
    }
}

void record_server_tag(StoreLock& store, EntityId entity, std::string tag) {
    LOG_TRACE(kTarget, "[SERVER_TAG] entity={} tag={}", signed_id(entity), log_text(tag));
    WriteLock lock(store.mutex);
    auto& s = store.data;
    auto it = s.server_tags.find(entity);
    if (it != s.server_tags.end()) {
        if (it->second == tag) return;
        // Named figures belong to a character on a server, so a different tag makes them stale. A
        // first tag contradicts nothing and leaves them in place.
        s.gear_score_by_entity_named.erase(entity);
        s.combat_power_by_entity_named.erase(entity);
        s.server_tags.insert_or_assign(entity, std::move(tag));
    } else {
        s.server_tags.emplace(entity, std::move(tag));
    }
    s.identity_generation += 1;
}

namespace {

// Stores value under key; answers whether that was a change.
template <class Map, class Key, class Value>
bool store_value(Map& map, const Key& key, Value value) {
    auto it = map.find(key);
    if (it == map.end()) {
        // The key is built explicitly so that a string_view can be looked up without a copy and
        // becomes an owned string only on insertion.
        map.emplace(typename Map::key_type(key), std::move(value));
        return true;
    }
    if (it->second == value) return false;
    it->second = std::move(value);
    return true;
}

}  // namespace

void record_server_tag_by_name(StoreLock& store, std::string_view nickname, std::string tag) {
    if (tag.empty()) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // The tag stays stored by name, where server_of_player falls back on it when the entity has no
    // server of its own.
    if (store_value(s.party_tag_by_name, nickname, std::move(tag))) s.identity_generation += 1;
}

void hold_server_tag(StoreLock& store, std::string_view nickname, std::string tag) {
    if (tag.empty()) return;
    WriteLock lock(store.mutex);
    // Waits here until apply_pending_stats moves it to an entity. The generation stays put because
    // no entity's identity has changed yet.
    store_value(store.data.pending_server_tags, nickname, std::move(tag));
}

// Records name, server and tag that arrived together for one entity. If they contradict what is
// stored, the id now stands for another character and the old one's figures are dropped first.
void bind_player_identity(StoreLock& store, EntityId entity, std::string_view nickname, std::optional<ServerId> server,
                          std::optional<std::string> tag) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    auto name = s.nicknames.find(entity);
    auto known_server = s.entity_server.find(entity);
    // A name or server that was missing before is new knowledge, not a contradiction, so it does
    // not count as a change.
    bool changed = (name != s.nicknames.end() && name->second != nickname) ||
                   (server && known_server != s.entity_server.end() && known_server->second != *server);
    if (changed) {
        s.gear_score_by_entity_named.erase(entity);
        s.combat_power_by_entity_named.erase(entity);
        s.combat_power_by_entity.erase(entity);
        s.gear_score_by_entity.erase(entity);
        s.server_tags.erase(entity);
        s.entity_server.erase(entity);
    }
    // Server and tag must be in place before the bind, which uses them to choose whom to evict and
    // whether pending figures fit.
    if (server) s.entity_server.insert_or_assign(entity, *server);
    if (tag) s.server_tags.insert_or_assign(entity, std::move(*tag));
    // Strict on servers: a namesake keeps the name unless both servers are known and equal.
    bind_nickname(s, entity, nickname, true, true);
}

void record_level_by_name(StoreLock& store, std::string_view nickname, int32_t level) {
    if (level == 0) return;
    auto& s = store.data;
    {
        // The store lock ends with this block, before the checklist mutex is taken, so the two are
        // not held together.
        WriteLock lock(store.mutex);
        if (store_value(s.level_by_name, nickname, level)) s.identity_generation += 1;
    }
    std::lock_guard checklist(s.checklist.mutex);
    update_checklist_character(s.checklist.value, nickname, level, std::nullopt);
}

void record_party_combat_power(StoreLock& store, std::string_view nickname, int64_t value) {
    if (value <= 0) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (store_value(s.party_combat_power_by_name, nickname, value)) s.identity_generation += 1;
}

// ---------------------------------------------------------------------------
// Combat power and gear score.

namespace {

constexpr int64_t kOwnPowerConfirmMs = 2000;

// A pending own value at least this old and never followed by the marker is
// trusted.
bool pending_confirmed(const DataStorage& s, int64_t now) {
    // Needs an owner name as well, since without one the value cannot be assigned to a character.
    // A value stamped at 10000 counts from 12000 on.
    return !s.combat_power_marker_seen && s.combat_power_owner_name && s.pending_own_combat_power &&
           saturating_sub(now, s.pending_own_combat_power->second) >= kOwnPowerConfirmMs;
}

}  // namespace

void record_combat_power(StoreLock& store, EntityId entity, int64_t value) {
    if (value == 0) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (store_value(s.combat_power_by_entity, entity, static_cast<uint64_t>(value))) s.identity_generation += 1;
}

void record_gear_score(StoreLock& store, EntityId entity, int64_t value) {
    if (value <= 0) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (store_value(s.gear_score_by_entity, entity, static_cast<uint64_t>(value))) s.identity_generation += 1;
}

void record_gear_score_named(StoreLock& store, EntityId entity, int64_t value) {
    if (value <= 0) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    auto name = s.nicknames.find(entity);
    // Without a nickname there is nothing to tie the figure to, so it is dropped.
    if (name == s.nicknames.end()) return;
    auto& slot = s.gear_score_by_entity_named;
    auto it = slot.find(entity);
    if (it != slot.end() && it->second.nickname == name->second && it->second.gear_score == static_cast<uint64_t>(value)) {
        return;
    }
    // The name is stored beside the figure, so a reader can tell which character it was recorded
    // for after the id changes hands.
    slot.insert_or_assign(entity, StoreFields::NamedGearScore{name->second, static_cast<uint64_t>(value)});
    s.identity_generation += 1;
}

void record_combat_power_named(StoreLock& store, EntityId entity, int64_t value) {
    if (value <= 0) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    auto name = s.nicknames.find(entity);
    if (name == s.nicknames.end()) return;
    // The server is part of the record, so the same value counts as a change once the server
    // becomes known or differs.
    auto server = server_id_of(s, entity);
    auto& slot = s.combat_power_by_entity_named;
    auto it = slot.find(entity);
    if (it != slot.end() && it->second.nickname == name->second && it->second.server == server &&
        it->second.combat_power == static_cast<uint64_t>(value)) {
        return;
    }
    slot.insert_or_assign(entity, StoreFields::NamedCombatPower{name->second, server, static_cast<uint64_t>(value)});
    s.identity_generation += 1;
}

void record_combat_power_by_name(StoreLock& store, std::string_view nickname, int64_t value) {
    if (value <= 0) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Written to two tables: apply_pending_stats consumes this one, while the other keeps the
    // figure. Only a change in the lasting table moves the generation.
    store_value(s.combat_power_since_reset, nickname, value);
    if (store_value(s.combat_power_by_name, nickname, value)) s.identity_generation += 1;
}

void record_gear_score_by_name(StoreLock& store, std::string_view nickname, int64_t value) {
    if (value <= 0) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Split in the same way as combat power: one copy to be consumed at binding, one that stays.
    store_value(s.gear_score_since_reset, nickname, value);
    if (store_value(s.gear_score_by_name, nickname, value)) s.identity_generation += 1;
}

// Applies figures looked up by name and server to the players that match both. Combat power is
// stored under that pair even if no such player is present.
void record_player_power(StoreLock& store, std::string_view nickname, ServerId server, uint32_t gear_score,
                         bool combat_power_valid, int64_t combat_power) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    bool cp_usable = combat_power_valid && combat_power > 0;
    if (cp_usable) {
        s.combat_power_by_server_name.insert_or_assign(std::make_pair(server, std::string(nickname)),
                                                       static_cast<uint64_t>(combat_power));
    }
    for (EntityId entity : s.players) {
        auto name = s.nicknames.find(entity);
        // A player whose server cannot be worked out does not match, so a namesake does not
        // receive the figures.
        if (name == s.nicknames.end() || name->second != nickname || server_of_player(s, entity, nickname) != server) continue;
        if (gear_score != 0) {
            s.gear_score_by_entity_named.insert_or_assign(entity, StoreFields::NamedGearScore{name->second, gear_score});
        }
        // The figure just stored for the name and server replaces the one recorded for the entity.
        if (cp_usable) s.combat_power_by_entity_named.erase(entity);
    }
    s.identity_generation += 1;
}

void set_pending_own_combat_power(StoreLock& store, int64_t value) {
    int64_t now = store_now_ms();
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Held with its arrival time, not yet as the own value; settle_own_combat_power or
    // refresh_own_combat_power decides on it later.
    s.pending_own_combat_power = std::make_pair(static_cast<uint64_t>(value), now);
    s.identity_generation += 1;
}

// Runs when the marker arrives and decides what becomes of the waiting value. With an owner known
// and no earlier marker, an age of 2500 ms makes it the own value, while 1500 ms leaves it
// waiting.
void settle_own_combat_power(StoreLock& store) {
    int64_t now = store_now_ms();
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.pending_own_combat_power) {
        int64_t age = saturating_sub(now, s.pending_own_combat_power->second);
        if (s.combat_power_marker_seen || !s.combat_power_owner_name) {
            // Here the value cannot be accepted, so it is just discarded once it is too old. A
            // negative age means the clock went back, which makes the stamp useless.
            if (age > kOwnPowerConfirmMs || age < 0) s.pending_own_combat_power.reset();
        } else if (age >= kOwnPowerConfirmMs) {
            s.own_combat_power = s.pending_own_combat_power->first;
            s.pending_own_combat_power.reset();
        } else if (age < 0) {
            s.pending_own_combat_power.reset();
        }
    }
    // Set after the checks above, which need to know whether a marker had come before this one.
    // From here pending_confirmed answers no while the flag stays set.
    s.combat_power_marker_seen = true;
}

// Accepts a waiting value that has aged enough, then copies the own combat power to the checklist
// if it belongs to the current character and has changed.
void refresh_own_combat_power(StoreLock& store) {
    int64_t now = store_now_ms();
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // The checklist mutex is never taken under the store lock.
    std::string own_name;
    if (pending_confirmed(s, now)) {
        s.own_combat_power = s.pending_own_combat_power->first;
        s.pending_own_combat_power.reset();
    }
    if (!s.own_char_name) return;
    // The value was recorded for a certain name and server. After a switch of character it must
    // not be written under the new name.
    if (s.combat_power_owner_name != s.own_char_name || s.combat_power_owner_server != s.local_server_id) return;
    std::optional<uint64_t> value = pending_confirmed(s, now) ? std::optional(s.pending_own_combat_power->first)
                                                              : s.own_combat_power;
    if (!value || s.checklist_combat_power == value) return;
    // Remembered under the store lock, so a repeated call with the same value stops at the check
    // above.
    s.checklist_combat_power = value;
    s.identity_generation += 1;
    // Copied while the lock is held, because own_char_name may change as soon as it is released.
    own_name = *s.own_char_name;
    lock.unlock();
    // The checklist takes a signed number, so a value beyond its range is not written.
    if (*value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
    std::lock_guard checklist(s.checklist.mutex);
    update_checklist_character(s.checklist.value, own_name, std::nullopt, static_cast<int64_t>(*value));
}

}  // namespace store
