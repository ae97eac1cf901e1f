#include "analysis/snapshot_json.h"

#include "analysis/json_util.h"
#include "common/json_text.h"

namespace analysis {
namespace {

using namespace common::json_text;

void write_row(std::string& out, const DpsRow& row) {
    out += '{';
    append_key(out, "job");
    append_string(out, row.job);
    member(out, "dps");
    append_double(out, row.dps);
    member(out, "rdps");
    append_double(out, row.rdps);
    member(out, "rdpsAdded");
    append_double(out, row.rdps_added);
    member(out, "rdpsReduced");
    append_double(out, row.rdps_reduced);
    member(out, "otherHealing");
    append_double(out, row.other_healing);
    member(out, "selfHealing");
    append_double(out, row.self_healing);
    member(out, "healing");
    append_double(out, row.healing);
    member(out, "hps");
    append_double(out, row.hps);
    member(out, "healingPercent");
    append_double(out, row.healing_percent);
    member(out, "healingRaw");
    append_double(out, row.healing_raw);
    member(out, "healHits");
    append_int(out, row.heal_hits);
    member(out, "amount");
    append_double(out, row.amount);
    member(out, "damageContribution");
    append_double(out, row.damage_contribution);
    member(out, "nickname");
    append_string(out, row.nickname);
    member(out, "actorId");
    append_int(out, row.actor_id);
    member(out, "cp");
    append_int(out, row.cp);
    member(out, "gs");
    append_int(out, row.gs);
    member(out, "deaths");
    append_uint(out, row.deaths);
    member(out, "serverId");
    append_uint(out, row.server_id);
    out += '}';
}

void write_id_array(std::string& out, const std::vector<int32_t>& ids) {
    out += '[';
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        append_int(out, ids[i]);
    }
    out += ']';
}

void write_buff_rows(std::string& out, const std::vector<PvpBuffRow>& rows) {
    out += '[';
    for (size_t i = 0; i < rows.size(); ++i) {
        const PvpBuffRow& row = rows[i];
        if (i) out += ',';
        out += '{';
        append_key(out, "skillCode");
        append_uint(out, row.skill_code);
        member(out, "startedMs");
        append_int(out, row.started_ms);
        member(out, "durationMs");
        append_int(out, row.duration_ms);
        member(out, "abnormalId");
        append_optional_int(out, row.abnormal_id);
        member(out, "remainingMs");
        append_int(out, row.remaining_ms);
        member(out, "stackCount");
        append_optional_int(out, row.stack_count);
        out += '}';
    }
    out += ']';
}

void write_member(std::string& out, const PvpTeamMember& m) {
    out += '{';
    append_key(out, "id");
    append_int(out, m.id);
    member(out, "name");
    append_string(out, m.name);
    member(out, "job");
    append_string(out, m.job);
    member(out, "cp");
    append_optional_int(out, m.cp);
    member(out, "gs");
    append_optional_int(out, m.gs);
    member(out, "hp");
    append_optional_int(out, m.hp);
    member(out, "maxHp");
    append_optional_int(out, m.max_hp);
    member(out, "dead");
    append_bool(out, m.dead);
    member(out, "total");
    append_int(out, m.total);
    member(out, "perSecond");
    append_double(out, m.per_second);
    member(out, "buffs");
    write_buff_rows(out, m.buffs);
    member(out, "debuffs");
    write_buff_rows(out, m.debuffs);
    out += '}';
}

void write_team(std::string& out, const PvpTeam& team) {
    out += '{';
    append_key(out, "total");
    append_int(out, team.total);
    member(out, "perSecond");
    append_double(out, team.per_second);
    member(out, "members");
    out += '[';
    for (size_t i = 0; i < team.members.size(); ++i) {
        if (i) out += ',';
        write_member(out, team.members[i]);
    }
    out += "]}";
}

}  // namespace

void serialize_world_boss_groups(std::string& out, const std::vector<WorldBossGroup>& groups) {
    append_key(out, "worldBossGroups");
    out += '[';
    for (size_t i = 0; i < groups.size(); ++i) {
        const WorldBossGroup& group = groups[i];
        if (i) out += ',';
        out += '{';
        append_key(out, "key");
        append_string(out, group.key);
        member(out, "members");
        write_id_array(out, group.members);
        member(out, "memberCount");
        append_uint(out, group.member_count);
        if (group.force_key) {
            member(out, "forceKey");
            append_string(out, *group.force_key);
        }
        member(out, "forceMemberCount");
        append_uint(out, group.force_member_count);
        member(out, "partyNumber");
        append_uint(out, group.party_number);
        out += '}';
    }
    out += ']';
}

void serialize_dps_snapshot(const DpsSnapshot& snapshot, std::string& out) {
    out += '{';
    append_key(out, "map");
    out += '{';
    bool first = true;
    for (const auto& [id, row] : snapshot.map) {
        if (!first) out += ',';
        first = false;
        out += '"';
        append_int(out, static_cast<int32_t>(id));
        out += "\":";
        write_row(out, row);
    }
    out += '}';
    member(out, "targetName");
    append_string(out, snapshot.target_name);
    member(out, "targetMode");
    append_string(out, snapshot.target_mode);
    member(out, "pvpActivityMs");
    append_optional_int(out, snapshot.pvp_activity_ms);
    member(out, "targetId");
    append_int(out, snapshot.target_id);
    member(out, "battleTime");
    append_int(out, snapshot.battle_time);
    member(out, "localPlayerId");
    append_optional_int(out, snapshot.local_player_id);
    member(out, "allTargetIds");
    write_id_array(out, snapshot.all_target_ids);
    member(out, "bossHp");
    append_int(out, snapshot.boss_hp);
    member(out, "bossMaxHp");
    append_int(out, snapshot.boss_max_hp);
    member(out, "bossDead");
    append_bool(out, snapshot.boss_dead);
    member(out, "worldBoss");
    append_bool(out, snapshot.world_boss);
    member(out, "soloAuto");
    append_bool(out, snapshot.solo_auto);
    member(out, "rdpsApproximate");
    append_bool(out, snapshot.rdps_approximate);
    out += ',';
    serialize_world_boss_groups(out, snapshot.world_boss_groups);
    out += '}';
}

void serialize_pvp_team_snapshot(const PvpTeamSnapshot& snapshot, std::string& out) {
    out += '{';
    append_key(out, "nowMs");
    append_int(out, snapshot.now_ms);
    member(out, "matchKey");
    append_optional_int(out, snapshot.match_key);
    member(out, "localId");
    append_int(out, snapshot.local_id);
    member(out, "activeMs");
    append_int(out, snapshot.active_ms);
    member(out, "own");
    write_team(out, snapshot.own);
    member(out, "opponents");
    write_team(out, snapshot.opponents);
    member(out, "rosterConfirmed");
    append_bool(out, snapshot.roster_confirmed);
    member(out, "truncated");
    append_bool(out, snapshot.truncated);
    member(out, "ownPartyGroups");
    out += '[';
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
    out += "]}";
}

}  // namespace analysis
