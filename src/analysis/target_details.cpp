#include "analysis/target_details.h"

#include <algorithm>

#include "analysis/target_details_json.h"
#include "common/json.h"

namespace analysis {
namespace {

using common::json::Json;
using common::json::ObjectReader;

template <size_t N, class T>
OrderedJson array_of(const std::array<T, N>& values) {
    OrderedJson out = OrderedJson::array();
    for (const T& v : values) out.push_back(v);
    return out;
}

OrderedJson ping_to_json(const capture::PingPoint& p) {
    OrderedJson out = OrderedJson::object();
    out["tsMs"] = p.tsMs;
    out["pingMs"] = p.pingMs;
    return out;
}

OrderedJson buff_to_json(const store::BuffRecord& b) {
    OrderedJson out = OrderedJson::object();
    out["abnormalId"] = b.abnormal_id ? OrderedJson(*b.abnormal_id) : OrderedJson(nullptr);
    out["effectLevel"] = b.effect_level ? OrderedJson(*b.effect_level) : OrderedJson(nullptr);
    out["entityId"] = static_cast<int32_t>(b.entity_id);
    out["skillCode"] = b.skill_code;
    out["slot"] = b.slot;
    out["startMs"] = b.start_ms;
    out["endMs"] = b.end_ms;
    out["casterId"] = static_cast<int32_t>(b.caster_id);
    out["isToggle"] = b.is_toggle;
    return out;
}

OrderedJson heal_to_json(const HealRecord& h) {
    OrderedJson out = OrderedJson::object();
    out["healerId"] = h.healer_id;
    out["targetId"] = h.target_id;
    out["skillCode"] = h.skill_code;
    out["amount"] = h.amount;
    out["eff"] = h.eff;
    out["tsMs"] = h.ts_ms;
    return out;
}

// Reads the five-element lists of a skill row; a missing list stays zero.
template <class T>
bool read_five(ObjectReader& reader, const char* key, std::array<T, 5>& out, std::string& error) {
    const Json* list = reader.member(key);
    if (!list || list->is_null()) return true;
    if (!list->is_array() || list->size() != 5) {
        error = std::string("member \"") + key + "\" is not a list of 5 elements";
        return false;
    }
    for (size_t i = 0; i < 5; ++i) {
        Json wrapper = Json::object();
        wrapper["v"] = (*list)[i];
        ObjectReader element(wrapper, key);
        out[i] = element.required<T>("v");
        if (!element.ok()) {
            error = element.error();
            return false;
        }
    }
    return true;
}

template <class T, class Read>
Result<std::vector<T>> read_list(ObjectReader& reader, const char* key, Read read) {
    std::vector<T> out;
    const Json* list = reader.member(key);
    if (!list || list->is_null()) return out;
    if (!list->is_array()) return fail(std::string("member \"") + key + "\" is not a list");
    out.reserve(list->size());
    for (const Json& item : *list) {
        auto value = read(item);
        if (!value) return fail(value.error());
        out.push_back(std::move(*value));
    }
    return out;
}

Result<capture::PingPoint> ping_from_json(const Json& value) {
    ObjectReader r(value, "PingPoint");
    capture::PingPoint p;
    p.tsMs = r.required<int64_t>("tsMs");
    p.pingMs = r.required<uint32_t>("pingMs");
    if (!r.ok()) return fail(r.error());
    return p;
}

Result<store::BuffRecord> buff_from_json(const Json& value) {
    ObjectReader r(value, "BuffRecord");
    store::BuffRecord b;
    b.abnormal_id = r.optional<uint32_t>("abnormalId");
    b.effect_level = r.optional<uint8_t>("effectLevel");
    b.entity_id = static_cast<uint32_t>(r.required<int32_t>("entityId"));
    b.skill_code = r.required<uint32_t>("skillCode");
    b.slot = r.required<uint32_t>("slot");
    b.start_ms = r.required<int64_t>("startMs");
    b.end_ms = r.required<int64_t>("endMs");
    b.caster_id = static_cast<uint32_t>(r.optional<int32_t>("casterId").value_or(0));
    b.is_toggle = r.optional<bool>("isToggle").value_or(false);
    if (!r.ok()) return fail(r.error());
    return b;
}

Result<HealRecord> heal_from_json(const Json& value) {
    ObjectReader r(value, "HealRecord");
    HealRecord h;
    h.healer_id = r.required<int32_t>("healerId");
    h.target_id = r.required<int32_t>("targetId");
    h.skill_code = r.required<int32_t>("skillCode");
    h.amount = r.required<int64_t>("amount");
    h.eff = r.required<int64_t>("eff");
    h.ts_ms = r.required<int64_t>("tsMs");
    if (!r.ok()) return fail(r.error());
    return h;
}

bool same_buff(const store::BuffRecord& a, const store::BuffRecord& b) {
    return a.abnormal_id == b.abnormal_id && a.effect_level == b.effect_level && a.entity_id == b.entity_id &&
           a.skill_code == b.skill_code && a.slot == b.slot && a.start_ms == b.start_ms && a.end_ms == b.end_ms &&
           a.caster_id == b.caster_id && a.is_toggle == b.is_toggle;
}

}  // namespace

bool TargetDetailsResponse::operator==(const TargetDetailsResponse& o) const {
    return target_id == o.target_id && max_hp == o.max_hp && total_target_damage == o.total_target_damage &&
           battle_time == o.battle_time && start_time == o.start_time && skills == o.skills &&
           ping_history == o.ping_history && heal_timeline == o.heal_timeline && boss_killed_ms == o.boss_killed_ms &&
           std::equal(buff_timeline.begin(), buff_timeline.end(), o.buff_timeline.begin(), o.buff_timeline.end(),
                      same_buff);
}

OrderedJson skill_entry_to_json(const DetailSkillEntry& e) {
    OrderedJson out = OrderedJson::object();
    out["actorId"] = e.actor_id;
    out["code"] = e.code;
    out["name"] = e.name;
    out["time"] = e.time;
    out["dmg"] = e.dmg;
    out["multiHitCount"] = e.multi_hit_count;
    out["multiHitDamage"] = e.multi_hit_damage;
    out["multiHitHits"] = e.multi_hit_hits;
    out["minDmg"] = e.min_dmg;
    out["maxDmg"] = e.max_dmg;
    out["crit"] = e.crit;
    out["parry"] = e.parry;
    out["back"] = e.back;
    out["front"] = e.front;
    out["block"] = e.block;
    out["perfect"] = e.perfect;
    out["defPerfect"] = e.def_perfect;
    out["double"] = e.double_hit;
    out["endure"] = e.endure;
    out["restore"] = e.restore;
    out["smite"] = e.smite;
    out["powershard"] = e.powershard;
    out["regen"] = e.regen;
    out["job"] = e.job;
    out["isDot"] = e.is_dot;
    out["hitTimestamps"] = e.hit_timestamps;
    out["specs"] = array_of(e.specs);
    out["specHits"] = array_of(e.spec_hits);
    out["specDamage"] = array_of(e.spec_damage);
    out["specMin"] = array_of(e.spec_min);
    out["specMax"] = array_of(e.spec_max);
    return out;
}

OrderedJson target_details_to_json(const TargetDetailsResponse& d) {
    OrderedJson out = OrderedJson::object();
    out["targetId"] = d.target_id;
    out["maxHp"] = d.max_hp;
    out["totalTargetDamage"] = d.total_target_damage;
    out["battleTime"] = d.battle_time;
    out["startTime"] = d.start_time;
    OrderedJson& skills = out["skills"] = OrderedJson::array();
    for (const auto& e : d.skills) skills.push_back(skill_entry_to_json(e));
    OrderedJson& pings = out["pingHistory"] = OrderedJson::array();
    for (const auto& p : d.ping_history) pings.push_back(ping_to_json(p));
    OrderedJson& buffs = out["buffTimeline"] = OrderedJson::array();
    for (const auto& b : d.buff_timeline) buffs.push_back(buff_to_json(b));
    OrderedJson& heals = out["healTimeline"] = OrderedJson::array();
    for (const auto& h : d.heal_timeline) heals.push_back(heal_to_json(h));
    out["bossKilledMs"] = d.boss_killed_ms ? OrderedJson(*d.boss_killed_ms) : OrderedJson(nullptr);
    return out;
}

OrderedJson actor_summary_to_json(const DetailsActorSummary& a) {
    OrderedJson out = OrderedJson::object();
    out["actorId"] = a.actor_id;
    out["nickname"] = a.nickname;
    out["job"] = a.job;
    out["jobId"] = a.job_id;
    out["partyHeal"] = a.party_heal;
    out["regen"] = a.regen;
    out["otherHealEff"] = a.other_heal_eff;
    out["selfHealEff"] = a.self_heal_eff;
    out["damageReceived"] = a.damage_received;
    out["hitsReceived"] = a.hits_received;
    out["rdpsAdded"] = a.rdps_added;
    out["rdpsReduced"] = a.rdps_reduced;
    out["deaths"] = a.deaths;
    out["gs"] = a.gs;
    out["cp"] = a.cp;
    out["level"] = a.level;
    out["serverTag"] = a.server_tag;
    return out;
}

std::string dump_json(const OrderedJson& value, JsonStyle style) {
    return value.dump(style == JsonStyle::Indented ? 2 : -1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string serialize_target_details(const TargetDetailsResponse& details, JsonStyle style) {
    return dump_json(target_details_to_json(details), style);
}

std::string serialize_actor_summaries(const std::vector<DetailsActorSummary>& actors, JsonStyle style) {
    OrderedJson list = OrderedJson::array();
    for (const auto& a : actors) list.push_back(actor_summary_to_json(a));
    return dump_json(list, style);
}

Result<DetailSkillEntry> skill_entry_from_json(const Json& value) {
    ObjectReader r(value, "DetailSkillEntry");
    DetailSkillEntry e;
    e.actor_id = r.required<int32_t>("actorId");
    e.code = r.required<int32_t>("code");
    e.name = r.required<std::string>("name");
    e.time = r.required<int32_t>("time");
    e.dmg = r.required<int32_t>("dmg");
    e.multi_hit_count = r.required<int32_t>("multiHitCount");
    e.multi_hit_damage = r.required<int32_t>("multiHitDamage");
    e.multi_hit_hits = r.optional<int32_t>("multiHitHits").value_or(0);
    e.min_dmg = r.optional<int32_t>("minDmg").value_or(0);
    e.max_dmg = r.optional<int32_t>("maxDmg").value_or(0);
    e.crit = r.required<int32_t>("crit");
    e.parry = r.required<int32_t>("parry");
    e.back = r.required<int32_t>("back");
    e.front = r.optional<int32_t>("front").value_or(0);
    e.block = r.optional<int32_t>("block").value_or(0);
    e.perfect = r.required<int32_t>("perfect");
    e.def_perfect = r.optional<int32_t>("defPerfect").value_or(0);
    e.double_hit = r.required<int32_t>("double");
    e.endure = r.optional<int32_t>("endure").value_or(0);
    e.restore = r.optional<int32_t>("restore").value_or(0);
    e.smite = r.required<int32_t>("smite");
    e.powershard = r.required<int32_t>("powershard");
    e.regen = r.required<int32_t>("regen");
    e.job = r.optional<std::string>("job").value_or("");
    e.is_dot = r.optional<bool>("isDot").value_or(false);
    if (!r.ok()) return fail(r.error());
    if (const Json* stamps = r.member("hitTimestamps"); stamps && !stamps->is_null()) {
        if (!stamps->is_array()) return fail("member \"hitTimestamps\" is not a list");
        for (const Json& t : *stamps) {
            if (!t.is_number_unsigned()) return fail("member \"hitTimestamps\" holds a value that is not an unsigned 64-bit integer");
            e.hit_timestamps.push_back(t.get<uint64_t>());
        }
    }
    std::string error;
    if (!read_five(r, "specs", e.specs, error) || !read_five(r, "specHits", e.spec_hits, error) ||
        !read_five(r, "specDamage", e.spec_damage, error) || !read_five(r, "specMin", e.spec_min, error) ||
        !read_five(r, "specMax", e.spec_max, error))
        return fail(error);
    return e;
}

Result<TargetDetailsResponse> target_details_from_json(const Json& value) {
    ObjectReader r(value, "TargetDetailsResponse");
    TargetDetailsResponse d;
    if (!r.member("skills")) return fail("missing member \"skills\" in TargetDetailsResponse");
    d.target_id = r.required<int32_t>("targetId");
    d.max_hp = r.optional<int64_t>("maxHp").value_or(0);
    d.total_target_damage = r.required<int64_t>("totalTargetDamage");
    d.battle_time = r.required<int64_t>("battleTime");
    d.start_time = r.optional<int64_t>("startTime").value_or(0);
    d.boss_killed_ms = r.optional<int64_t>("bossKilledMs");
    if (!r.ok()) return fail(r.error());
    auto skills = read_list<DetailSkillEntry>(r, "skills", skill_entry_from_json);
    if (!skills) return fail(skills.error());
    d.skills = std::move(*skills);
    auto pings = read_list<capture::PingPoint>(r, "pingHistory", ping_from_json);
    if (!pings) return fail(pings.error());
    d.ping_history = std::move(*pings);
    auto buffs = read_list<store::BuffRecord>(r, "buffTimeline", buff_from_json);
    if (!buffs) return fail(buffs.error());
    d.buff_timeline = std::move(*buffs);
    auto heals = read_list<HealRecord>(r, "healTimeline", heal_from_json);
    if (!heals) return fail(heals.error());
    d.heal_timeline = std::move(*heals);
    return d;
}

Result<DetailsActorSummary> actor_summary_from_json(const Json& value) {
    ObjectReader r(value, "DetailsActorSummary");
    DetailsActorSummary a;
    a.actor_id = r.required<int32_t>("actorId");
    a.nickname = r.required<std::string>("nickname");
    a.job = r.optional<std::string>("job").value_or("");
    a.job_id = r.optional<int32_t>("jobId").value_or(0);
    a.party_heal = r.optional<int64_t>("partyHeal").value_or(0);
    a.regen = r.optional<int64_t>("regen").value_or(0);
    a.other_heal_eff = r.optional<int64_t>("otherHealEff").value_or(0);
    a.self_heal_eff = r.optional<int64_t>("selfHealEff").value_or(0);
    a.damage_received = r.optional<int64_t>("damageReceived").value_or(0);
    a.hits_received = r.optional<int32_t>("hitsReceived").value_or(0);
    a.rdps_added = r.optional<int64_t>("rdpsAdded").value_or(0);
    a.rdps_reduced = r.optional<int64_t>("rdpsReduced").value_or(0);
    a.deaths = r.optional<uint32_t>("deaths").value_or(0);
    a.gs = r.optional<int64_t>("gs").value_or(0);
    a.cp = r.optional<int64_t>("cp").value_or(0);
    a.level = r.optional<uint32_t>("level").value_or(0);
    a.server_tag = r.optional<std::string>("serverTag").value_or("");
    if (!r.ok()) return fail(r.error());
    return a;
}

Result<TargetDetailsResponse> parse_target_details(std::string_view json_text) {
    auto value = common::json::parse_strict(json_text);
    if (!value) return fail(value.error());
    return target_details_from_json(*value);
}

Result<std::vector<DetailsActorSummary>> parse_actor_summaries(std::string_view json_text) {
    auto value = common::json::parse_strict(json_text);
    if (!value) return fail(value.error());
    if (!value->is_array()) return fail("the actor summaries are not a list");
    std::vector<DetailsActorSummary> out;
    for (const Json& item : *value) {
        auto actor = actor_summary_from_json(item);
        if (!actor) return fail(actor.error());
        out.push_back(std::move(*actor));
    }
    return out;
}

}  // namespace analysis
