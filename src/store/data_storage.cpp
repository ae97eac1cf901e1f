#include "store/data_storage.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_set>

#include "common/clock.h"
#include "logging/logger.h"

namespace store {
namespace {

constexpr std::string_view kTarget = "movrix_dps_lib::store::data_storage";

using ReadLock = std::shared_lock<StoreMutex>;
using WriteLock = std::unique_lock<StoreMutex>;

uint64_t mix64(uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

int32_t signed_id(EntityId id) { return static_cast<int32_t>(id); }

// Names come from the network: control bytes are escaped so that a name can
// never start a forged line in the log.
std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

template <class Map, class Key>
auto find_copy(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

bool has_nickname(const DataStorage& s, EntityId entity) { return s.nicknames.contains(entity); }

bool is_global_region(std::string_view code) {
    return code == "NAE" || code == "NAW" || code == "EU" || code == "LA" || code == "AS";
}

bool is_home_server(ServerId id) { return (id >= 1001 && id <= 1018) || (id >= 2001 && id <= 2018); }

bool last_two_digits_regional(ServerId id) {
    int tail = id % 100;
    return tail >= 1 && tail <= 50;
}

bool is_regional_server(ServerId id) {
    return ((id >= 1100 && id <= 1599) || (id >= 2100 && id <= 2599)) && last_two_digits_regional(id);
}

bool region_known(const DataStorage& s) {
    if (s.region && is_global_region(*s.region)) return true;
    return s.local_server_id && is_regional_server(*s.local_server_id);
}

template <class Deque, class T>
void push_bounded(Deque& list, T value, size_t limit) {
    while (list.size() >= limit) list.pop_front();
    list.push_back(std::move(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// Hashing.

uint64_t next_hash_seed() {
    thread_local uint64_t state = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    state += 0x9e3779b97f4a7c15ULL;
    return mix64(state);
}

size_t SeededHash::operator()(uint64_t value) const noexcept { return mix64(value ^ seed); }

size_t SeededHash::operator()(std::string_view text) const noexcept {
    uint64_t h = mix64(seed ^ (text.size() * 0x9e3779b97f4a7c15ULL));
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, text.data() + i, 8);
        h = mix64(h ^ chunk);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, text.data() + i, text.size() - i);
    return mix64(h ^ tail ^ 0xff51afd7ed558ccdULL);
}

size_t SeededHash::combine(size_t a, size_t b) const noexcept {
    return mix64(a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)));
}

// ---------------------------------------------------------------------------
// Store, clock, connection.

StoreHandle new_data_storage() { return std::make_shared<StoreLock>(); }

int64_t store_now_ms() { return common::current_time_ms(); }

void set_game_flow(StoreLock& store, const GameFlow& flow) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.game_flow && *s.game_flow == flow) return;
    s.game_flow = flow;
    s.ever_validated_players.clear();
    s.identity_generation += 1;
}

void record_spiritstone_use(DataStorage& s, EntityId entity, int64_t now_ms) {
    if (!s.first_spiritstone_ms) s.first_spiritstone_ms = now_ms;
    s.latest_hit_ms = std::max(s.latest_hit_ms, now_ms);
    if (auto alias = s.self_aliases.find(entity); alias != s.self_aliases.end()) entity = alias->second;
    for (const auto& use : s.spiritstone_uses) {
        if (use.entity == entity && use.at_ms == now_ms) return;
    }
    SpiritstoneUse use;
    use.at_ms = now_ms;
    use.entity = entity;
    if (auto death = s.last_death_ms.find(entity); death != s.last_death_ms.end()) {
        use.had_death = true;
        use.death_ms = death->second;
    }
    push_bounded(s.spiritstone_uses, use, kSpiritstoneLimit);
    push_bounded(s.pending_spiritstone_uses, use, kSpiritstoneLimit);
    SpiritstoneEvent event{now_ms, entity, std::nullopt};
    if (use.had_death) event.death_at_ms = use.death_ms;
    push_replay_event(s.replay_recorder, event);
}

std::vector<SpiritstoneUse> take_pending_spiritstone_uses(StoreLock& store) {
    WriteLock lock(store.mutex);
    auto& pending = store.data.pending_spiritstone_uses;
    std::vector<SpiritstoneUse> out(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    pending.clear();
    return out;
}

// ---------------------------------------------------------------------------
// Entity registry: mobs and bosses.

std::string npc_name_of(const NpcNameTable& table, MobCode code) {
    std::shared_lock lock(table.mutex);
    auto it = table.npcs.find(code);
    return it == table.npcs.end() ? std::string() : it->second.name;
}

bool npc_is_boss(const NpcNameTable& table, MobCode code) {
    std::shared_lock lock(table.mutex);
    auto it = table.npcs.find(code);
    return it != table.npcs.end() && it->second.is_boss;
}

bool append_mob(StoreLock& store, EntityId entity, MobCode code, bool trusted) {
    if (static_cast<int32_t>(code) <= 0) return false;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (auto name = s.nicknames.find(entity); name != s.nicknames.end()) {
        LOG_TRACE(kTarget, "[MOB_REJECT] entity={} mob_code={}: has nickname '{}', not a mob", signed_id(entity),
                  code, log_text(name->second));
        return false;
    }
    auto own = s.mob_codes.find(entity);
    bool accept = (own != s.mob_codes.end() && own->second == code) || s.finalized_mob_codes.contains(code) ||
                  trusted || s.mob_codes.empty();
    if (!accept) {
        bool blocked = false;
        for (const auto& [other, other_code] : s.mob_codes) {
            if (other != entity && other_code == code && s.target_fights.contains(other) && !s.dead.contains(other) &&
                !s.confirmed_kills.contains(other)) {
                blocked = true;
                break;
            }
        }
        if (blocked) {
            EntityId owner = 0;
            for (const auto& [other, other_code] : s.mob_codes) {
                if (other != entity && other_code == code && s.target_fights.contains(other)) {
                    owner = other;
                    break;
                }
            }
            LOG_TRACE(kTarget, "[MOB_SCAN] rejected mob_code={} for entity={}: already owned by active combat target {}",
                      code, signed_id(entity), signed_id(owner));
            return false;
        }
    }
    s.mob_codes[entity] = code;
    s.players.erase(entity);
    return true;
}

bool recycle_dead_mob(StoreLock& store, EntityId entity, MobCode old_code, MobCode new_code) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (old_code == new_code) return false;
    auto code = s.mob_codes.find(entity);
    if (code == s.mob_codes.end() || code->second != old_code) return false;
    auto hp = s.current_hp.find(entity);
    if (hp == s.current_hp.end() || hp->second != 0) return false;

    s.target_fights.erase(entity);
    remove_hit_ledger(s, entity);
    s.mob_codes.erase(entity);
    s.max_hp.erase(entity);
    s.current_hp.erase(entity);
    s.hp_streaks.erase(entity);
    s.boss_reset_candidates.erase(entity);
    s.battle_state.erase(entity);
    s.dead.erase(entity);
    s.death_time_ms.erase(entity);
    s.confirmed_kills.erase(entity);
    s.bosses.erase(entity);
    s.boss_mob_codes.erase(entity);
    s.boss_registered_ms.erase(entity);
    s.entity_names.erase(entity);
    clear_deaths(s);
    LOG_INFO(kTarget, "[MOB_RECYCLE] entity={} old_code={} new_code={} dead NPC state cleared", signed_id(entity),
             old_code, new_code);
    return true;
}

void set_mob_code(StoreLock& store, EntityId entity, MobCode code) {
    WriteLock lock(store.mutex);
    store.data.mob_codes[entity] = code;
}

std::optional<MobCode> mob_code_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.mob_codes, entity);
}

bool has_mob_code(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.mob_codes.contains(entity);
}

bool mob_code_recently_finalized(StoreLock& store, MobCode code) {
    int64_t now = store_now_ms();
    ReadLock lock(store.mutex);
    auto it = store.data.finalized_mob_codes.find(code);
    return it != store.data.finalized_mob_codes.end() && now - it->second < 3000;
}

void confirm_kill(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    store.data.confirmed_kills.insert(entity);
}

bool is_confirmed_kill(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.confirmed_kills.contains(entity);
}

bool is_boss_entity(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.bosses.contains(entity);
}

void register_boss_code(StoreLock& store, EntityId entity, MobCode code) {
    WriteLock lock(store.mutex);
    store.data.boss_mob_codes[entity] = code;
}

std::optional<MobCode> registered_boss_code_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.boss_mob_codes, entity);
}

std::optional<MobCode> inherit_wiped_boss_code(StoreLock& store, EntityId entity, int64_t wall) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.boss_mob_codes.contains(entity) || s.mob_codes.contains(entity)) return std::nullopt;
    if (!s.last_wiped_boss || wall - s.last_wiped_boss->wall_ms > 180'000) return std::nullopt;
    MobCode code = s.last_wiped_boss->mob_code;
    s.boss_mob_codes[entity] = code;
    s.mob_codes[entity] = code;
    s.last_wiped_boss.reset();
    return code;
}

void remember_wiped_boss(DataStorage& s, MobCode code, int64_t wall_ms) {
    if (code == 0) return;
    s.last_wiped_boss = WipedBoss{code, wall_ms};
}

void record_max_hp(StoreLock& store, EntityId entity, int64_t max_hp) {
    if (max_hp <= 0) return;
    int64_t now = store_now_ms();
    WriteLock lock(store.mutex);
    auto& s = store.data;
    s.max_hp[entity] = max_hp;
    push_replay_event(s.replay_recorder, HpEvent{entity, now, std::nullopt, max_hp});
}

void set_entity_name(StoreLock& store, EntityId entity, std::string name) {
    WriteLock lock(store.mutex);
    store.data.entity_names[entity] = std::move(name);
}

void set_battle_state(StoreLock& store, EntityId entity, uint8_t in_combat, int64_t time_ms) {
    WriteLock lock(store.mutex);
    store.data.battle_state[entity] = {in_combat, time_ms};
}

std::optional<int64_t> is_alive_below_damage_cap(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    auto hp = s.current_hp.find(entity);
    if (hp == s.current_hp.end() || hp->second < 1) return std::nullopt;
    int64_t max = find_copy(s.max_hp, entity).value_or(0);
    int64_t damage = 0;
    if (auto fight = s.target_fights.find(entity); fight != s.target_fights.end()) damage = fight->second.damage;
    if (max > 0 && static_cast<__int128>(damage) * 100 >= static_cast<__int128>(max) * 95) return std::nullopt;
    return hp->second;
}

void hold_codeless_dead_boss(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    store.data.codeless_dead_boss = entity;
}

std::optional<EntityId> take_codeless_dead_boss(StoreLock& store) {
    WriteLock lock(store.mutex);
    return std::exchange(store.data.codeless_dead_boss, std::nullopt);
}

// ---------------------------------------------------------------------------
// Boss life cycle, HP and deaths.

bool is_dead(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.dead.contains(entity);
}

std::optional<int64_t> max_hp_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.max_hp, entity);
}

void clear_deaths(DataStorage& s) {
    if (s.deaths.empty()) return;
    for (const auto& [entity, times] : s.deaths) {
        s.dead.erase(entity);
        s.death_time_ms.erase(entity);
    }
    s.deaths.clear();
}

uint32_t death_count_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    auto it = store.data.deaths.find(entity);
    return it == store.data.deaths.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

// ---------------------------------------------------------------------------
// Players, names and classes.

std::optional<std::string> player_name_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.nicknames, entity);
}

std::optional<EntityId> player_id_by_name(StoreLock& store, std::string_view nickname) {
    ReadLock lock(store.mutex);
    for (const auto& [entity, name] : store.data.nicknames) {
        if (name == nickname) return entity;
    }
    return std::nullopt;
}

std::optional<std::pair<EntityId, std::string>> find_nickname_in_text(StoreLock& store, std::string_view text) {
    ReadLock lock(store.mutex);
    const HashMap<EntityId, std::string>::value_type* best = nullptr;
    size_t best_end = 0;
    for (const auto& entry : store.data.nicknames) {
        const std::string& name = entry.second;
        if (name.size() < 3 || name.size() > text.size()) continue;
        size_t at = text.rfind(name);
        if (at == std::string_view::npos) continue;
        size_t end = at + name.size();
        if (!best || end > best_end) {
            best = &entry;
            best_end = end;
        }
    }
    if (!best) return std::nullopt;
    return std::make_pair(best->first, best->second);
}

bool is_player(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.players.contains(entity) || store.data.nicknames.contains(entity);
}

bool is_player_skill_user(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.players.contains(entity);
}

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
        if (auto server = server_id_of(s, entity)) {
            servers.insert(*server);
        } else {
            some_without_server = true;
        }
    }
    if (servers.size() >= 2) return true;
    return carriers >= 2 && some_without_server;
}

void record_class_by_name(StoreLock& store, std::string_view nickname, ClassIndex class_index, bool authoritative) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (nickname_is_ambiguous(s, nickname)) {
        if (auto it = s.class_by_name.find(nickname); it != s.class_by_name.end()) s.class_by_name.erase(it);
        return;
    }
    if (s.own_char_name && *s.own_char_name == nickname) {
        if (ClassIndex own = own_class_index(s); own != kUnknownClass) class_index = own;
    }
    if (!authoritative && s.class_locked_names.contains(nickname)) return;
    auto it = s.class_by_name.find(nickname);
    ClassIndex previous = it == s.class_by_name.end() ? kUnknownClass : it->second;
    if (it == s.class_by_name.end()) {
        s.class_by_name.emplace(std::string(nickname), class_index);
    } else {
        it->second = class_index;
    }
    if (previous != class_index) s.identity_generation += 1;
    if (authoritative) s.class_locked_names.emplace(nickname);
    confirm_self_proxy(s);
}

void set_entity_class(StoreLock& store, EntityId entity, ClassIndex class_index) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.local_player_id && static_cast<int32_t>(*s.local_player_id) == signed_id(entity)) {
        if (ClassIndex own = own_class_index(s); own != kUnknownClass) class_index = own;
    }
    ClassIndex previous = find_copy(s.class_by_entity, entity).value_or(kUnknownClass);
    s.class_by_entity[entity] = class_index;
    if (previous != class_index) {
        s.identity_generation += 1;
        for (auto& [target, fight] : s.target_fights) {
            if (auto row = fight.actors.find(entity); row != fight.actors.end()) row->second.class_index = class_index;
        }
    }
    confirm_self_proxy(s);
}

ClassIndex own_class_index(const DataStorage& s) {
    if (!s.own_char_name || !s.own_identity) return kUnknownClass;
    if (s.own_identity->nickname != *s.own_char_name) return kUnknownClass;
    if (s.local_server_id && s.own_identity->server_id != *s.local_server_id) return kUnknownClass;
    return class_of_job_id(s.own_identity->job_id);
}

ClassIndex class_of_job_id(uint32_t job_id) {
    static constexpr ClassIndex kBlocks[] = {0, 1, 2, 3, 6, 4, 5, 7, 8};
    if (job_id >= 5 && job_id <= 40) return kBlocks[(job_id - 5) / 4];
    if (job_id >= 45 && job_id <= 48) return 8;
    return kUnknownClass;
}

ClassIndex class_of_skill_code(SkillCode) { return kUnknownClass; }

void remember_unconfirmed_name(StoreLock& store, EntityId entity, std::string nickname) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.nicknames.contains(entity)) return;
    s.held_nicknames[entity] = std::move(nickname);
}

void bind_nickname(DataStorage&, EntityId, std::string_view, bool, bool) {}

void bind_nickname_locked(StoreLock& store, EntityId entity, std::string_view nickname) {
    WriteLock lock(store.mutex);
    bind_nickname(store.data, entity, nickname, true, false);
}

void bind_nickname_unvalidated_locked(StoreLock& store, EntityId entity, std::string_view nickname) {
    WriteLock lock(store.mutex);
    bind_nickname(store.data, entity, nickname, false, false);
}

bool is_roster_name(StoreLock& store, std::string_view nickname) {
    ReadLock lock(store.mutex);
    return store.data.class_by_name.contains(nickname) || store.data.bound_party_names.contains(nickname);
}

void apply_pending_stats(DataStorage&, EntityId, std::string_view) {}

HashMap<std::string, ClassIndex> roster_class_by_name(StoreLock& store) {
    ReadLock lock(store.mutex);
    HashMap<std::string, ClassIndex> out;
    for (const auto& [name, class_index] : store.data.class_by_name) {
        if (!nickname_is_ambiguous(store.data, name)) out.emplace(name, class_index);
    }
    return out;
}

HashMap<EntityId, ClassIndex> copy_entity_classes(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.class_by_entity;
}

HashMap<std::string, int32_t> level_by_name_table(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.level_by_name;
}

HashMap<EntityId, EntityId> summon_owner_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.summon_owner;
}

HashMap<EntityId, MobCode> mob_code_table_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.mob_codes;
}

HashMap<EntityId, std::string> entity_nickname_copy(const DataStorage& s) { return s.nicknames; }

// ---------------------------------------------------------------------------
// Summons and owners.

void link_summon_owner(StoreLock& store, EntityId entity, EntityId owner) {
    if (!is_valid_entity(entity) || entity == owner) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (has_nickname(s, entity) || !s.mob_codes.contains(entity)) return;
    if (resolve_owner_chain(owner, s.summon_owner) == entity) return;
    if (auto earlier = s.summon_owner.find(entity); earlier != s.summon_owner.end() && earlier->second != owner) {
        repair_identity_attribution(s, entity, earlier->second);
    }
    s.summon_candidates.insert(entity);
    s.summons.insert(entity);
    s.players.erase(entity);
    s.summon_owner[entity] = owner;
    s.identity_generation += 1;
    purge_friendly_combat(s);
}

void unlink_summon(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.summon_candidates.erase(entity) == 0) return;
    if (auto owner = s.summon_owner.find(entity); owner != s.summon_owner.end()) {
        EntityId previous = owner->second;
        s.summon_owner.erase(owner);
        repair_identity_attribution(s, entity, previous);
    }
    s.summons.erase(entity);
    s.identity_generation += 1;
}

void link_confirmed_summon(StoreLock& store, EntityId summon, EntityId owner) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (summon == owner || has_nickname(s, summon)) return;
    LOG_TRACE(kTarget, "Summon confirmed (5F 00): {} owned by {}", signed_id(summon), signed_id(owner));
    s.summons.insert(summon);
    s.players.erase(summon);
    s.summon_owner[summon] = owner;
    purge_friendly_combat(s);
}

namespace {

bool classes_conflict(const DataStorage& s, EntityId a, EntityId b) {
    ClassIndex ca = find_copy(s.class_by_entity, a).value_or(kUnknownClass);
    ClassIndex cb = find_copy(s.class_by_entity, b).value_or(kUnknownClass);
    return ca != kUnknownClass && cb != kUnknownClass && ca != cb;
}

}  // namespace

void link_summon(StoreLock& store, EntityId owner, EntityId summon) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (has_nickname(s, summon) || s.players.contains(summon) || s.hostile_targets.contains(summon) ||
        s.summon_owner.contains(owner) || s.mob_codes.contains(owner) || classes_conflict(s, summon, owner)) {
        return;
    }
    LOG_TRACE(kTarget, "Summon linked: {} owned by {}", signed_id(summon), signed_id(owner));
    s.summon_owner[summon] = owner;
}

void force_link(StoreLock& store, EntityId owner, EntityId summon) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (has_nickname(s, summon)) return;
    if (s.mob_codes.contains(owner)) {
        LOG_TRACE(kTarget, "force_link rejected: owner {} is a mob", signed_id(owner));
        return;
    }
    if (!s.players.contains(owner) && !has_nickname(s, owner)) {
        LOG_TRACE(kTarget, "force_link rejected: owner {} is not a known player", signed_id(owner));
        return;
    }
    if (s.target_fights.contains(summon)) {
        LOG_TRACE(kTarget, "force_link rejected: summon_id {} is a damage target", signed_id(summon));
        return;
    }
    if (classes_conflict(s, summon, owner)) return;
    s.summons.insert(summon);
    s.players.erase(summon);
    s.summon_owner[summon] = owner;
    purge_friendly_combat(s);
    LOG_TRACE(kTarget, "Force-linked unnamed phantom: {} owned by {}", signed_id(summon), signed_id(owner));
}

void bind_spirit_to_master(DataStorage& s, EntityId spirit, EntityId master, std::string_view reason) {
    s.held_spirit_links.erase(spirit);
    if (spirit == master || has_nickname(s, spirit)) return;
    if (auto owner = s.summon_owner.find(spirit); owner != s.summon_owner.end()) {
        if (owner->second != master) {
            repair_identity_attribution(s, spirit, owner->second);
            s.identity_generation += 1;
        } else if (s.summons.contains(spirit)) {
            return;
        }
    } else {
        s.identity_generation += 1;
    }
    s.spirits.erase(spirit);
    s.summons.insert(spirit);
    s.players.erase(spirit);
    s.summon_owner[spirit] = master;
    purge_friendly_combat(s);
    LOG_INFO(kTarget, "[SPIRIT_NPC] entity={} bound to master {} ({})", signed_id(spirit), signed_id(master), reason);
}

bool is_summon_entity(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.summons.contains(entity);
}

bool has_summon_owner(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.summon_owner.contains(entity);
}

std::optional<EntityId> summon_owner_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.summon_owner, entity);
}

EntityId resolve_owner_chain(EntityId entity, const HashMap<EntityId, EntityId>& owners) {
    if (signed_id(entity) <= 0) return entity;
    constexpr int kMaxMoves = 16;
    EntityId visited[kMaxMoves + 1];
    int count = 0;
    EntityId current = entity;
    for (int moves = 0;; ++moves) {
        if (std::find(visited, visited + count, current) != visited + count) return current;
        visited[count++] = current;
        auto next = owners.find(current);
        if (next == owners.end() || signed_id(next->second) <= 0) return current;
        current = next->second;
        if (moves + 1 == kMaxMoves) return current;
    }
}

void repair_identity_attribution(DataStorage&, EntityId, EntityId) {}

// ---------------------------------------------------------------------------
// Local player and own character.

void set_local_player_id(StoreLock&, EntityId) {}

std::optional<int64_t> local_player_id_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.local_player_id;
}

bool is_local_player_entity(const DataStorage&, EntityId) { return false; }
bool local_binding_suspect(StoreLock&) { return false; }
std::optional<EntityId> strongest_self_bar_entity(StoreLock&) { return std::nullopt; }
bool match_pending_stats(const DataStorage&, EntityId, std::string_view) { return false; }
void assign_self_buff_owner(DataStorage&, EntityId, bool) {}
void confirm_self_proxy(DataStorage&) {}
void track_self_proxy(DataStorage&, EntityId, EntityId) {}
void reanchor_own_character(DataStorage&) {}
void restore_owner_name(DataStorage&) {}
void fix_self_class(DataStorage&) {}
void switch_character(StoreLock&, EntityId, std::string_view, std::optional<ServerId>) {}
void switch_bonuses_character(StoreLock&, const CharIdentity&) {}
void hold_pending_bonuses(StoreLock&, LocalPlayerBonuses) {}
void build_bonus_maps(const LocalPlayerBonuses&, LocalPlayerBonuses&) {}
bool same_character(const CharIdentity&, const CharIdentity&) { return false; }

std::optional<std::pair<EntityId, std::string>> own_character_name_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (!s.own_char_name) return std::nullopt;
    return std::make_pair(s.own_actor_id, *s.own_char_name);
}

std::optional<std::string> own_character_key(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (!s.own_identity || !s.own_char_name || s.own_identity->server_id == 0) return std::nullopt;
    if (s.own_identity->nickname != *s.own_char_name) return std::nullopt;
    return fmt::format("{}:{}", s.own_identity->server_id, *s.own_char_name);
}

bool matches_own_character(const DataStorage&, EntityId) { return false; }
std::vector<EntityId> local_entity_ids(StoreLock&) { return {}; }

bool is_listed_entity(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.validated_players.contains(entity);
}

// ---------------------------------------------------------------------------
// Servers, regions, tags, legions.

bool local_region_known(StoreLock& store) {
    ReadLock lock(store.mutex);
    return region_known(store.data);
}

bool is_valid_server_id(StoreLock& store, ServerId id) {
    if (is_home_server(id)) return true;
    if (!last_two_digits_regional(id)) return false;
    if (is_regional_server(id)) return local_region_known(store);
    return false;
}

void record_region(StoreLock&, std::string) {}
void record_local_server(StoreLock&, ServerId) {}

std::optional<ServerId> store_server_id(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.local_server_id;
}

std::optional<std::string> store_region_code(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.region;
}

std::optional<ServerId> server_id_of(const DataStorage& s, EntityId entity) {
    if (auto server = s.entity_server.find(entity); server != s.entity_server.end()) return server->second;
    if (s.local_player_id && static_cast<int32_t>(*s.local_player_id) == signed_id(entity)) return s.local_server_id;
    return std::nullopt;
}

std::optional<LocationKind> map_location_kind(uint32_t, bool) { return std::nullopt; }
bool is_party_room_member(const DataStorage&, EntityId) { return false; }
bool is_foreign_player(const DataStorage&, EntityId) { return false; }

std::optional<std::string> server_tag_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.server_tags, entity);
}

void unbind_legion_name(StoreLock&, std::string_view) {}
void record_server_tag(StoreLock&, EntityId, std::string) {}
void record_server_tag_by_name(StoreLock&, std::string_view, std::string) {}
void hold_server_tag(StoreLock&, std::string_view, std::string) {}
void bind_player_identity(StoreLock&, EntityId, std::string_view, std::optional<ServerId>, std::optional<std::string>) {}
void record_level_by_name(StoreLock&, std::string_view, int32_t) {}
void record_party_combat_power(StoreLock&, std::string_view, int64_t) {}

// ---------------------------------------------------------------------------
// Combat power and gear score.

void record_combat_power(StoreLock&, EntityId, int64_t) {}
void record_combat_power_named(StoreLock&, EntityId, int64_t) {}
void record_gear_score(StoreLock&, EntityId, int64_t) {}
void record_gear_score_named(StoreLock&, EntityId, int64_t) {}
void record_combat_power_by_name(StoreLock&, std::string_view, int64_t) {}
void record_gear_score_by_name(StoreLock&, std::string_view, int64_t) {}
void record_player_power(StoreLock&, std::string_view, ServerId, uint32_t, bool, int64_t) {}
void set_pending_own_combat_power(StoreLock&, int64_t) {}
void settle_own_combat_power(StoreLock&) {}
void refresh_own_combat_power(StoreLock&) {}

// ---------------------------------------------------------------------------
// Buffs and debuffs.

void apply_effect(StoreLock&, EntityId, uint32_t, SkillCode, EntityId, int64_t, int64_t) {}
void remove_effects(StoreLock&, EntityId, const std::vector<uint32_t>&, int64_t) {}
void set_effect_abnormal_id(StoreLock&, EntityId, uint32_t, uint32_t) {}
void set_effect_level(StoreLock&, EntityId, uint32_t, uint32_t, uint8_t) {}
void set_effect_stacks(StoreLock&, EntityId, uint32_t, SkillCode, uint32_t) {}
void record_self_aura(StoreLock&, EntityId, SkillCode, EntityId, int64_t, int64_t) {}
std::vector<ActiveEffectView> collect_active_effects(StoreLock&, const std::vector<EntityId>&) { return {}; }
std::vector<BuffRecord> buff_records_for(StoreLock&, const std::vector<EntityId>&) { return {}; }
std::vector<BuffRecord> all_buff_records(StoreLock&) { return {}; }

// ---------------------------------------------------------------------------
// Hits, heals and fight tables.

void push_replay_event_locked(StoreLock& store, Event event) {
    WriteLock lock(store.mutex);
    push_replay_event(store.data.replay_recorder, std::move(event));
}

bool is_spirit_mob_code(MobCode) { return false; }

bool took_part_in_combat(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (s.target_fights.contains(entity)) return true;
    for (const auto& [target, fight] : s.target_fights) {
        if (fight.actors.contains(entity)) return true;
    }
    return false;
}

int64_t recent_damage_of(const HashMap<EntityId, TargetFight>&, EntityId) { return 0; }

HashMap<EntityId, TargetFight> target_damage_since(StoreLock&, int64_t, bool, EntityId) { return {}; }

PvpInputs copy_pvp_inputs(StoreLock&) { return {}; }

void purge_friendly_combat(DataStorage&) {}
bool is_friendly_hit(const DataStorage&, EntityId, EntityId, SkillCode, bool, bool) { return false; }
bool is_friendly_entity(const DataStorage&, EntityId) { return false; }
bool is_local_side(const DataStorage&, EntityId) { return false; }
bool is_party_member(const DataStorage&, EntityId) { return false; }
uint8_t skill_family_kind(const DataStorage&, SkillCode, bool) { return 2; }
std::optional<ForceRoster> own_force_roster(const DataStorage&) { return std::nullopt; }

// ---------------------------------------------------------------------------
// Parties, force, party room, PvP match.

void record_party_roster(StoreLock& store, uint64_t key, const std::vector<std::string>& nicknames) {
    int64_t now = store_now_ms();
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (!s.pvp_pending_hits.empty()) s.latest_hit_ms = std::max(s.latest_hit_ms, now);

    std::optional<std::string> own_name;
    if (s.local_player_id) {
        own_name = find_copy(s.nicknames, static_cast<EntityId>(static_cast<int32_t>(*s.local_player_id)));
    }
    if (!own_name) own_name = s.own_char_name;

    auto contains = [](const std::vector<std::string>& list, std::string_view name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };

    bool earlier_held_own = false;
    if (!s.party_rosters.empty()) {
        if (own_name) {
            for (const auto& entry : s.party_rosters) {
                if (entry.key == key && contains(entry.nicknames, *own_name)) earlier_held_own = true;
            }
        }
        std::erase_if(s.party_rosters, [&](const PartyRosterEntry& entry) {
            if (entry.key == key) return true;
            return std::any_of(entry.nicknames.begin(), entry.nicknames.end(),
                               [&](const std::string& name) { return contains(nicknames, name); });
        });
    }

    bool distinct = true;
    for (size_t i = 0; i < nicknames.size() && distinct; ++i) {
        for (size_t j = i + 1; j < nicknames.size(); ++j) {
            if (nicknames[i] == nicknames[j]) {
                distinct = false;
                break;
            }
        }
    }
    bool stored = !nicknames.empty() && nicknames.size() <= 5 && distinct;
    if (stored) push_bounded(s.party_rosters, PartyRosterEntry{now, key, nicknames}, kPartyRosterLimit);

    if (stored && own_name && contains(nicknames, *own_name)) {
        if (s.force_roster) {
            bool carries_key = std::any_of(s.force_roster->parties.begin(), s.force_roster->parties.end(),
                                           [&](const ForceParty& party) { return party.party_id == key; });
            if (!carries_key) s.force_roster.reset();
        }
        s.bound_party_names.clear();
        for (const auto& name : nicknames) s.bound_party_names.insert(name);
        s.live_party.clear();
    } else if (earlier_held_own) {
        s.bound_party_names.clear();
        s.live_party.clear();
    }
    s.identity_generation += 1;
}

void begin_pvp_match(StoreLock& store, int64_t start_ms, std::vector<std::vector<std::string>> roster, uint64_t key) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.pvp_match && s.pvp_match->key == key) return;
    s.pvp_match = PvpMatch{start_ms, std::move(roster), key};
    s.pvp_activity_ms.clear();
    s.pvp_pending_hits.clear();
    s.party_rosters.clear();
    s.bound_party_names.clear();
    s.live_party.clear();
    s.pvp_hit_log.clear();
    s.pvp_events.clear();
    s.pvp_opponent_names.clear();
    s.death_log.clear();
    s.force_roster.reset();
    s.pvp_hit_log_truncated = false;
}

void set_room_member_online(StoreLock& store, uint64_t member_id, bool online) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.party_room) {
        for (auto& member : s.party_room->members) {
            if (member.member_id == member_id) member.online = online;
        }
    }
    s.identity_generation += 1;
}

void clear_party_room(StoreLock& store) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (!s.party_room) return;
    s.party_room.reset();
    s.identity_generation += 1;
}

void update_force_membership(StoreLock&, const ForceEvent&) {}
bool validate_force_roster(const ForceRoster&) { return false; }

// ---------------------------------------------------------------------------
// Hidden cubes, merchant skins, disk caches.

void update_hidden_cube_session(StoreLock&, const ObjectSighting&, int64_t) {}
void reset_hidden_cube_session(HiddenCubeSession&) {}
void bind_merchant_skins_character(MerchantSkinCache&, std::optional<std::string>, int64_t) {}
void load_disk_caches(StoreLock&, std::string) {}

}  // namespace store
