/*
 * Renders the checklist, the account's resources, the own character and the party room as JSON.
 * The checklist and the room are first copied out of shared state, and the answer functions work
 * on those copies alone, so no lock is needed while the text is built. The static catalog and
 * refill values come from the checklist metadata, and dungeon and server names from the game data
 * tables.
 */
#include "character/checklist_answers.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "gamedata/checklist_metadata.h"
#include "gamedata/game_servers.h"
#include "gamedata/party_dungeons.h"

namespace character {
namespace {

constexpr const char* kOdyleTicket = "60000001";

// tickets -> "60000001" -> member, when every step is an object and the
// value a whole number that fits 64 signed bits; else 0.
int64_t odyle_refill(const nlohmann::json& metadata, const char* member) {
    if (!metadata.is_object()) return 0;
    auto tickets = metadata.find("tickets");
    if (tickets == metadata.end() || !tickets->is_object()) return 0;
    auto ticket = tickets->find(kOdyleTicket);
    if (ticket == tickets->end() || !ticket->is_object()) return 0;
    auto value = ticket->find(member);
    if (value == ticket->end()) return 0;
    // The JSON library also reports unsigned numbers as integers, so this branch takes only those
    // stored as signed. A parsed 3600 is stored unsigned and goes to the next branch; a fraction
    // such as 1.5 matches neither and gives 0.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
    if (value->is_number_unsigned()) {
        const uint64_t v = value->get<uint64_t>();
        // A value above the signed maximum would turn negative in the cast, so it gives 0 instead.
        return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
    }
    return 0;
}

void write_resource(common::json::Writer& w, const store::ResourceReading& r) {
    w.begin_object();
    w.field("base", r.base);
    w.field("bonus", r.bonus);
    w.field("total", r.total);
    w.field("cap", r.cap);
    w.end_object();
}

}  // namespace

ChecklistCopy copy_checklist(store::ChecklistState& checklist, int64_t now_ms) {
    // The save comes before the copy, so whatever it changes in the state, the storage error
    // included, reaches the page with this answer.
    store::save_checklist(checklist, now_ms, false);
    return ChecklistCopy{checklist.characters, checklist.shared, checklist.active_key, checklist.storage_error};
}

std::string character_checklist_answer(const ChecklistCopy& copy, int64_t now_ms) {
    const nlohmann::json& metadata = gamedata::load_checklist_metadata();
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.key("characters");
    w.begin_array();
    // Only the values are written, as an array in the map's key order; the keys themselves are
    // dropped.
    for (const auto& [key, c] : copy.characters) write_value(w, c);
    w.end_array();
    w.key("shared");
    write_value(w, copy.shared);
    w.field("activeKey", copy.active_key);
    w.field("nowMs", now_ms);
    w.field("storageError", copy.storage_error);
    w.field("odyleRefillSeconds", odyle_refill(metadata, "refillSeconds"));
    w.field("odyleRefillAmount", odyle_refill(metadata, "refillAmount"));
    w.key("catalog");
    auto catalog = metadata.is_object() ? metadata.find("catalog") : metadata.end();
    if (metadata.is_object() && catalog != metadata.end()) {
        // Invalid UTF-8 in the catalog is replaced instead of making dump throw, so one bad string
        // can't cost the whole answer.
        w.raw(catalog->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        w.null();
    }
    w.end_object();
    return out;
}

std::string account_resources_answer(const store::AccountResourcesSnapshot& snapshot) {
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.key("wallet");
    // An absent wallet or odyle reading is null rather than zeros, while tickets is an object even
    // when it is empty.
    if (snapshot.wallet) {
        w.begin_object();
        w.field("kina", snapshot.wallet->kina);
        w.field("engravedKina", snapshot.wallet->engraved_kina);
        w.end_object();
    } else {
        w.null();
    }
    w.key("odyle");
    if (snapshot.odyle) {
        write_resource(w, *snapshot.odyle);
    } else {
        w.null();
    }
    w.key("tickets");
    w.begin_object();
    for (const auto& [label, reading] : snapshot.tickets) {
        w.key(label);
        write_resource(w, reading);
    }
    w.end_object();
    w.end_object();
    return out;
}

std::string own_character_answer(const store::OwnCharacter& own) {
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.field("actorId", own.actor_id);
    w.field("nickname", own.nickname);
    w.field("serverId", own.server_id);
    w.field("stored", own.stored);
    w.end_object();
    return out;
}

std::optional<store::PartyRoom> copy_party_room(store::StoreLock& store) {
    std::shared_lock lock(store.mutex);
    const store::DataStorage& s = store.data;
    if (!s.party_room) return std::nullopt;
    // The gaps are filled in this copy and the stored room stays unchanged, which is why a shared
    // lock is enough.
    store::PartyRoom room = *s.party_room;
    for (auto& member : room.members) {
        // The held readings are keyed by home server and name, so a member without a home server
        // can't be looked up and keeps its own values.
        if (!member.home_server) continue;
        auto held = s.party_room_members.find(std::make_pair(*member.home_server, member.name));
        if (held == s.party_room_members.end()) continue;
        // The two values are filled independently: a member with gear score 0 and combat power
        // 5000 takes only the gear score from the reading. A reading without the value gives 0.
        if (member.gear_score == 0) member.gear_score = held->second.gear_score.value_or(0);
        if (member.combat_power <= 0) member.combat_power = held->second.combat_power.value_or(0);
    }
    return room;
}

std::string party_room_answer(const std::optional<store::PartyRoom>& room) {
    // An absent room is the JSON text null, not an empty object.
    if (!room) return "null";
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.field("dungeonId", room->dungeon_id);
    // An unknown dungeon leaves this key out, whereas serverName is passed to the writer even when
    // absent.
    if (auto name = gamedata::party_dungeon_name(room->dungeon_id)) w.field("dungeonName", *name);
    // JavaScript numbers are exact only up to 2^53, so a larger key would be rounded if sent as a
    // number.
    w.field("leaderKey", std::to_string(room->leader_key));
    w.field("maxMembers", room->max_members);
    w.key("members");
    w.begin_array();
    for (const auto& m : room->members) {
        std::optional<std::string> server_name;
        // The home server wins, and the current one steps in when home is absent or 0: home 0 with
        // current 1301 gives 1301. The choice affects only serverName; both ids are written below
        // as the member holds them.
        const std::optional<store::ServerId> server =
            m.home_server && *m.home_server != 0 ? m.home_server
            : m.current_server && *m.current_server != 0 ? m.current_server : std::nullopt;
        if (server) {
            if (const auto* known = gamedata::server_name_by_id(*server)) server_name = known->name;
        }
        // The calls stand in the sorted order of their keys, so a new field belongs at its
        // alphabetical place.
        w.begin_object();
        w.field("characterKey", std::to_string(m.member_id));
        w.field("classCode", m.class_code);
        w.field("combatPower", m.combat_power);
        w.field("currentServer", m.current_server);
        w.field("flags", m.flags);
        w.field("gearScore", m.gear_score);
        w.field("homeServer", m.home_server);
        w.field("level", m.level);
        w.field("name", m.name);
        w.field("online", m.presence);  // the row's own byte; `online` is the readiness
        w.field("ready", m.online);
        w.field("serverName", server_name);
        w.field("slot", m.slot);
        w.field("status", m.status);
        w.end_object();
    }
    w.end_array();
    w.field("roomId", room->room_id);
    w.field("state", room->state);
    w.field("title", room->title);
    w.end_object();
    return out;
}

}  // namespace character
