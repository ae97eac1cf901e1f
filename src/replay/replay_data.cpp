/*
 * Maps actors, raw frames and whole replays to and from JSON through one constexpr field table per
 * record, shared by reading and writing so that keys and order agree in both directions. A frame's
 * endpoints and bytes sit behind shared pointers, so their table rows name hand-written functions
 * instead of plain members. Comparing frames is written out for the same reason: it looks through
 * the pointers at the contents.
 */
#include "replay/replay_data.h"

#include "common/base64.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace replay {

using common::json::Field;
using common::json::omitted;
using common::json::optional;
using common::json::Reader;
using common::json::required;
using common::json::Writer;

namespace {

// Fills a local pair and hands it to the frame only if the reader has not failed, so a half-read
// pair is never shared.
void read_endpoints(Reader& r, RawFrame& frame) {
    Endpoints pair;
    common::json::read_value(r, pair);
    if (!r.failed()) frame.endpoints = std::make_shared<const Endpoints>(std::move(pair));
}

void clear_endpoints(RawFrame& frame) { frame.endpoints.reset(); }

void read_bytes(Reader& r, RawFrame& frame) {
    // Taken before the string is consumed, so that bad Base64 is reported where the value stands
    // and not behind it.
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

// Left out while absent.
void write_endpoints(Writer& w, std::string_view key, const RawFrame& frame) {
    if (!frame.endpoints) return;
    w.key(key);
    write_value(w, *frame.endpoints);
}

// Padded standard Base64.
void write_bytes(Writer& w, std::string_view key, const RawFrame& frame) {
    w.key(key);
    // The Base64 goes straight into the output without a temporary string. Its alphabet needs no
    // JSON escaping, so quoting by hand is enough; null bytes give an empty string.
    std::string& out = w.raw_value();
    out += '"';
    if (frame.bytes) common::append_base64(out, *frame.bytes);
    out += '"';
}

// Row order is also the element order of the array form, so moving a row changes what such input
// means.
constexpr Field<RawFrame> kFrameFields[] = {
    required<&RawFrame::at_ms>("atMs"),
    required<&RawFrame::sequence>("sequence"),
    required<&RawFrame::direction>("direction"),
    optional<&RawFrame::flow>("flow"),
    omitted<&RawFrame::tcp>("tcp"),
    {"endpoints", false, true, &read_endpoints, &clear_endpoints, &write_endpoints},
    {"bytes", true, false, &read_bytes, nullptr, &write_bytes},
};

// The "frames" key is matched by its text in write_without_frames; rename it in both places.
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

}  // namespace

bool RawFrame::operator==(const RawFrame& other) const {
    const auto same_bytes = [&] {
        // Null and empty buffers count as equal, since both have size 0. Past the zero test both
        // pointers are set, so they can be dereferenced.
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

void write_value(Writer& w, const Actor& actor) { common::json::write_object(w, actor, kActorFields); }

void write_value(Writer& w, const RawFrame& frame) { common::json::write_object(w, frame, kFrameFields); }

void write_value(Writer& w, const ReplayData& d) {
    size_t frame_bytes = 0;
    // Sizes the output up front to save regrowth. Base64 takes 4 characters for 3 bytes: 2 events
    // and one frame of 300 bytes reserve 256 + 320 + 96 + 400 = 1072 more characters. It is an
    // estimate only; actors, buffs and heals have no term of their own.
    for (const auto& f : d.frames) frame_bytes += f.size();
    std::string& out = w.out();
    out.reserve(out.size() + 256 + d.events.size() * 160 + d.frames.size() * 96 + frame_bytes / 3 * 4);
    common::json::write_object(w, d, kDataFields);
}

void write_without_frames(Writer& w, const ReplayData& d) {
    w.begin_object();
    for (const Field<ReplayData>& field : kDataFields) {
        if (field.key != "frames") field.write(w, field.key, d);
    }
    w.end_object();
}

void read_value(Reader& r, Actor& actor) {
    common::json::read_record(r, actor, kActorFields, "struct Actor", "struct Actor with 5 elements");
}

void read_value(Reader& r, RawFrame& frame) {
    common::json::read_record(r, frame, kFrameFields, "struct RawFrame", "struct RawFrame with 7 elements");
}

// The element count in the text is written by hand and has to follow the number of rows in the
// table.
void read_value(Reader& r, ReplayData& data) {
    common::json::read_record(r, data, kDataFields, "struct ReplayData", "struct ReplayData with 14 elements");
}

}  // namespace replay
