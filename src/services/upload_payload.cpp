/*
 * Turns a saved fight into the JSON document for an upload, as text or as a file. The builder
 * first gathers damage and skill rows per actor, then walks the actors for rates and servers, then
 * groups and merges the buff timeline, naming each group through the lookups in the name tables.
 * No state is kept between calls. The record is read without a lock, so it must not change while a
 * build runs.
 */
#include "services/upload_payload.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/file_io.h"
#include "common/text.h"
#include "gamedata/game_servers.h"

namespace services {

using common::json::Json;

namespace {

bool digits_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Length of the white-space character at `at`, or 0.
std::size_t space_length(std::string_view s, std::size_t at) {
    char32_t cp = 0;
    const std::size_t n = common::decode_utf8(s, at, cp);
    // A decode that consumed nothing counts as no space, so words() keeps such bytes inside a word
    // and still moves on.
    return n > 0 && common::is_unicode_space(cp) ? n : 0;
}

// Splits at Unicode white space and stops after `limit` words, leaving the rest unread. The
// results are views into `s` and last only as long as its characters do.
std::vector<std::string_view> words(std::string_view s, std::size_t limit) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size() && out.size() < limit) {
        while (i < s.size()) {
            const std::size_t n = space_length(s, i);
            if (n == 0) break;
            i += n;
        }
        if (i >= s.size()) break;
        const std::size_t start = i;
        while (i < s.size() && space_length(s, i) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Returns a copy made under the shared lock, since a reference could change under a writer once
// the lock is gone. An empty entry counts as missing, so the caller tries its next key.
std::optional<std::string> buff_table_name(const i18n::BuffNameTable& table, uint32_t key) {
    std::shared_lock lock(table.mutex);
    auto it = table.names.find(key);
    if (it == table.names.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::string> skill_table_name(const i18n::NameTables& tables, uint32_t code) {
    if (!tables.skill_names) return std::nullopt;
    return i18n::skill_name(*tables.skill_names, static_cast<int32_t>(code));
}

// Returns the name with the key that found it, which becomes skillId. Skill names win over buff
// names: for code 1234567 the order is skills 1234567 and 123456, then buffs 1234567, 16782038 and
// 1234432.
std::pair<std::string, uint32_t> resolve_buff_name(const i18n::NameTables& tables, uint32_t code) {
    if (auto name = skill_table_name(tables, code)) return {std::move(*name), code};
    if (code >= 10) {
        if (auto name = skill_table_name(tables, code / 10)) return {std::move(*name), code / 10};
    }
    const uint32_t keys[] = {code, (code >> 8) + 16'777'216u, code & ~0xFFu};
    if (tables.buff_names) {
        for (uint32_t key : keys) {
            if (auto name = buff_table_name(*tables.buff_names, key)) {
                // A placeholder ends the search: its key is kept, the name goes out empty, and
                // later keys are not tried.
                return {is_placeholder_buff_name(*name) ? std::string() : std::move(*name), key};
            }
        }
    }
    // With no match the id is still the shifted key, 16782038 for code 1234567, beside an empty
    // name.
    return {std::string(), keys[1]};
}

Json stat_object(const store::StatMap& stats) {
    // Starting from an explicit object makes an empty map come out as {} instead of null.
    Json out = Json::object();
    for (const auto& [name, value] : stats) out[name] = value;
    return out;
}

Json local_player(const store::LocalPlayerBonuses& bonuses) {
    Json genus = Json::array();
    for (const auto& slot : bonuses.genus) {
        genus.push_back(Json{{"genusType", slot.genus_type}, {"grade", slot.grade},  {"name", slot.name},
                             {"optid", slot.optid},           {"slot", slot.slot},    {"stat", slot.stat},
                             {"value", slot.value}});
    }
    Json wings = Json::array();
    for (const auto& wing : bonuses.wings) {
        wings.push_back(Json{{"equipStats", stat_object(wing.equip_stats)},
                             {"equipped", wing.equipped},
                             {"grade", wing.grade},
                             {"level", wing.level},
                             {"name", wing.name},
                             {"ownedEffects", stat_object(wing.owned_effects)},
                             {"wingId", wing.wing_id}});
    }
    const auto& id = bonuses.identity;
    return Json{{"charNo", id.char_no},
                {"equippedWingId", bonuses.equipped_wing_id},
                {"genus", std::move(genus)},
                {"jobId", id.job_id},
                {"nickname", id.nickname},
                {"petCount", bonuses.pet_count},
                {"petEffects", stat_object(bonuses.pet_effects)},
                {"serverId", id.server_id},
                {"wings", std::move(wings)}};
}

Json skill_entry(const analysis::DetailSkillEntry& row) {
    Json spec_flags = Json::array();
    for (bool flag : row.specs) spec_flags.push_back(flag);
    return Json{{"casts", row.time},          {"code", row.code},          {"crit", row.crit},
                {"dmg", row.dmg},             {"name", row.name},          {"specDmg", row.spec_damage},
                {"specHits", row.spec_hits},  {"specMax", row.spec_max},   {"specMin", row.spec_min},
                {"specs", std::move(spec_flags)}};
}

}  // namespace

// Only the first two words count, so "AB SKILL 12" and "AB SKILL" match, while "ab SKILL 12" and
// "ABC SKILL" do not.
bool is_placeholder_buff_name(std::string_view name) {
    const auto w = words(name, 2);
    if (w.size() < 2 || w[0].size() != 2 || w[1] != "SKILL") return false;
    return std::all_of(w[0].begin(), w[0].end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

Json build_upload_payload(const history::FightRecord& record, const i18n::NameTables& name_tables) {
    // At least 1 ms, because the rates below divide by it; a zero or negative length is also sent
    // as durationMs 1.
    const int64_t duration = std::max<int64_t>(record.duration_ms, 1);
    // The fallback serves the server lookup and the actors' region; the top-level region stays
    // null when the record has none.
    const std::string region = record.region.empty() ? std::string("EU") : record.region;
    std::string record_server_code;
    if (const auto* server = gamedata::server_name_by_id(record.server_id)) record_server_code = server->code;

    // Stays null unless the bonuses carry a character number; while null, localPlayer is null and
    // every charNo is 0.
    const store::CharIdentity* own = nullptr;
    if (record.own_bonuses && record.own_bonuses->identity.char_no != 0) own = &record.own_bonuses->identity;

    std::unordered_map<int32_t, std::vector<const analysis::DetailSkillEntry*>> rows_by_actor;
    std::unordered_map<int32_t, int64_t> damage_by_actor;
    for (const auto& row : record.details.skills) {
        damage_by_actor[row.actor_id] += row.dmg;
        // Damage over time counts toward the actor's total but its rows are not listed, so the
        // skills can add up to less than totalDmg.
        if (!row.is_dot) rows_by_actor[row.actor_id].push_back(&row);
    }

    Json actors = Json::array();
    for (const auto& actor : record.actors) {
        // Actors with an empty or all-digit name are left out; totalDamage comes from the record
        // and is not reduced for them.
        if (actor.nickname.empty() || digits_only(actor.nickname)) continue;
        std::string server_tag;
        uint16_t server_id = 0;
        // An actor's own tag is looked up within the region, and an unknown tag gives server 0;
        // without a tag the fight's server stands in.
        if (!actor.server_tag.empty()) {
            server_tag = actor.server_tag;
            server_id = gamedata::server_id_by_code(actor.server_tag, region).value_or(0);
        } else {
            server_tag = record_server_code;
            server_id = record.server_id;
        }
        // Name and server must both match, so a namesake from another server does not get the own
        // character's number.
        const uint32_t char_no =
            own && own->nickname == actor.nickname && own->server_id == server_id ? own->char_no : 0;
        // Integer division takes the thousands: 1005 gives 1 and 2003 gives 2, while 0 or 3001
        // leaves the faction null.
        Json faction = nullptr;
        if (server_id / 1000 == 1) faction = "Elyos";
        if (server_id / 1000 == 2) faction = "Asmodian";

        const auto damage_it = damage_by_actor.find(actor.actor_id);
        const int64_t total = damage_it == damage_by_actor.end() ? 0 : damage_it->second;
        const int64_t heal = actor.self_heal_eff + actor.other_heal_eff;
        // A negative balance would give a negative rate, so it stops at 0: 500 + 100 - 900 gives
        // 0, while totalDmg keeps 500.
        int64_t credited = total + actor.rdps_added - actor.rdps_reduced;
        if (credited < 1) credited = 0;

        Json skills = Json::array();
        if (auto rows = rows_by_actor.find(actor.actor_id); rows != rows_by_actor.end()) {
            for (const auto* row : rows->second) skills.push_back(skill_entry(*row));
        }
        // The rates multiply by 1000 before the integer division, so little precision is lost:
        // 1234567 damage in 60000 ms gives 20576 dps, with the fraction cut off.
        actors.push_back(Json{{"actorId", actor.actor_id},
                              {"charNo", char_no},
                              {"cp", actor.cp},
                              {"deaths", actor.deaths},
                              {"dps", total * 1000 / duration},
                              {"faction", std::move(faction)},
                              {"gs", actor.gs},
                              {"healEff", heal},
                              {"hps", heal * 1000 / duration},
                              {"job", actor.job},
                              {"jobId", actor.job_id},
                              {"level", actor.level},
                              {"nickname", actor.nickname},
                              {"otherHealEff", actor.other_heal_eff},
                              {"partyHeal", actor.party_heal},
                              {"rdps", credited * 1000 / duration},
                              {"rdpsAdded", actor.rdps_added},
                              {"rdpsReduced", actor.rdps_reduced},
                              {"regen", actor.regen},
                              {"region", region},
                              {"selfHealEff", actor.self_heal_eff},
                              {"serverId", server_id},
                              {"serverTag", std::move(server_tag)},
                              {"skills", std::move(skills)},
                              {"totalDmg", total}});
    }

    // Groups in first-seen order so the document is the same for the same record.
    using GroupKey = std::tuple<int32_t, int32_t, uint32_t>;
    // The map only finds a key's position in groups; iterating over it would give key order
    // instead. The same buff from two casters stays in two groups.
    std::map<GroupKey, std::size_t> group_index;
    std::vector<std::pair<GroupKey, std::vector<std::pair<int64_t, int64_t>>>> groups;
    for (const auto& buff : record.details.buff_timeline) {
        if (buff.is_toggle) continue;
        const GroupKey key{buff.entity_id, buff.caster_id, buff.skill_code};
        auto [it, added] = group_index.emplace(key, groups.size());
        if (added) groups.emplace_back(key, std::vector<std::pair<int64_t, int64_t>>{});
        groups[it->second].second.emplace_back(buff.start_ms, buff.end_ms);
    }
    Json buffs = Json::array();
    for (auto& [key, pairs] : groups) {
        // The merge compares with the last interval only, which works because starts rise.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<int64_t, int64_t>> merged;
        for (const auto& [start, end] : pairs) {
            // Touching intervals join like overlapping ones, and max keeps the longer end when one
            // lies inside another: 0-5000, 1000-2000, 5000-8000 and 9000-9500 become 0-8000 and
            // 9000-9500.
            if (!merged.empty() && merged.back().second >= start) {
                merged.back().second = std::max(merged.back().second, end);
            } else {
                merged.emplace_back(start, end);
            }
        }
        const auto [entity_id, caster_id, code] = key;
        const auto [name, skill_id] = resolve_buff_name(name_tables, code);
        for (const auto& [start, end] : merged) {
            buffs.push_back(Json{{"casterId", caster_id}, {"endMs", end},           {"entityId", entity_id},
                                 {"name", name},          {"skillCode", code},      {"skillId", skill_id},
                                 {"startMs", start}});
        }
    }

    const auto& killed = record.details.boss_killed_ms;
    return Json{{"actors", std::move(actors)},
                {"appVersion", record.app_version},
                {"bossKilled", killed.has_value()},
                {"bossKilledMs", killed ? Json(*killed) : Json(nullptr)},
                {"bossName", record.boss_name},
                {"buffs", std::move(buffs)},
                {"durationMs", duration},
                {"localPlayer", own ? local_player(*record.own_bonuses) : Json(nullptr)},
                {"mobCode", record.mob_code},
                {"region", record.region.empty() ? Json(nullptr) : Json(record.region)},
                {"serverId", record.server_id},
                {"startTimeMs", record.start_time_ms},
                {"targetId", record.target_id},
                {"totalDamage", record.total_damage}};
}

std::string upload_payload_text(const Json& payload) {
    return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds the document anew, with the same content as an upload but indented by two spaces. A
// failed write passes its error on.
Result<std::filesystem::path> export_upload_payload(const history::FightRecord& record,
                                                    const i18n::NameTables& name_tables,
                                                    const std::filesystem::path& data_folder) {
    const std::string text = build_upload_payload(record, name_tables).dump(2, ' ', false, Json::error_handler_t::replace);
    const auto path = data_folder / kUploadPayloadFileName;
    if (auto written = common::replace_file_atomically(path, text); !written) return written.error();
    return path;
}

}  // namespace services
