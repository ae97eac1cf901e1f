/*
 * Hands an event's members to a sink one by one, with one overload per event type, so the compiler
 * picks the list from the argument. The order of the calls is the stored order, and a sink that
 * writes as it goes reproduces it. The sink is taken by non-const reference because it may gather
 * state, and its `field` must accept the value types passed here. Each list opens with atMs.
 */
#pragma once
// The members of each replay event in their stored order, written to any
// sink with `field(key, value)`: the replay file's writer and the replay
// page's sorted view both take them from here.

#include "replay/replay_event.h"

namespace replay {

// Changing a key, or moving a line, changes the output of a sink that keeps the call order. Values
// are passed on as they stand, so how an empty or zero value is written is the sink's decision.
template <class Sink>
void event_fields(Sink& o, const HitEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
    o.field("target", e.target);
    o.field("skill", e.skill);
    o.field("amount", e.amount);
    o.field("damageType", e.damage_type);
    o.field("dot", e.dot);
    o.field("multiHits", e.multi_hits);
    o.field("multiDamage", e.multi_damage);
    o.field("heal", e.heal);
    o.field("resourceKind", e.resource_kind);
    o.field("critical", e.critical);
    o.field("ownerHint", e.owner_hint);
    o.field("flags", e.flags);
}
template <class Sink>
void event_fields(Sink& o, const PositionEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
    o.field("xyz", e.xyz);
    o.field("facing", e.facing);
    // The sink receives the text for the source, not the stored value, so changing that text
    // changes the output.
    o.field("source", position_source_text(e.source));
}
template <class Sink>
void event_fields(Sink& o, const HpEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
    o.field("hp", e.hp);
    o.field("maxHp", e.max_hp);
}
template <class Sink>
void event_fields(Sink& o, const CastEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
    o.field("target", e.target);
    o.field("skill", e.skill);
    o.field("castMs", e.cast_ms);
    o.field("aimXyz", e.aim_xyz);
    o.field("facing", e.facing);
}
template <class Sink>
void event_fields(Sink& o, const AimEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
    o.field("target", e.target);
    o.field("skill", e.skill);
    o.field("xyz", e.xyz);
    o.field("facing", e.facing);
}
template <class Sink>
void event_fields(Sink& o, const DeathEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
}
template <class Sink>
void event_fields(Sink& o, const ReviveEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
    o.field("source", revive_source_text(e.source));
}
template <class Sink>
void event_fields(Sink& o, const SpiritstoneEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
    o.field("deathAtMs", e.death_at_ms);
}
// Carries no actor, like BossTargetEvent below, so a consumer cannot count on that key.
template <class Sink>
void event_fields(Sink& o, const MapEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("mapId", e.map_id);
}
template <class Sink>
void event_fields(Sink& o, const GaugeEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("actor", e.actor);
    o.field("value", e.value);
    o.field("maximum", e.maximum);
    o.field("state", gauge_state_text(e.state));
}
template <class Sink>
void event_fields(Sink& o, const BossTargetEvent& e) {
    o.field("atMs", e.at_ms);
    o.field("target", e.target);
}

}  // namespace replay
