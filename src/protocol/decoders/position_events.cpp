/*
 * Follows where the player and nearby entities are. A frame is checked for its length, one reader
 * chosen by opcode parses the payload without touching the store, and the result is applied to the
 * shared state under the store's lock. Applying an event records it for replay where it has a map
 * or position, changes the state, then compares it with a snapshot taken before to decide what to
 * reset. Arrivals and map records work as a pair: an arrival forgets the map and notes the time,
 * and a map record soon after opens a visit dated from that arrival.
 */
#include "protocol/decoders/position_events.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "common/clock.h"
#include "protocol/decoders/own_position.h"
#include "protocol/payload_readers.h"
#include "protocol/processor_util.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/bosses.h"
#include "store/buffs.h"
#include "store/caches.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/pvp.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr uint32_t kMaxObjectId = 2'147'483'647;
constexpr int64_t kVisitWindowMs = 2'000;

// A varint id at `pos`, 1..max; a fifth byte that would carry bits above the
// 31-bit range refuses it rather than dropping them.
struct IdRead {
    uint32_t id = 0;
    // Offset of the first byte after the id, where each reader carries on.
    int64_t end = 0;
};

std::optional<IdRead> read_id(ByteView p, int64_t pos, uint32_t max) {
    const VarintRead v = peek_varint(p, pos);
    if (!v.ok()) return std::nullopt;
    // Four bytes carry 28 bits, so the fifth may add only bits 28 to 30, which is a value of at
    // most 7.
    if (v.length == 5 && p[static_cast<size_t>(pos + 4)] > 7) return std::nullopt;
    if (v.value < 1 || v.value > max) return std::nullopt;
    return IdRead{v.value, pos + v.length};
}

std::optional<uint8_t> checked_byte_at(ByteView p, int64_t pos) {
    if (pos < 0 || pos >= static_cast<int64_t>(p.size())) return std::nullopt;
    return p[static_cast<size_t>(pos)];
}

PositionEvent event_at(PositionEvent::Kind kind, uint32_t entity, const Position3& at, uint8_t sub_kind = 0) {
    PositionEvent e;
    e.kind = kind;
    e.entity = entity;
    e.sub_kind = sub_kind;
    e.x = at.x;
    e.y = at.y;
    e.z = at.z;
    return e;
}

std::optional<PositionEvent> read_map_record(ByteView p) {
    const int64_t len = static_cast<int64_t>(p.size());
    // The fifth byte counts entries of 13 bytes after a fixed part of 6, so a count of 2 demands
    // exactly 32 bytes. The length test comes first so that p[4] exists.
    if (len < 5 || len != 6 + 13 * int64_t{p[4]}) return std::nullopt;
    const uint32_t map = peek_u32_le(p, 0);
    // Map 0 is refused because the code that applies events uses 0 for "no map".
    if (map == 0) return std::nullopt;
    PositionEvent e;
    e.kind = PositionEvent::Kind::MapRecord;
    e.entity = map;
    return e;
}

std::optional<PositionEvent> read_arrival(ByteView p) {
    if (p.size() != 24) return std::nullopt;
    for (size_t i = 0; i < 6; ++i) {
        if (p[i] != 0) return std::nullopt;
    }
    const auto at = read_position(p, 6);
    if (!at) return std::nullopt;
    // The payload names no entity, so 0 is passed on and the local player's id is filled in when
    // the event is recorded.
    return event_at(PositionEvent::Kind::Arrival, 0, *at);
}

// The first opcode byte picks the layout and the byte after the id picks its variant, which
// together fix the length and where the position starts. For 0x2F with a one-byte id and variant
// 2, the payload must be 31 bytes and the position starts at 2.
std::optional<PositionEvent> read_move(ByteView p, uint8_t first) {
    const int64_t len = static_cast<int64_t>(p.size());
    const auto id = read_id(p, 0, kMaxEntityId);
    if (!id) return std::nullopt;
    const int64_t v = id->end;
    const auto c = checked_byte_at(p, v);
    if (!c) return std::nullopt;
    int64_t at = -1;
    switch (first) {
        case 0x3C:
            // This layout sets only a minimum length, so three fixed bytes further on are checked
            // as well.
            if (*c != 3 || len < v + 28) return std::nullopt;
            if (p[static_cast<size_t>(v + 17)] != 0 || p[static_cast<size_t>(v + 18)] != 0 ||
                p[static_cast<size_t>(v + 19)] != 1) {
                return std::nullopt;
            }
            at = v + 1;
            break;
        case 0x2F:
            if ((*c != 0 && *c != 2) || len != v + 29 + (*c == 2 ? 1 : 0)) return std::nullopt;
            at = v + 1;
            break;
        case 0x1A:
            if ((*c != 0 && *c != 12) || len != v + 16 + (*c == 12 ? 9 : 0)) return std::nullopt;
            at = v + 2;
            break;
        case 0x1B:
        case 0x1C:
            if ((*c != 1 && *c != 4 && *c != 5) || len != v + 18) return std::nullopt;
            // Variant 4 has its position one byte earlier than variants 1 and 5, though the total
            // length is the same.
            at = *c == 4 ? v + 1 : v + 2;
            break;
        default:
            return std::nullopt;
    }
    const auto pos = read_position(p, at);
    if (!pos) return std::nullopt;
    return event_at(PositionEvent::Kind::Move, id->id, *pos);
}

std::optional<PositionEvent> read_spawn(ByteView p) {
    const int64_t len = static_cast<int64_t>(p.size());
    const auto id = read_id(p, 0, kMaxEntityId);
    if (!id) return std::nullopt;
    const int64_t v = id->end;
    if (len <= v + 2) return std::nullopt;
    const uint8_t sub_kind = p[static_cast<size_t>(v)];
    const uint8_t flags = p[static_cast<size_t>(v + 2)];
    int64_t pos = v + 3;
    // The lowest flag bit announces one more varint, which shifts everything behind it by its own
    // length.
    if (flags & 1) {
        const VarintRead extra = peek_varint(p, pos);
        if (!extra.ok()) return std::nullopt;
        pos += extra.length;
    }
    // Six bytes precede the position, and 18 leaves twelve for three floats. With a one-byte id
    // and no extra varint, the position starts at 10 and the payload needs at least 22 bytes.
    if (pos + 18 > len) return std::nullopt;
    const auto at = read_position(p, pos + 6);
    if (!at) return std::nullopt;
    return event_at(PositionEvent::Kind::Spawn, id->id, *at, sub_kind);
}

std::optional<PositionEvent> read_despawn(ByteView p) {
    const auto id = read_id(p, 0, kMaxEntityId);
    // Exactly two bytes must follow the id; the second is the reason, on which the view-edge
    // record depends later.
    if (!id || static_cast<int64_t>(p.size()) != id->end + 2) return std::nullopt;
    PositionEvent e;
    e.kind = PositionEvent::Kind::Despawn;
    e.entity = id->id;
    e.sub_kind = p[static_cast<size_t>(id->end + 1)];
    return e;
}

// 35 36: an object that leaves, without a position.
std::optional<store::ObjectSighting> read_object_removal(ByteView p) {
    const auto id = read_id(p, 0, kMaxObjectId);
    if (!id) return std::nullopt;
    PayloadCursor cursor(p, static_cast<uint64_t>(id->end));
    // The payload must be used up to its last byte, so a longer or shorter record is not taken for
    // a removal.
    if (!cursor.skip(2) || !cursor_skip_varint(cursor) || !cursor.at_end()) return std::nullopt;
    store::ObjectSighting s;
    s.kind = store::ObjectSighting::Kind::Remove;
    s.entity_id = id->id;
    return s;
}

// 34 36: an object with its position; every optional part is stepped over.
std::optional<store::ObjectSighting> read_object_sighting(ByteView p) {
    const auto id = read_id(p, 0, kMaxObjectId);
    if (!id) return std::nullopt;
    PayloadCursor c(p, static_cast<uint64_t>(id->end));
    const auto a = c.read_u8();
    const auto b = c.read_u8();
    // Only four flag bits are allowed in the first byte and five in the second, since an unknown
    // bit could mean a part of unknown size.
    if (!a || !b || *a > 15 || *b > 31) return std::nullopt;
    if ((*b & 1) && !cursor_read_string(c)) return std::nullopt;
    const auto value = c.read_u32_le();
    if (!value) return std::nullopt;
    // Adds up the optional parts between the object code and the position. Flags of 26 (2, 8 and
    // 16) give 1 + 5 + 1 = 7 bytes. Testing for at least 16 equals testing that bit, because the
    // value is at most 31.
    int64_t skip = 0;
    if (*b & 2) skip += 1;
    if (*b & 4) skip += 1;
    if (*b & 8) skip += 5;
    if (*b >= 16) skip += 1;
    if (!c.skip(skip)) return std::nullopt;
    const auto x = c.read_f32_le();
    const auto y = c.read_f32_le();
    const auto z = c.read_f32_le();
    if (!x || !y || !z) return std::nullopt;
    for (float f : {*x, *y, *z}) {
        if (!std::isfinite(f) || std::fabs(f) > 1'000'000.0f) return std::nullopt;
    }
    if (!c.skip(4)) return std::nullopt;
    const auto facing = c.read_f32_le();
    if (!facing || !std::isfinite(*facing)) return std::nullopt;
    if (!c.skip(1) || !c.read_u8()) return std::nullopt;  // then the packed-flags byte
    // The fixed part is 19 bytes; first-byte flags of 5 add 8 and 4 for 31. Ending exactly at the
    // payload's end confirms that the flags were read correctly.
    int64_t tail = 13 + 4 + 2;
    if (*a & 1) tail += 8;
    if (*a & 2) tail += 8;
    if (*a & 4) tail += 4;
    if (*a >= 8) tail += 4;
    if (!c.skip(tail) || !cursor_skip_varint(c) || !c.at_end()) return std::nullopt;
    store::ObjectSighting s;
    s.kind = store::ObjectSighting::Kind::Appear;
    s.entity_id = id->id;
    s.object_code = *value;
    s.x = *x;
    s.y = *y;
    s.z = *z;
    return s;
}

// 0 while the map is unknown; else the visit's entry time when the visit is
// of this map, else the time of the last map switch.
int64_t map_entry_time(const store::DataStorage& s) {
    if (!s.current_map) return 0;
    if (s.map_visit && s.map_visit->map_id == *s.current_map) return s.map_visit->entered_at_ms;
    return s.map_switch_ms;
}

bool is_own_entity(const store::DataStorage& s, uint32_t entity) {
    // Until both the own id and the own name are known, no entity counts as the player's own.
    // After that, an alias that points to the own id counts too.
    if (s.own_actor_id == 0 || !s.own_char_name) return false;
    if (entity == s.own_actor_id) return true;
    const auto alias = s.self_aliases.find(entity);
    return alias != s.self_aliases.end() && alias->second == s.own_actor_id;
}

void clear_visit_state(store::DataStorage& s) {
    s.own_position = store::OwnPosition{};
    s.tracked_entities.clear();
    s.view_observations.clear();
}

}  // namespace

void apply_position_event(store::StoreLock& store, const PositionEvent& e, int64_t now_ms) {
    using Kind = PositionEvent::Kind;
    // The lock is held to the end of the function, so callers must not hold it already, and the
    // helpers called below get the plain data instead of the lock.
    std::unique_lock lock(store.mutex);
    auto& s = store.data;

    const bool own = (e.kind == Kind::Move || e.kind == Kind::Spawn) && is_own_entity(s, e.entity);

    switch (e.kind) {
        case Kind::MapRecord:
            replay::push_replay_event(s.replay_recorder, replay::MapEvent{now_ms, e.entity});
            break;
        case Kind::Arrival:
        case Kind::Move:
        case Kind::Spawn: {
            uint32_t actor = e.entity;
            // An arrival is recorded under the local player's id, or 0 while that is unknown.
            if (e.kind == Kind::Arrival) actor = s.local_player_id ? static_cast<uint32_t>(*s.local_player_id) : 0;
            const auto source = e.kind == Kind::Arrival ? replay::PositionSource::Arrival
                                : e.kind == Kind::Move  ? replay::PositionSource::Move
                                                        : replay::PositionSource::Spawn;
            // Every position goes to the recorder, including moves of untracked entities and
            // spawns that the state change below ignores.
            replay::push_replay_event(s.replay_recorder, replay::PositionEvent{now_ms, replay::entity_i32(actor),
                                                                               {e.x, e.y, e.z}, std::nullopt, source});
            break;
        }
        case Kind::Despawn:
            break;
    }

    // Snapshot for the comparisons at the end; it has to be taken before the switch below changes
    // the map or the visit.
    const uint32_t map_before = s.current_map.value_or(0);
    const int64_t entry_before = map_entry_time(s);
    // A flag and a value rather than an optional: GCC 12 cannot follow the
    // optional's engaged flag here and warns of an uninitialised read.
    const bool had_visit = s.map_visit.has_value();
    const int64_t visit_entry_before = had_visit ? s.map_visit->entered_at_ms : 0;

    switch (e.kind) {
        case Kind::MapRecord: {
            const uint32_t map = e.entity;
            // Only a record that differs from the last one touches the visit, so a repeated record
            // keeps its entry time. The very first record sets no switch time, as nothing was
            // left.
            if (s.last_map_record != map) {
                if (s.last_map_record) s.map_switch_ms = now_ms;
                const int64_t since_arrival = now_ms - s.last_arrival_ms;  // both are ms times, no overflow
                // An arrival at 10'000 and a record at 11'500 open a visit entered at 10'000; a
                // record at 12'001 is too late and leaves no visit. The lower bound covers a clock
                // that has gone back.
                if (s.last_arrival_ms > 0 && since_arrival >= 0 && since_arrival <= kVisitWindowMs) {
                    s.map_visit = store::MapVisit{map, s.last_arrival_ms};
                } else {
                    s.map_visit.reset();
                }
                s.last_map_record = map;
            }
            // After an arrival the current map is empty, so this does not fire and the position
            // that the arrival just set survives the map record.
            if (s.current_map && *s.current_map != map) clear_visit_state(s);
            s.current_map = map;
            break;
        }
        case Kind::Arrival:
            // The map stays unknown until the next map record names it. The last map record is
            // kept, so that record can still be compared with it.
            s.current_map.reset();
            s.own_position = store::OwnPosition{true, e.x, e.y, e.z, now_ms, store::PositionSource::Exact};
            s.tracked_entities.clear();
            s.view_observations.clear();
            s.last_arrival_ms = now_ms;
            break;
        case Kind::Move:
            if (own) {
                s.own_position = store::OwnPosition{true, e.x, e.y, e.z, now_ms, store::PositionSource::Exact};
                s.view_observations.clear();
                // Once the player has moved, the arrival is spent: zero fails the test in the map
                // record case, so a later record cannot open a visit from it.
                s.last_arrival_ms = 0;
            } else if (auto it = s.tracked_entities.find(e.entity); it != s.tracked_entities.end()) {
                it->second = {e.x, e.y, e.z};
            }
            break;
        case Kind::Spawn: {
            if (own) break;
            // Entities of these spawn kinds are never tracked, so their later moves and despawns
            // change nothing here either.
            if (e.sub_kind == 20 || e.sub_kind == 29 || e.sub_kind == 31 || e.sub_kind == 95) break;
            // Must be read before the assignment, because operator[] inserts the entity. A
            // repeated spawn then refreshes the position without recording another view edge.
            const bool known = s.tracked_entities.contains(e.entity);
            s.tracked_entities[e.entity] = {e.x, e.y, e.z};
            // Over the limit, everything is dropped, the entity just added included, and tracking
            // starts again from the next spawn.
            if (s.tracked_entities.size() > store::kTrackedEntityLimit) {
                s.tracked_entities.clear();
                s.view_observations.clear();
            } else if (!known) {
                record_view_edge(s, e.entity, e.x, e.y, e.z, kViewEdgeAppearRadius, now_ms);
            }
            break;
        }
        case Kind::Despawn:
            if (auto it = s.tracked_entities.find(e.entity); it != s.tracked_entities.end()) {
                // Copied out because erasing invalidates the iterator, while the last position is
                // still needed for the view edge.
                const store::TrackedPosition last = it->second;
                s.tracked_entities.erase(it);
                // Only reason 1 counts as leaving the view; other reasons just end the tracking.
                if (e.sub_kind == 1) {
                    record_view_edge(s, e.entity, last[0], last[1], last[2], kViewEdgeVanishRadius, now_ms);
                }
            }
            break;
    }

    // Runs on both halves of a map change: the arrival turns map 7 into none, and the record then
    // turns none into the new map. A return to map 7 therefore clears the session as well.
    if (s.current_map.value_or(0) != map_before || map_entry_time(s) != entry_before) {
        {
            // The session lock is released before the world event lock is taken, so the two are
            // never held together; both are taken while the store lock is held.
            std::lock_guard session_lock(s.hidden_cube_session.mutex);
            store::reset_hidden_cube_session(s.hidden_cube_session.value);
        }
        std::unique_lock notices(s.world_event_lock);
        std::erase_if(s.world_events, [](const store::WorldEventSpawn& n) { return n.kind == "hiddenCube"; });
    }

    const bool visit_changed =
        s.map_visit.has_value() != had_visit || (had_visit && s.map_visit->entered_at_ms != visit_entry_before);
    // Names learned in the previous visit are dropped only once the own identity is set, and the
    // generation goes up with every such wipe.
    if (visit_changed && s.own_identity) {
        s.nicknames.clear();
        s.validated_players.clear();
        s.identity_generation += 1;
    }
}

void handle_position_frame(StreamProcessor& processor, ByteView frame) {
    const FramePrefix prefix = read_frame_prefix(frame, 0);
    // The declared length must equal the frame's size, so trailing bytes refuse the frame. With a
    // one-byte prefix the opcode is at 1 and 2 and the payload starts at 3.
    if (prefix.kind != FramePrefix::Kind::Ok || prefix.frame_length() != static_cast<int64_t>(frame.size())) return;
    const int64_t d = prefix.width;
    if (static_cast<int64_t>(frame.size()) < d + 2) return;
    const uint8_t first = frame[static_cast<size_t>(d)];
    const uint8_t second = frame[static_cast<size_t>(d + 1)];
    const ByteView p = frame.subspan(static_cast<size_t>(d + 2));

    std::optional<PositionEvent> event;
    std::optional<store::ObjectSighting> sighting;
    if (second == 0x40 && first == 0x02) {
        event = read_map_record(p);
    } else if (second == 0x36) {
        switch (first) {
            case 0x23: event = read_arrival(p); break;
            case 0x41: event = read_spawn(p); break;
            case 0x42: event = read_despawn(p); break;
            case 0x35: sighting = read_object_removal(p); break;
            case 0x34: sighting = read_object_sighting(p); break;
            default: return;
        }
    } else if (second == 0x37) {
        // The whole 37 family goes to one reader, which refuses the first bytes it has no layout
        // for.
        event = read_move(p, first);
    } else {
        return;
    }
    // Payloads that failed to parse end here, before the clock is read or any lock is taken.
    if (!processor.store || (!event && !sighting)) return;
    const int64_t now = processor_now(processor);
    if (sighting) store::update_hidden_cube_session(*processor.store, *sighting, now);
    if (event) apply_position_event(*processor.store, *event, now);
}

}  // namespace protocol
