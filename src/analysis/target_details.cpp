/*
 * Turns the details records into JSON and back, with one constexpr table per record that pairs a
 * member with its key and says whether the key may be absent. Writer and reader go through the
 * same table, so a key added or moved there changes both directions together. The overloads at the
 * end are thin: each hands its table to write_object or read_object, and the nested lists of a
 * response reach the row and ping overloads in turn.
 */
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

// Both keys are required, so a sample lacking its time or its value fails to read instead of
// counting as 0.
constexpr Field<PingPoint> kPingFields[] = {
    required<&PingPoint::ts_ms>("tsMs"),
    required<&PingPoint::ping_ms>("pingMs"),
};

using S = DetailSkillEntry;
// The key of double_hit is "double", which C++ reserves and so cannot be the member's name. The
// defaulted entries may be absent: such a row reads back with zeros, false or empty lists, so the
// spec lists can come back shorter than five.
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
// A missing kill time stays distinct from a kill at 0 ms, which is why it is optional and not
// defaulted.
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
// Only the id and the nickname must be present; a summary with just these two reads with zeros and
// empty strings elsewhere.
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

}  // namespace

// These stay in the records' own namespace so that argument-dependent lookup finds them from the
// JSON templates.
void write_value(Writer& w, const PingPoint& p) { common::json::write_object(w, p, kPingFields); }
void write_value(Writer& w, const DetailSkillEntry& s) { common::json::write_object(w, s, kSkillFields); }
void write_value(Writer& w, const TargetDetailsResponse& d) { common::json::write_object(w, d, kDetailsFields); }
void write_value(Writer& w, const DetailsActorSummary& a) { common::json::write_object(w, a, kActorFields); }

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

}  // namespace analysis
