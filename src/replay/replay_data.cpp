#include "replay/replay_data.h"

#include "common/base64.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace replay {

using common::json::Field;
using common::json::optional;
using common::json::Reader;
using common::json::required;
using common::json::Writer;

namespace {

void read_endpoints(Reader& r, RawFrame& frame) {
    Endpoints pair;
    common::json::read_value(r, pair);
    if (!r.failed()) frame.endpoints = std::make_shared<const Endpoints>(std::move(pair));
}

void clear_endpoints(RawFrame& frame) { frame.endpoints.reset(); }

void read_bytes(Reader& r, RawFrame& frame) {
    const size_t at = r.offset();
    auto text = r.read_string("a Base64 string");
    if (!text) return;
    auto bytes = common::decode_base64_strict(*text);
    if (!bytes) {
        r.fail_at(at, bytes.error());
        return;
    }
    frame.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

constexpr Field<Actor> kActorFields[] = {
    required<&Actor::id>("id"),
    required<&Actor::nickname>("nickname"),
    optional<&Actor::mob_code>("mobCode"),
    optional<&Actor::owner>("owner"),
    required<&Actor::canonical_id>("canonicalId"),
};

constexpr Field<RawFrame> kFrameFields[] = {
    required<&RawFrame::at_ms>("atMs"),
    required<&RawFrame::sequence>("sequence"),
    required<&RawFrame::direction>("direction"),
    optional<&RawFrame::flow>("flow"),
    optional<&RawFrame::tcp>("tcp"),
    {"endpoints", false, true, &read_endpoints, &clear_endpoints},
    {"bytes", true, false, &read_bytes, nullptr},
};

constexpr Field<ReplayData> kDataFields[] = {
    required<&ReplayData::version>("version"),
    required<&ReplayData::start_ms>("startMs"),
    required<&ReplayData::fight_start_ms>("fightStartMs"),
    required<&ReplayData::end_ms>("endMs"),
    required<&ReplayData::complete>("complete"),
    optional<&ReplayData::available_from_ms>("availableFromMs"),
    required<&ReplayData::capture_loss_count>("captureLossCount"),
    required<&ReplayData::capture_missing_bytes>("captureMissingBytes"),
    required<&ReplayData::actors>("actors"),
    required<&ReplayData::initial>("initial"),
    required<&ReplayData::events>("events"),
    required<&ReplayData::frames>("frames"),
    required<&ReplayData::buffs>("buffs"),
    required<&ReplayData::heals>("heals"),
};

void write_actor(Writer& w, const Actor& a) {
    w.begin_object();
    w.field("id", a.id);
    w.field("nickname", a.nickname);
    w.field("mobCode", a.mob_code);
    w.field("owner", a.owner);
    w.field("canonicalId", a.canonical_id);
    w.end_object();
}

template <typename T, size_t N>
void write_pair(Writer& w, const std::array<T, N>& pair) {
    w.begin_array();
    for (const auto& v : pair) w.value(v);
    w.end_array();
}

void write_frame(Writer& w, const RawFrame& f) {
    w.begin_object();
    w.field("atMs", f.at_ms);
    w.field("sequence", f.sequence);
    w.field("direction", f.direction);
    w.key("flow");
    if (f.flow) {
        write_pair(w, *f.flow);
    } else {
        w.null();
    }
    if (f.tcp) {
        w.key("tcp");
        write_pair(w, *f.tcp);
    }
    if (f.endpoints) {
        w.key("endpoints");
        write_pair(w, *f.endpoints);
    }
    w.key("bytes");
    std::string& out = w.raw_value();
    out += '"';
    if (f.bytes) common::append_base64(out, *f.bytes);
    out += '"';
    w.end_object();
}

void write_events(Writer& w, const std::vector<Event>& events) {
    w.begin_array();
    for (const auto& e : events) serialize_replay_event(e, w.raw_value());
    w.end_array();
}

void write_actors(Writer& w, const std::vector<Actor>& actors) {
    w.begin_array();
    for (const auto& a : actors) write_actor(w, a);
    w.end_array();
}

void write_frames(Writer& w, const std::vector<RawFrame>& frames) {
    w.begin_array();
    for (const auto& f : frames) write_frame(w, f);
    w.end_array();
}

}  // namespace

bool RawFrame::operator==(const RawFrame& other) const {
    const auto same_bytes = [&] {
        const size_t n = size();
        if (n != other.size()) return false;
        return n == 0 || *bytes == *other.bytes;
    };
    const auto same_endpoints = [&] {
        if (!endpoints || !other.endpoints) return !endpoints && !other.endpoints;
        return *endpoints == *other.endpoints;
    };
    return at_ms == other.at_ms && sequence == other.sequence && direction == other.direction &&
           flow == other.flow && tcp == other.tcp && same_endpoints() && same_bytes();
}

std::string serialize_replay_data(const ReplayData& d) {
    std::string out;
    size_t frame_bytes = 0;
    for (const auto& f : d.frames) frame_bytes += f.size();
    out.reserve(256 + d.events.size() * 160 + d.frames.size() * 96 + frame_bytes / 3 * 4);
    Writer w(out);
    w.begin_object();
    w.field("version", d.version);
    w.field("startMs", d.start_ms);
    w.field("fightStartMs", d.fight_start_ms);
    w.field("endMs", d.end_ms);
    w.field("complete", d.complete);
    w.field("availableFromMs", d.available_from_ms);
    w.field("captureLossCount", d.capture_loss_count);
    w.field("captureMissingBytes", d.capture_missing_bytes);
    w.key("actors");
    write_actors(w, d.actors);
    w.key("initial");
    write_events(w, d.initial);
    w.key("events");
    write_events(w, d.events);
    w.key("frames");
    write_frames(w, d.frames);
    w.key("buffs");
    write_buff_records(w, d.buffs);
    w.key("heals");
    write_heal_records(w, d.heals);
    w.end_object();
    return out;
}

void read_value(Reader& r, Actor& actor) {
    common::json::read_record(r, actor, kActorFields, "struct Actor", "struct Actor with 5 elements");
}

void read_value(Reader& r, RawFrame& frame) {
    common::json::read_record(r, frame, kFrameFields, "struct RawFrame", "struct RawFrame with 7 elements");
}

void read_value(Reader& r, ReplayData& data) {
    common::json::read_record(r, data, kDataFields, "struct ReplayData", "struct ReplayData with 14 elements");
}

Result<ReplayData> parse_replay_data(std::string_view text) {
    return common::json::parse_text<ReplayData>(text, [](Reader& r, ReplayData& d) { read_value(r, d); });
}

}  // namespace replay
