#include "analysis/target_details.h"

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace analysis {

using common::json::defaulted;
using common::json::Field;
using common::json::optional;
using common::json::Reader;
using common::json::required;
using common::json::Writer;

namespace {

constexpr Field<PingPoint> kPingFields[] = {
    required<&PingPoint::ts_ms>("tsMs"),
    required<&PingPoint::ping_ms>("pingMs"),
};

using S = DetailSkillEntry;
constexpr Field<S> kSkillFields[] = {
    required<&S::actor_id>("actorId"),
    required<&S::code>("code"),
    required<&S::name>("name"),
    required<&S::time>("time"),
    required<&S::dmg>("dmg"),
    required<&S::multi_hit_count>("multiHitCount"),
    required<&S::multi_hit_damage>("multiHitDamage"),
    defaulted<&S::multi_hit_hits>("multiHitHits"),
    defaulted<&S::min_dmg>("minDmg"),
    defaulted<&S::max_dmg>("maxDmg"),
    required<&S::crit>("crit"),
    required<&S::parry>("parry"),
    required<&S::back>("back"),
    defaulted<&S::front>("front"),
    defaulted<&S::block>("block"),
    required<&S::perfect>("perfect"),
    defaulted<&S::def_perfect>("defPerfect"),
    required<&S::double_hit>("double"),
    defaulted<&S::endure>("endure"),
    defaulted<&S::restore>("restore"),
    required<&S::smite>("smite"),
    required<&S::powershard>("powershard"),
    required<&S::regen>("regen"),
    defaulted<&S::job>("job"),
    defaulted<&S::is_dot>("isDot"),
    defaulted<&S::hit_timestamps>("hitTimestamps"),
    defaulted<&S::specs>("specs"),
    defaulted<&S::spec_hits>("specHits"),
    defaulted<&S::spec_damage>("specDamage"),
    defaulted<&S::spec_min>("specMin"),
    defaulted<&S::spec_max>("specMax"),
};

using T = TargetDetailsResponse;
constexpr Field<T> kDetailsFields[] = {
    required<&T::target_id>("targetId"),
    defaulted<&T::max_hp>("maxHp"),
    required<&T::total_target_damage>("totalTargetDamage"),
    required<&T::battle_time>("battleTime"),
    defaulted<&T::start_time>("startTime"),
    required<&T::skills>("skills"),
    defaulted<&T::ping_history>("pingHistory"),
    defaulted<&T::buff_timeline>("buffTimeline"),
    defaulted<&T::heal_timeline>("healTimeline"),
    optional<&T::boss_killed_ms>("bossKilledMs"),
};

using A = DetailsActorSummary;
constexpr Field<A> kActorFields[] = {
    required<&A::actor_id>("actorId"),
    required<&A::nickname>("nickname"),
    defaulted<&A::job>("job"),
    defaulted<&A::job_id>("jobId"),
    defaulted<&A::party_heal>("partyHeal"),
    defaulted<&A::regen>("regen"),
    defaulted<&A::other_heal_eff>("otherHealEff"),
    defaulted<&A::self_heal_eff>("selfHealEff"),
    defaulted<&A::damage_received>("damageReceived"),
    defaulted<&A::hits_received>("hitsReceived"),
    defaulted<&A::rdps_added>("rdpsAdded"),
    defaulted<&A::rdps_reduced>("rdpsReduced"),
    defaulted<&A::deaths>("deaths"),
    defaulted<&A::gs>("gs"),
    defaulted<&A::cp>("cp"),
    defaulted<&A::level>("level"),
    defaulted<&A::server_tag>("serverTag"),
};

template <typename V>
void write_list(Writer& w, const std::vector<V>& values) {
    w.begin_array();
    for (const auto& v : values) w.value(v);
    w.end_array();
}

void write_bool_list(Writer& w, const std::vector<bool>& values) {
    w.begin_array();
    for (bool v : values) w.value(v);
    w.end_array();
}

void write_skill(Writer& w, const S& s) {
    w.begin_object();
    w.field("actorId", s.actor_id);
    w.field("code", s.code);
    w.field("name", s.name);
    w.field("time", s.time);
    w.field("dmg", s.dmg);
    w.field("multiHitCount", s.multi_hit_count);
    w.field("multiHitDamage", s.multi_hit_damage);
    w.field("multiHitHits", s.multi_hit_hits);
    w.field("minDmg", s.min_dmg);
    w.field("maxDmg", s.max_dmg);
    w.field("crit", s.crit);
    w.field("parry", s.parry);
    w.field("back", s.back);
    w.field("front", s.front);
    w.field("block", s.block);
    w.field("perfect", s.perfect);
    w.field("defPerfect", s.def_perfect);
    w.field("double", s.double_hit);
    w.field("endure", s.endure);
    w.field("restore", s.restore);
    w.field("smite", s.smite);
    w.field("powershard", s.powershard);
    w.field("regen", s.regen);
    w.field("job", s.job);
    w.field("isDot", s.is_dot);
    w.key("hitTimestamps");
    write_list(w, s.hit_timestamps);
    w.key("specs");
    write_bool_list(w, s.specs);
    w.key("specHits");
    write_list(w, s.spec_hits);
    w.key("specDamage");
    write_list(w, s.spec_damage);
    w.key("specMin");
    write_list(w, s.spec_min);
    w.key("specMax");
    write_list(w, s.spec_max);
    w.end_object();
}

void write_actor(Writer& w, const A& a) {
    w.begin_object();
    w.field("actorId", a.actor_id);
    w.field("nickname", a.nickname);
    w.field("job", a.job);
    w.field("jobId", a.job_id);
    w.field("partyHeal", a.party_heal);
    w.field("regen", a.regen);
    w.field("otherHealEff", a.other_heal_eff);
    w.field("selfHealEff", a.self_heal_eff);
    w.field("damageReceived", a.damage_received);
    w.field("hitsReceived", a.hits_received);
    w.field("rdpsAdded", a.rdps_added);
    w.field("rdpsReduced", a.rdps_reduced);
    w.field("deaths", a.deaths);
    w.field("gs", a.gs);
    w.field("cp", a.cp);
    w.field("level", a.level);
    w.field("serverTag", a.server_tag);
    w.end_object();
}

template <typename Fn>
std::string pretty(Fn&& fn) {
    std::string out;
    Writer w(out, Writer::Style::Pretty);
    fn(w);
    return out;
}

template <typename Fn>
std::string compact(Fn&& fn) {
    std::string out;
    Writer w(out);
    fn(w);
    return out;
}

}  // namespace

void write_detail_skills(Writer& w, const std::vector<DetailSkillEntry>& skills) {
    w.begin_array();
    for (const auto& s : skills) write_skill(w, s);
    w.end_array();
}

void write_ping_points(Writer& w, const std::vector<PingPoint>& points) {
    w.begin_array();
    for (const auto& p : points) {
        w.begin_object();
        w.field("tsMs", p.ts_ms);
        w.field("pingMs", p.ping_ms);
        w.end_object();
    }
    w.end_array();
}

void write_detail_actors(Writer& w, const std::vector<DetailsActorSummary>& actors) {
    w.begin_array();
    for (const auto& a : actors) write_actor(w, a);
    w.end_array();
}

void write_target_details(Writer& w, const TargetDetailsResponse& d) {
    w.begin_object();
    w.field("targetId", d.target_id);
    w.field("maxHp", d.max_hp);
    w.field("totalTargetDamage", d.total_target_damage);
    w.field("battleTime", d.battle_time);
    w.field("startTime", d.start_time);
    w.key("skills");
    write_detail_skills(w, d.skills);
    w.key("pingHistory");
    write_ping_points(w, d.ping_history);
    w.key("buffTimeline");
    replay::write_buff_records(w, d.buff_timeline);
    w.key("healTimeline");
    replay::write_heal_records(w, d.heal_timeline);
    w.field("bossKilledMs", d.boss_killed_ms);
    w.end_object();
}

std::string serialize_target_details_pretty(const TargetDetailsResponse& d) {
    return pretty([&](Writer& w) { write_target_details(w, d); });
}
std::string serialize_detail_actors_pretty(const std::vector<DetailsActorSummary>& a) {
    return pretty([&](Writer& w) { write_detail_actors(w, a); });
}
std::string serialize_target_details(const TargetDetailsResponse& d) {
    return compact([&](Writer& w) { write_target_details(w, d); });
}
std::string serialize_detail_actors(const std::vector<DetailsActorSummary>& a) {
    return compact([&](Writer& w) { write_detail_actors(w, a); });
}

void read_value(Reader& r, PingPoint& p) { common::json::read_object(r, p, kPingFields, "struct PingPoint"); }
void read_value(Reader& r, DetailSkillEntry& s) {
    common::json::read_object(r, s, kSkillFields, "struct DetailSkillEntry");
}
void read_value(Reader& r, TargetDetailsResponse& d) {
    common::json::read_object(r, d, kDetailsFields, "struct TargetDetailsResponse");
}
void read_value(Reader& r, DetailsActorSummary& a) {
    common::json::read_object(r, a, kActorFields, "struct DetailsActorSummary");
}

Result<TargetDetailsResponse> parse_target_details(std::string_view text) {
    return common::json::parse_text<TargetDetailsResponse>(text,
                                                           [](Reader& r, TargetDetailsResponse& d) { read_value(r, d); });
}
Result<std::vector<DetailsActorSummary>> parse_detail_actors(std::string_view text) {
    return common::json::parse_text<std::vector<DetailsActorSummary>>(
        text, [](Reader& r, std::vector<DetailsActorSummary>& v) { common::json::read_value(r, v); });
}

}  // namespace analysis
