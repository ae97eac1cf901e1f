#include "replay_view/replay_view.h"

#include <algorithm>
#include <set>

#include "common/json_writer.h"
#include "common/number_format.h"
#include "replay/event_fields.h"
#include "replay/replay_recorder.h"

namespace replay_view {
namespace {

// One flat object whose members are written in any order and come out in
// ascending byte order of their keys. The keys are plain ASCII constants.
class SortedObject {
public:
    void begin() {
        scratch_.clear();
        fields_.clear();
    }
    SortedObject& key(std::string_view k) {
        fields_.push_back({k, scratch_.size(), 0});
        return *this;
    }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    void value(T v) {
        scratch_ += std::to_string(v);
        close();
    }
    void value(bool v) {
        scratch_ += v ? "true" : "false";
        close();
    }
    void value(std::string_view text) {
        common::json::append_string(scratch_, text);
        close();
    }
    template <typename T>
    void value(const std::optional<T>& v) {
        if (v) {
            value(*v);
        } else {
            scratch_ += "null";
            close();
        }
    }
    // 32-bit floats as the 64-bit number of the same value.
    void value(float v) {
        append_float(v);
        close();
    }
    template <size_t N>
    void value(const std::array<float, N>& values) {
        scratch_ += '[';
        for (size_t i = 0; i < N; ++i) {
            if (i) scratch_ += ',';
            append_float(values[i]);
        }
        scratch_ += ']';
        close();
    }
    template <size_t N>
    void value(const std::array<bool, N>& values) {
        scratch_ += '[';
        for (size_t i = 0; i < N; ++i) {
            if (i) scratch_ += ',';
            scratch_ += values[i] ? "true" : "false";
        }
        scratch_ += ']';
        close();
    }
    template <typename T>
    void field(std::string_view k, const T& v) {
        key(k).value(v);
    }

    void end(std::string& out) {
        std::sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
        out += '{';
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (i) out += ',';
            out += '"';
            out += fields_[i].key;
            out += "\":";
            out.append(scratch_, fields_[i].begin, fields_[i].end - fields_[i].begin);
        }
        out += '}';
    }

private:
    struct Field {
        std::string_view key;
        size_t begin;
        size_t end;
    };
    void append_float(float v) { common::append_shortest(scratch_, static_cast<double>(v), common::kFloat64PlainRange); }
    void close() { fields_.back().end = scratch_.size(); }

    std::string scratch_;
    std::vector<Field> fields_;
};

void fields(SortedObject& o, const replay::Actor& a) {
    o.field("id", a.id);
    o.field("nickname", std::string_view(a.nickname));
    o.field("mobCode", a.mob_code);
    o.field("owner", a.owner);
    o.field("canonicalId", a.canonical_id);
}
void fields(SortedObject& o, const replay::BuffRecord& r) {
    o.field("abnormalId", r.abnormal_id);
    o.field("effectLevel", r.effect_level);
    o.field("entityId", r.entity_id);
    o.field("skillCode", r.skill_code);
    o.field("slot", r.slot);
    o.field("startMs", r.start_ms);
    o.field("endMs", r.end_ms);
    o.field("casterId", r.caster_id);
    o.field("isToggle", r.is_toggle);
}
void fields(SortedObject& o, const replay::HealRecord& r) {
    o.field("healerId", r.healer_id);
    o.field("targetId", r.target_id);
    o.field("skillCode", r.skill_code);
    o.field("amount", r.amount);
    o.field("eff", r.eff);
    o.field("tsMs", r.ts_ms);
}
void fields(SortedObject& o, const replay::Event& event) {
    o.field("kind", replay::event_kind(event));
    std::visit([&](const auto& e) { replay::event_fields(o, e); }, event);
}

template <typename T>
void write_list(SortedObject& o, const std::vector<T>& items, std::string& out) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        o.begin();
        fields(o, items[i]);
        o.end(out);
    }
    out += ']';
}

template <typename T>
void write_plain(std::string& out, std::string_view key, const T& v, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += key;
    out += "\":";
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else {
        out += std::to_string(v);
    }
}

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
    if (data->version != 1 && data->version != 2) return fail(std::string(kUnsupportedReplayVersion));

    std::set<std::string> seen;
    for (const replay::Event& event : data->initial) replay::note_saved_boss_event(seen, event);
    for (const replay::Event& event : data->events) replay::note_saved_boss_event(seen, event);
    std::string text;
    for (const replay::RawFrame& frame : data->frames) {
        if (frame.direction != replay::kServerFrame || frame.at_ms > data->end_ms || !frame.bytes) continue;
        auto event = replay::decode_boss_gauge_frame(std::span<const uint8_t>(*frame.bytes), frame.at_ms);
        if (!event) continue;
        text.clear();
        replay::serialize_replay_event(*event, text);
        if (!seen.insert(text).second) continue;
        (frame.at_ms < data->start_ms ? data->initial : data->events).push_back(std::move(*event));
    }
    sort_by_time(data->initial);
    sort_by_time(data->events);

    ReplayView view;
    view.damage = rebuild_replay_damage(*record, *data, npc);
    data->frames.clear();
    data->frames.shrink_to_fit();
    view.record = std::move(*record);
    view.data = std::move(*data);
    return view;
}

void write_replay_view_data(const replay::ReplayData& d, std::string& out) {
    SortedObject o;
    out += "{\"actors\":";
    write_list(o, d.actors, out);
    out += ",\"availableFromMs\":";
    if (d.available_from_ms) {
        out += std::to_string(*d.available_from_ms);
    } else {
        out += "null";
    }
    out += ",\"buffs\":";
    write_list(o, d.buffs, out);
    write_plain(out, "captureLossCount", d.capture_loss_count);
    write_plain(out, "captureMissingBytes", d.capture_missing_bytes);
    write_plain(out, "complete", d.complete);
    write_plain(out, "endMs", d.end_ms);
    out += ",\"events\":";
    write_list(o, d.events, out);
    write_plain(out, "fightStartMs", d.fight_start_ms);
    out += ",\"heals\":";
    write_list(o, d.heals, out);
    out += ",\"initial\":";
    write_list(o, d.initial, out);
    write_plain(out, "startMs", d.start_ms);
    write_plain(out, "version", d.version);
    out += '}';
}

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
    std::string out = "{\"fight\":";
    history::serialize_fight_record(view.record, out);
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
