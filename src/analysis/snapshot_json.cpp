/*
 * Builds the JSON text by appending straight to the caller's string, without a document tree in
 * between. Small helpers write one row, one id list or one team, and the public functions join
 * them into whole objects. The first member of an object goes through append_key and the later
 * ones through append_member, which brings the separating comma, so moving a member to or from the
 * front means changing the call. Nothing clears the string, so text already in it stays in front.
 * Output order is fixed by the code, except where the input's own lists set it.
 */
#include "analysis/snapshot_json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "common/json_text.h"

namespace analysis {
namespace {

using namespace common::json_text;

// Writes one actor's row as a complete object. The values are taken as they stand, so rates and
// shares must have been filled in beforehand.
void write_row(std::string& out, const DpsRow& row) {
    out += '{';
    append_key(out, "job");
    append_string(out, row.job);
    append_member(out, "dps");
    append_double(out, row.dps);
    append_member(out, "rdps");
    append_double(out, row.rdps);
    append_member(out, "rdpsAdded");
    append_double(out, row.rdps_added);
    append_member(out, "rdpsReduced");
    append_double(out, row.rdps_reduced);
    append_member(out, "otherHealing");
    append_double(out, row.other_healing);
    append_member(out, "selfHealing");
    append_double(out, row.self_healing);
    append_member(out, "healing");
    append_double(out, row.healing);
    append_member(out, "hps");
    append_double(out, row.hps);
    append_member(out, "healingPercent");
    append_double(out, row.healing_percent);
    append_member(out, "healingRaw");
    append_double(out, row.healing_raw);
    append_member(out, "healHits");
    append_int(out, row.heal_hits);
    append_member(out, "amount");
    append_double(out, row.amount);
    append_member(out, "damageContribution");
    append_double(out, row.damage_contribution);
    append_member(out, "nickname");
    append_string(out, row.nickname);
    append_member(out, "actorId");
    append_int(out, row.actor_id);
    append_member(out, "cp");
    append_int(out, row.cp);
    append_member(out, "gs");
    append_int(out, row.gs);
    append_member(out, "deaths");
    append_uint(out, row.deaths);
    append_member(out, "serverId");
    append_uint(out, row.server_id);
    out += '}';
}

// Keeps the order of the input; an empty list becomes [].
void write_id_array(std::string& out, const std::vector<int32_t>& ids) {
    out += '[';
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        append_int(out, ids[i]);
    }
    out += ']';
}

// The team's JSON through its field table; numbers as the rest of the tick
// document lays them out.
void write_team(std::string& out, const PvpTeam& team) {
    common::json::Writer w(out, common::json::Writer::Style::Compact, common::kGeneralWriterRange);
    write_value(w, team);
}

}  // namespace

// Starts with the key and no comma, so a caller that has already written a member must add the
// comma itself. The braces of the enclosing object are the caller's as well. Without groups the
// member is still written, with an empty array.
void serialize_world_boss_groups(std::string& out, const std::vector<WorldBossGroup>& groups) {
    append_key(out, "worldBossGroups");
    out += '[';
    for (size_t i = 0; i < groups.size(); ++i) {
        const WorldBossGroup& group = groups[i];
        if (i) out += ',';
        out += '{';
        append_key(out, "key");
        append_string(out, group.key);
        append_member(out, "members");
        write_id_array(out, group.members);
        append_member(out, "memberCount");
        append_uint(out, group.member_count);
        // The key is written only when present, but the force member count after it is written
        // either way.
        if (group.force_key) {
            append_member(out, "forceKey");
            append_string(out, *group.force_key);
        }
        append_member(out, "forceMemberCount");
        append_uint(out, group.force_member_count);
        append_member(out, "partyNumber");
        append_uint(out, group.party_number);
        out += '}';
    }
    out += ']';
}

void serialize_dps_snapshot(const DpsSnapshot& snapshot, std::string& out) {
    out += '{';
    append_key(out, "map");
    out += '{';
    // The rows go by actor id: the map's order follows the order its rows
    // were made in, and that follows the seeds of the tables they came from.
    std::vector<std::pair<uint32_t, const DpsRow*>> rows;
    // The list holds pointers into the snapshot's map rather than copies of the rows. That is
    // sound because the snapshot is const and outlives the list.
    rows.reserve(snapshot.map.size());
    for (const auto& [id, row] : snapshot.map) rows.emplace_back(id, &row);
    // Map keys are unique, so no two entries compare equal and the result does not depend on the
    // sort being stable.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [id, row] : rows) {
        if (!first) out += ',';
        first = false;
        out += '"';
        // Sorting uses the unsigned id while the key is written signed, so ids above 2147483647
        // come last but read as negative: 4294967295 follows all others and is written as "-1".
        // Quotes are added by hand because JSON keys must be strings and append_int writes a bare
        // number.
        append_int(out, static_cast<int32_t>(id));
        out += "\":";
        write_row(out, *row);
    }
    out += '}';
    append_member(out, "targetName");
    append_string(out, snapshot.target_name);
    append_member(out, "targetMode");
    append_string(out, snapshot.target_mode);
    append_member(out, "pvpActivityMs");
    append_optional_int(out, snapshot.pvp_activity_ms);
    append_member(out, "targetId");
    append_int(out, snapshot.target_id);
    append_member(out, "battleTime");
    append_int(out, snapshot.battle_time);
    append_member(out, "localPlayerId");
    append_optional_int(out, snapshot.local_player_id);
    append_member(out, "allTargetIds");
    write_id_array(out, snapshot.all_target_ids);
    append_member(out, "bossHp");
    append_int(out, snapshot.boss_hp);
    append_member(out, "bossMaxHp");
    append_int(out, snapshot.boss_max_hp);
    append_member(out, "bossDead");
    append_bool(out, snapshot.boss_dead);
    append_member(out, "worldBoss");
    append_bool(out, snapshot.world_boss);
    append_member(out, "soloAuto");
    append_bool(out, snapshot.solo_auto);
    append_member(out, "rdpsApproximate");
    append_bool(out, snapshot.rdps_approximate);
    // The comma is written here because serialize_world_boss_groups begins with a bare key.
    out += ',';
    serialize_world_boss_groups(out, snapshot.world_boss_groups);
    out += '}';
}

// Writes the match fields, both teams through write_team and then the party groups as an array of
// name arrays. A group without names still takes its place, so the groups' positions hold: {A, B}
// followed by an empty group gives [["A","B"],[]].
void serialize_pvp_team_snapshot(const PvpTeamSnapshot& snapshot, std::string& out) {
    out += '{';
    append_key(out, "nowMs");
    append_int(out, snapshot.now_ms);
    append_member(out, "matchKey");
    append_optional_int(out, snapshot.match_key);
    append_member(out, "localId");
    append_int(out, snapshot.local_id);
    append_member(out, "activeMs");
    append_int(out, snapshot.active_ms);
    append_member(out, "own");
    write_team(out, snapshot.own);
    append_member(out, "opponents");
    write_team(out, snapshot.opponents);
    append_member(out, "rosterConfirmed");
    append_bool(out, snapshot.roster_confirmed);
    append_member(out, "truncated");
    append_bool(out, snapshot.truncated);
    append_member(out, "ownPartyGroups");
    out += '[';
    // The outer index places commas between groups and the inner one between names, so neither
    // level gets a leading or trailing comma.
    for (size_t g = 0; g < snapshot.own_party_groups.size(); ++g) {
        if (g) out += ',';
        out += '[';
        const auto& names = snapshot.own_party_groups[g];
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += ',';
            append_string(out, names[i]);
        }
        out += ']';
    }
    // Closes the group array and the whole object together, so a member added after the groups has
    // to go between these two brackets.
    out += "]}";
}

}  // namespace analysis
