/*
 * Builds the replay that goes with a fight record, covering the record's capture window. Under one
 * read lock it copies the known actors, the events and the raw frames; sorting, the continuity
 * check and the received-damage sums run after the lock is released. Events inside the window are
 * kept whole, while earlier ones are reduced to the latest per slot, giving the state at the
 * window's start. The finished data is attached to the record last, and the record's actors gain
 * their damage and hits received from it.
 */
#include "history/capture_coverage.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <tuple>

#include "analysis/summon_attribution.h"
#include "capture/capture_continuity.h"
#include "common/saturating.h"

namespace history {
namespace {

using ReadLock = std::shared_lock<store::StoreMutex>;
using store::EntityId;

// Kinds of state that a later event replaces, so one event per slot is enough to describe the
// moment the window opens.
enum class Slot : uint8_t { Position, Hp, MaxHp, Map, Gauge, BossTarget };

// Map and BossTarget are not tied to an actor and use actor 0, which gives each a single shared
// slot.
struct SlotKey {
    Slot slot;
    int32_t actor;
    bool operator==(const SlotKey&) const = default;
};
struct SlotHash {
    size_t operator()(const SlotKey& k) const {
        // The slot sits above bit 32 and the actor below, so distinct keys give distinct inputs to
        // the hash. The cast to uint32_t keeps a negative actor id from spreading ones over the
        // slot bits.
        return std::hash<uint64_t>{}(uint64_t{static_cast<uint8_t>(k.slot)} << 32 | static_cast<uint32_t>(k.actor));
    }
};

// The slot an event before the window fills, if any.
std::optional<SlotKey> slot_of(const replay::Event& event) {
    return std::visit(
        [](const auto& e) -> std::optional<SlotKey> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, replay::PositionEvent>) return SlotKey{Slot::Position, e.actor};
            if constexpr (std::is_same_v<T, replay::HpEvent>) {
                // HP readings and events with only a maximum have separate slots, so the latter
                // cannot push out the last known HP. An event with neither fills no slot.
                if (e.hp) return SlotKey{Slot::Hp, e.actor};
                if (e.max_hp) return SlotKey{Slot::MaxHp, e.actor};
                return std::nullopt;
            }
            if constexpr (std::is_same_v<T, replay::MapEvent>) return SlotKey{Slot::Map, 0};
            if constexpr (std::is_same_v<T, replay::GaugeEvent>) return SlotKey{Slot::Gauge, e.actor};
            if constexpr (std::is_same_v<T, replay::BossTargetEvent>) return SlotKey{Slot::BossTarget, 0};
            // Other kinds, such as hits, describe a moment rather than a state, so they are
            // dropped when they fall before the window.
            return std::nullopt;
        },
        event);
}

template <class Heal>
replay::HealRecord replay_heal(const Heal& h) {
    // The values are matched by position, so this order has to follow the field order of
    // HealRecord.
    return replay::HealRecord{h.healer_id, h.target_id, h.skill_code, h.amount, h.eff, h.ts_ms};
}

void sort_by_time(std::vector<replay::Event>& events) {
    // Stable, so events with the same time keep the order they had in the ring.
    std::stable_sort(events.begin(), events.end(), [](const replay::Event& a, const replay::Event& b) {
        return replay::event_time_ms(a) < replay::event_time_ms(b);
    });
}

// Sums the hits that named actors of the record took from outside the party, between the fight's
// start and end_ms. It reads data.actors and data.events, so both must be filled before the call.
void fill_damage_received(FightRecord& record, const replay::ReplayData& data, int64_t end_ms) {
    store::HashSet<int32_t> named;
    for (const auto& actor : record.actors)
        if (analysis::is_real_nickname(actor.nickname)) named.insert(actor.actor_id);
    store::HashMap<int32_t, int32_t> canonical;
    for (const auto& actor : data.actors) canonical.emplace(actor.id, actor.canonical_id);
    // Maps an alias to its canonical id, so hits on either are summed together. An id not in the
    // actor list stands for itself.
    const auto canon = [&](int32_t id) {
        const auto it = canonical.find(id);
        return it == canonical.end() ? id : it->second;
    };
    store::HashSet<int32_t> party_summons;
    if (!named.empty()) {
        // Summons of named actors count as party, so their hits are not taken for enemy damage.
        for (const auto& actor : data.actors)
            if (actor.owner && named.contains(canon(*actor.owner))) party_summons.insert(actor.id);
    }
    struct Received {
        int64_t damage = 0;
        int32_t hits = 0;
    };
    store::HashMap<int32_t, Received> received;
    for (const auto& event : data.events) {
        const auto* hit = std::get_if<replay::HitEvent>(&event);
        // Starts at the fight's start rather than the window's, which leaves out hits from the
        // lead-in.
        if (!hit || hit->at_ms < record.start_time_ms || hit->at_ms > end_ms) continue;
        if (hit->heal || hit->resource_kind != 0 || hit->amount <= 0) continue;
        if (hit->skill < kReceivedSkillLow || hit->skill > kReceivedSkillHigh) continue;
        const int32_t target = canon(hit->target);
        const int32_t attacker = canon(hit->actor);
        // Hits of 300 and 200 from an enemy give a named target 500 damage and 2 hits; a hit from
        // another named actor or a party summon adds nothing.
        if (!named.contains(target) || named.contains(attacker) || party_summons.contains(attacker)) continue;
        Received& sum = received[target];
        sum.damage = common::saturating_add<int64_t>(sum.damage, hit->amount);
        if (sum.hits < std::numeric_limits<int32_t>::max()) ++sum.hits;
    }
    for (auto& actor : record.actors) {
        const auto it = received.find(actor.actor_id);
        // An actor that took no counted hit keeps the values it already had.
        if (it == received.end()) continue;
        actor.damage_received = it->second.damage;
        actor.hits_received = it->second.hits;
    }
}

}  // namespace

void export_capture_coverage(store::StoreLock& store, FightRecord& record, std::chrono::nanoseconds& locked) {
    // Reset first, so that an early return reports no lock time.
    locked = {};
    {
        ReadLock lock(store.mutex);
        if (store.data.replay_recorder.disabled) return;
    }
    // A record without a capture window is left as it is, with no replay attached.
    if (!record.capture_window) return;
    const int64_t start = record.capture_window->start_ms;
    const int64_t end = record.capture_window->end_ms;

    auto data = std::make_shared<replay::ReplayData>();
    // Each slot's latest event with its place in the ring.
    std::unordered_map<SlotKey, std::pair<size_t, replay::Event>, SlotHash> initial;
    std::optional<int64_t> first_frame;
    std::optional<int64_t> available_from;
    {
        ReadLock lock(store.mutex);
        // The clock starts once the lock is held, so the time measured is how long the lock is
        // kept, not the wait for it.
        const auto began = std::chrono::steady_clock::now();
        const auto& s = store.data;
        // The union of four tables, so an id known only as an alias or a summon still gets an
        // actor entry.
        store::HashSet<EntityId> ids;
        for (const auto& [id, name] : s.nicknames) ids.insert(id);
        for (const auto& [id, code] : s.mob_codes) ids.insert(id);
        for (const auto& [id, canonical] : s.self_aliases) ids.insert(id);
        for (const auto& [id, owner] : s.summon_owner) ids.insert(id);
        // In id order: the set's own order follows its seed.
        std::vector<EntityId> ordered(ids.begin(), ids.end());
        std::sort(ordered.begin(), ordered.end());
        data->actors.reserve(ordered.size());
        for (EntityId id : ordered) {
            replay::Actor& actor = data->actors.emplace_back();
            actor.id = replay::entity_i32(id);
            if (const auto name = s.nicknames.find(id); name != s.nicknames.end()) actor.nickname = name->second;
            if (const auto code = s.mob_codes.find(id); code != s.mob_codes.end())
                actor.mob_code = static_cast<int32_t>(code->second);
            if (const auto owner = s.summon_owner.find(id); owner != s.summon_owner.end())
                actor.owner = replay::entity_i32(owner->second);
            const auto canonical = s.self_aliases.find(id);
            // An actor without an alias is its own canonical id.
            actor.canonical_id = replay::entity_i32(canonical == s.self_aliases.end() ? id : canonical->second);
        }
        const replay::ReplayRecorder& recorder = s.replay_recorder;
        size_t place = 0;
        for (const replay::Event& event : recorder.event_ring) {
            const int64_t at = replay::event_time_ms(event);
            ++place;
            if (at < start) {
                // The ring is walked from its beginning, so a later event for the same slot
                // replaces the earlier one together with its place.
                if (const auto key = slot_of(event)) initial.insert_or_assign(*key, std::pair{place, event});
            } else if (at <= end) {
                data->events.push_back(event);
            }
        }
        data->events.reserve(recorder.event_ring.size());
        data->frames = replay::copy_raw_frames(recorder, start, end);
        first_frame = recorder.first_frame_ms;
        available_from = recorder.available_from_ms;
        locked = std::chrono::steady_clock::now() - began;
    }

    std::vector<std::pair<size_t, replay::Event>> kept;
    kept.reserve(initial.size());
    // The map gives no useful order, so its entries are sorted by time, with the place in the ring
    // settling equal times. The result is then the same on each export.
    for (auto& [key, entry] : initial) kept.push_back(std::move(entry));
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        const int64_t ta = replay::event_time_ms(a.second), tb = replay::event_time_ms(b.second);
        return ta != tb ? ta < tb : a.first < b.first;
    });
    data->initial.reserve(kept.size());
    for (auto& entry : kept) data->initial.push_back(std::move(entry.second));
    sort_by_time(data->events);

    const capture::CaptureContinuity verdict = capture::assess_capture_continuity(start, end);
    data->version = replay::kReplayDataVersion;
    data->start_ms = start;
    data->fight_start_ms = record.start_time_ms;
    data->end_ms = end;
    // Falls back to the first frame's time when the recorder holds no separate start of
    // availability.
    data->available_from_ms = available_from ? available_from : first_frame;
    data->capture_loss_count = verdict.loss_count;
    data->capture_missing_bytes = verdict.missing_bytes;
    // The lead-in before the first hit is context: a recording that began in it,
    // or lost items only in it, still holds the whole fight.
    const int64_t fight_from = std::max(start, record.start_time_ms);
    // Without any recorded frame the replay is never complete, whatever the continuity check says.
    data->complete = first_frame && *first_frame <= fight_from &&
                     (!available_from || *available_from < fight_from) && verdict.loss_count == 0 &&
                     verdict.continuous;
    data->buffs.assign(record.details.buff_timeline.begin(), record.details.buff_timeline.end());
    for (const auto& heal : record.details.heal_timeline) data->heals.push_back(replay_heal(heal));

    // Must come before the move below, which hands the data to the record and leaves this pointer
    // empty.
    fill_damage_received(record, *data, end);
    record.captured_replay = std::move(data);
}

// For callers that do not need the lock time.
void export_capture_coverage(store::StoreLock& store, FightRecord& record) {
    std::chrono::nanoseconds locked{};
    export_capture_coverage(store, record, locked);
}

}  // namespace history
