/*
 * Loads one saved fight with its replay and turns both into the JSON text of the replay page. Boss
 * gauge events decoded from raw frames are merged with the saved events and sorted by time, and
 * the damage is rebuilt while record and replay are still intact. Both are then moved into the
 * view, which the serializer writes as three parts appended to one string.
 */
#include "replay_view/replay_view.h"

#include <algorithm>
#include <set>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "replay/replay_recorder.h"

namespace replay_view {
namespace {

// Stability matters after the merge: decoded events are appended, so at equal times a saved event
// stays ahead of a decoded one.
void sort_by_time(std::vector<replay::Event>& events) {
    if (events.size() < 2) return;
    std::stable_sort(events.begin(), events.end(),
                     [](const replay::Event& a, const replay::Event& b) { return replay::event_time_ms(a) < replay::event_time_ms(b); });
}

}  // namespace

Result<ReplayView> build_replay_view(const history::FightHistory& history, std::string_view id,
                                     const store::NpcNameTable* npc) {
    auto data = history::read_fight_replay(history, id);
    if (!data) return fail(data.error());
    auto record = history::read_fight_record(history, id);
    if (!record) return fail(record.error());
    // Checked after both reads, so a missing or unreadable record is reported before an
    // unsupported version.
    if (data->version != 1 && data->version != 2) return fail(std::string(kUnsupportedReplayVersion));

    // Filled from both saved lists before any frame is decoded, so a frame whose event was already
    // saved, in either list, adds nothing.
    std::set<std::string> seen;
    for (const replay::Event& event : data->initial) replay::note_saved_boss_event(seen, event);
    for (const replay::Event& event : data->events) replay::note_saved_boss_event(seen, event);
    for (const replay::RawFrame& frame : data->frames) {
        if (frame.direction != replay::kServerFrame || frame.at_ms > data->end_ms || !frame.bytes) continue;
        auto event = replay::decode_boss_gauge_frame(std::span<const uint8_t>(*frame.bytes), frame.at_ms);
        if (!event) continue;
        // The event's JSON text serves as its identity, and inserting it also stops a later frame
        // with the same event. What is new goes by time: with start_ms at 1000, a frame at 999
        // joins the initial events and one at 1000 the running ones.
        if (!seen.insert(common::json::to_text(*event)).second) continue;
        (frame.at_ms < data->start_ms ? data->initial : data->events).push_back(std::move(*event));
    }
    sort_by_time(data->initial);
    sort_by_time(data->events);

    ReplayView view;
    // Has to come before the moves below, which empty the record and replay it reads. The result
    // holds plain values, so it stays valid after them.
    view.damage = rebuild_replay_damage(*record, *data, npc);
    // Clearing alone would keep the vector's capacity; the shrink request lets that memory go
    // before the data moves into the view.
    data->frames.clear();
    data->frames.shrink_to_fit();
    view.record = std::move(*record);
    view.data = std::move(*data);
    return view;
}

void write_replay_view_data(const replay::ReplayData& d, std::string& out) {
    common::json::Writer w(out, common::json::Writer::Style::Sorted);
    replay::write_without_frames(w, d);
}

// Keys appear in the order of the calls here, unlike the sorted replay data. Each key must be
// followed directly by its value.
void write_replay_damage(const ReplayDamage& damage, std::string& out) {
    common::json::Writer w(out);
    w.begin_object();
    w.key("hits");
    w.begin_array();
    for (const auto& hit : damage.hits) {
        w.begin_object();
        w.key("atMs");
        w.value(hit.at_ms);
        w.key("actor");
        w.value(hit.actor);
        w.key("source");
        w.value(hit.source);
        w.key("target");
        w.value(hit.target);
        w.key("amount");
        w.value(hit.amount);
        w.key("add");
        w.value(hit.add);
        w.end_object();
    }
    w.end_array();
    w.key("addTargets");
    w.begin_array();
    for (int32_t id : damage.add_targets) w.value(id);
    w.end_array();
    w.key("addNames");
    w.begin_array();
    for (const auto& [code, name] : damage.add_names) {
        w.begin_object();
        w.key("mobCode");
        w.value(code);
        w.key("name");
        w.value(name);
        w.end_object();
    }
    w.end_array();
    w.key("matchesHistory");
    w.value(damage.matches_history);
    w.key("unassignedDamage");
    w.value(damage.unassigned_damage);
    w.end_object();
}

std::string serialize_replay_view(const ReplayView& view) {
    // The outer braces and key names are added by hand, and each part appends one complete JSON
    // value. The inner block ends the first writer's life before more text is added to the string
    // it refers to.
    std::string out = "{\"fight\":";
    {
        common::json::Writer w(out);
        write_value(w, view.record);
    }
    out += ",\"data\":";
    write_replay_view_data(view.data, out);
    out += ",\"damage\":";
    write_replay_damage(view.damage, out);
    out += '}';
    return out;
}

Result<std::string> load_replay_view(const history::FightHistory& history, std::string_view id,
                                     const store::NpcNameTable* npc) {
    auto view = build_replay_view(history, id, npc);
    if (!view) return fail(view.error());
    return serialize_replay_view(*view);
}

}  // namespace replay_view
