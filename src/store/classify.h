#pragma once
// Players and their classes, hit classification and sides (friendly fire).

#include "gamedata/skill_codes.h"
#include "store/data_storage.h"

namespace store {

// Steps of `record_hit` that classify a hit. Each works on the borrowed store inside
// `record_hit`; `actor` is the credited actor. Those that answer bool answer true
// when the hit ends there.
bool link_spirit_hit(DataStorage& store, const HitPacket& packet, EntityId actor);
bool record_mob_hit_on_player(DataStorage& store, const HitPacket& packet, EntityId actor);
void classify_hit_actor(DataStorage& store, const HitPacket& packet, EntityId actor);
void check_damage_hit(DataStorage& store, const HitPacket& packet, EntityId actor);
void learn_class_from_hit(DataStorage& store, const HitPacket& packet, EntityId actor);
void attribute_spirit_skill(DataStorage& store, const HitPacket& packet, EntityId actor);
// `fight` is the target's record as it stood before this hit.
bool starts_new_attempt(DataStorage& store, const HitPacket& packet, const TargetFight& fight);
// A first hit on a killed target whose fight record is gone: the kill no
// longer holds for a target back at full HP since (the same id, respawned).
void renew_killed_target(DataStorage& store, const HitPacket& packet);
// A hit after the kill at `killed_ms` on the boss standing again since: a
// new pull of it, which starts a fight of its own.
bool new_pull_of_kill(const DataStorage& store, const HitPacket& packet, int64_t killed_ms);
// The kills of bosses during their fights noted so far.
uint64_t fight_kills_noted(StoreLock& store);
// Whether a boss whose fight ended in its kill stands again at full HP (by a
// reading since the kill): its next hit, however soon, starts a new fight
// that replaces the kill's, so a reader that keeps fights takes it before.
bool killed_boss_standing_again(StoreLock& store);
void infer_after_hit(DataStorage& store, const HitPacket& packet, EntityId actor);

// Players and classes.
bool is_player(StoreLock& store, EntityId entity);
bool is_player_skill_user(StoreLock& store, EntityId entity);
void record_class_by_name(StoreLock& store, std::string_view nickname, ClassIndex class_index, bool authoritative);
void set_entity_class(StoreLock& store, EntityId entity, ClassIndex class_index);
ClassIndex own_class_index(const DataStorage& store);
ClassIndex class_of_job_id(uint32_t job_id);
// The store reads a skill's class by its prefix (the lenient form).
inline ClassIndex class_of_skill_code(SkillCode code) { return gamedata::class_by_prefix(code); }
HashMap<std::string, ClassIndex> roster_class_by_name(StoreLock& store);
// The same; the caller holds the lock.
HashMap<std::string, ClassIndex> roster_class_by_name_in(const DataStorage& store);
HashMap<EntityId, ClassIndex> copy_entity_classes(StoreLock& store);
using gamedata::is_spirit_mob_code;
std::string_view class_korean_name(ClassIndex class_index);
std::string_view class_english_name(ClassIndex class_index);
// Skill and NPC codes: class skills are the player-class ranges less the NPC
// codes that share them.
bool classify_npc_code(uint32_t code);
// Inline: asked several times per hit.
inline bool is_npc_or_boss(const DataStorage& store, EntityId entity) {
    return store.has_any(entity, kHasMobCode | kFlagBoss);
}
bool is_player_entity(const DataStorage& store, EntityId entity);
bool has_two_class_skills(const HashSet<SkillCode>* codes);
bool fight_has_actor(const TargetFight* fight, EntityId entity);

// Friendly fire and sides.
void purge_friendly_combat(DataStorage& store);
bool is_friendly_hit(const DataStorage& store, EntityId actor, EntityId target, SkillCode skill, bool dot,
                     bool assume);
bool is_friendly_entity(const DataStorage& store, EntityId entity);
bool is_local_side(const DataStorage& store, EntityId entity);
bool is_party_member(const DataStorage& store, EntityId entity);
uint8_t skill_family_kind(const DataStorage& store, SkillCode skill, bool dot);
std::optional<ForceRoster> own_force_roster(const DataStorage& store);
// Every member name of the own character's party lists while they are
// current (not older than the entry into the current map): members the
// meter has not seen yet included.
HashSet<std::string> own_party_list_names(const DataStorage& store);

}  // namespace store
