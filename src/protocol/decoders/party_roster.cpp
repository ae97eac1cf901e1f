/*
 * Turns a 00 92 frame into store updates in two stages: one cursor walks the payload and gives up
 * at the first field that breaks a rule, then the handler writes the finished roster to the store.
 * Decoding never touches the store, so a frame that fails halfway changes nothing. A single
 * PackedBits object is passed by reference through the header sections and the member rows, so its
 * reads must stay in wire order even where the result is dropped. The party's names are recorded
 * first, then the stats of each member by name.
 */
#include "protocol/decoders/party_roster.h"

#include <algorithm>

#include "common/clock.h"
#include "gamedata/game_servers.h"
#include "protocol/decoders/force_info.h"
#include "protocol/stream_processor.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/identities.h"
#include "store/registry.h"

namespace protocol {
namespace {

// One section byte, the 8-byte party id and 16 skipped bytes: 1 + 8 + 16 = 25. The size check
// against it is what makes the unchecked dereferences in decode_party_roster valid.
constexpr int64_t kHeaderSize = 25;
constexpr uint32_t kMaxMembers = 6;

bool skip_text(PayloadCursor& c) { return cursor_read_string(c).has_value(); }

// A byte above 1 counts as a failed read, which stops a cursor that has drifted off the layout;
// `out` is then left as it was.
bool read_zero_or_one(PayloadCursor& c, bool& out) {
    const auto b = c.read_u8();
    if (!b || *b > 1) return false;
    out = *b == 1;
    return true;
}

// The low four bits of `h` each announce an optional section, in bit order. Nothing in them is
// kept, but they have to be walked because the member count follows them. Bit 0x10 is left to the
// caller, since its section comes after the members.
bool skip_header_sections(PayloadCursor& c, uint8_t h, PackedBits& bits) {
    if (h & 0x01) {
        bool more = false;
        // The flag comes first but governs the four bytes at the end: the section takes 9 bytes
        // with a 0 and 13 with a 1.
        if (!read_zero_or_one(c, more) || !c.skip(8) || (more && !c.skip(4))) return false;
    }
    if (h & 0x02) {
        const CountRead count = cursor_read_count(c, 7);
        if (!count.ok) return false;
        for (uint32_t i = 0; i < count.count; ++i) {
            bool more = false;
            if (!read_zero_or_one(c, more) || !c.skip(5) || !skip_text(c) || (more && !c.skip(4))) return false;
        }
    }
    if (h & 0x04) {
        const CountRead count = cursor_read_count(c, 17);
        if (!count.ok) return false;
        for (uint32_t i = 0; i < count.count; ++i) {
            if (!c.skip(17) || !bits.read(c)) return false;
        }
    }
    if (h & 0x08) {
        const CountRead count = cursor_read_count(c, 24);
        if (!count.ok) return false;
        for (uint32_t i = 0; i < count.count; ++i) {
            if (!c.skip(1) || !cursor_skip_varint(c) || !skip_text(c) || !c.skip(4) || !skip_text(c) || !c.skip(16)) {
                return false;
            }
        }
    }
    return true;
}

// Reads one row in wire order. The range checks also prove alignment, and one failure makes the
// caller drop the whole roster. Bits 0x01, 0x02 and 0x04 of the flags add a text, four bytes and a
// counted list.
std::optional<PartyRosterMember> read_member(PayloadCursor& c, PackedBits& bits) {
    const auto flags = c.read_u8();
    // A missing flags byte leaves `slot` empty too, so the single test of `slot` on the next line
    // also covers `*flags`.
    const auto slot = flags ? c.read_u8() : std::nullopt;
    if (!slot || *flags > 7 || *slot < 1 || *slot > kMaxMembers) return std::nullopt;
    const auto unkept = c.read_u32_le();
    if (!unkept || static_cast<int32_t>(*unkept) < 0) return std::nullopt;
    const auto server = c.read_u16_le();
    if (!server || !gamedata::server_name_by_id(*server) || !c.skip(2) || !skip_text(c) || !c.skip(8)) {
        return std::nullopt;
    }
    const auto raw_name = cursor_read_string(c);
    if (!raw_name) return std::nullopt;
    auto name = member_nickname(*raw_name);
    if (!name) return std::nullopt;
    const auto job = c.read_u32_le();
    if (!job || *job < 5 || *job > 48) return std::nullopt;
    const auto hp = cursor_read_varint64(c);
    // Both HP values are capped at INT64_MAX so the signed casts below cannot turn negative. HP
    // equal to the maximum passes, including 0 of 0, which the handler later skips.
    if (!hp || *hp > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const auto max_hp = cursor_read_varint64(c);
    if (!max_hp || *max_hp > static_cast<uint64_t>(INT64_MAX) || *max_hp < *hp) return std::nullopt;
    if (!c.skip(48) || !bits.read(c)) return std::nullopt;
    if ((*flags & 0x01) && !skip_text(c)) return std::nullopt;
    if ((*flags & 0x02) && !c.skip(4)) return std::nullopt;
    const auto level = c.read_u32_le();
    if (!level || *level < 1 || *level > 99) return std::nullopt;
    const auto other = c.read_u32_le();
    if (!other || *other > 1000) return std::nullopt;
    const auto gear = c.read_u32_le();
    // Two more reads from the shared bits belong here, after the gear score; leaving one out would
    // shift every later bit read.
    if (!gear || *gear > 9999 || !bits.read(c) || !bits.read(c)) return std::nullopt;
    if (*flags & 0x04) {
        const CountRead count = cursor_read_count(c, 6);
        if (!count.ok) return std::nullopt;
        for (uint32_t i = 0; i < count.count; ++i) {
            bool more = false;
            if (!read_zero_or_one(c, more) || !c.skip(5) || (more && !cursor_skip_varint(c))) return std::nullopt;
        }
    }
    const auto power = c.read_i64_le();
    if (!power || *power < 0 || !c.skip(1)) return std::nullopt;

    // Slot, level and `other` served only as checks and are not handed on.
    PartyRosterMember m;
    m.name = std::move(*name);
    m.current_hp = static_cast<int64_t>(*hp);
    m.max_hp = static_cast<int64_t>(*max_hp);
    m.gear_score = *gear;
    m.combat_power = *power;
    m.job_code = *job;
    m.server_id = *server;
    return m;
}

}  // namespace

std::optional<PartyRoster> decode_party_roster(ByteView payload) {
    if (static_cast<int64_t>(payload.size()) < kHeaderSize) return std::nullopt;
    PayloadCursor c(payload);
    const uint8_t h = *c.read_u8();
    // Bits 0 to 4 are the sections this decoder can walk. A higher bit is refused, as there would
    // be no way to tell where its data ends.
    if (h >= 0x20) return std::nullopt;
    PartyRoster roster;
    roster.party_id = *c.read_u64_le();
    c.skip(16);
    PackedBits bits;
    if (!skip_header_sections(c, h, bits)) return std::nullopt;
    const CountRead count = cursor_read_count(c, 1);
    // A count of 0 is accepted and gives an empty roster; 7 or more is refused.
    if (!count.ok || count.count > kMaxMembers) return std::nullopt;
    for (uint32_t i = 0; i < count.count; ++i) {
        auto member = read_member(c, bits);
        if (!member) return std::nullopt;
        // Stats are stored by name, so two rows with one name would overwrite each other. Such a
        // roster is refused as a whole.
        const bool repeated = std::any_of(roster.members.begin(), roster.members.end(),
                                          [&](const PartyRosterMember& m) { return m.name == member->name; });
        if (repeated) return std::nullopt;
        roster.members.push_back(std::move(*member));
    }
    if (h & 0x10) {
        // This section is walked only so that the end check below can hold. A listed row adds a
        // count and 8 bytes per entry, so 3 entries skip 24 bytes; the 64-bit factor keeps the
        // product from wrapping.
        const CountRead count = cursor_read_count(c, 35);
        if (!count.ok) return std::nullopt;
        for (uint32_t i = 0; i < count.count; ++i) {
            bool listed = false;
            if (!read_zero_or_one(c, listed) || !skip_text(c) || !c.skip(32)) return std::nullopt;
            if (listed) {
                const CountRead entries = cursor_read_count(c, 8);
                if (!entries.ok || !c.skip(int64_t{8} * entries.count)) return std::nullopt;
            }
        }
    }
    // Exactly one byte must be left over. A wrong length earlier on would most likely show up here
    // as a different remainder.
    if (c.remaining() != 1) return std::nullopt;
    return roster;
}

void handle_party_roster_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const auto offset = opcode_payload_offset(frame, 0x00, 0x92, true);
    if (!store || !offset) return;
    const auto roster = decode_party_roster(frame.subspan(static_cast<size_t>(*offset)));
    if (!roster) return;

    std::vector<std::string> names;
    names.reserve(roster->members.size());
    for (const auto& m : roster->members) names.push_back(m.name);
    store::record_party_roster(*store, roster->party_id, names);

    // During a replay the replay time wins over the wall clock, so HP updates carry the time of
    // the replayed data.
    const int64_t now = processor.replay_now ? *processor.replay_now : common::current_time_ms();
    for (const auto& m : roster->members) {
        store::record_gear_score_by_name(*store, m.name, m.gear_score);
        store::record_party_combat_power(*store, m.name, m.combat_power);
        // An unknown job writes nothing, so a class stored earlier is not overwritten.
        if (const store::ClassIndex cls = store::class_of_job_id(m.job_code); cls != store::kUnknownClass) {
            store::record_class_by_name(*store, m.name, cls, true);
        }
        // HP is kept by entity id, so it is stored only for names the store can already resolve to
        // one; the other stats need just the name.
        if (const auto entity = store::player_id_by_name(*store, m.name); entity && m.max_hp >= 1) {
            store::record_max_hp(*store, *entity, m.max_hp);
            store::apply_hp_update(*store, *entity, m.current_hp, now);
        }
        if (const auto* server = gamedata::server_name_by_id(m.server_id)) {
            store::record_server_tag_by_name(*store, m.name, server->code);
        }
    }
}

}  // namespace protocol
