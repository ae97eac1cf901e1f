/*
 * Decodes frames about a force, its parties and its members into events, and applies them to the
 * store. The frame handler locates the opcode and passes the payload to decode_force_event, which
 * picks a layout by the first opcode byte; the layouts are built from shared readers for a member,
 * a party and a list of parties. A value out of range makes a reader give up, which discards the
 * whole event before the store is touched. The readers of one event share a cursor and a
 * PackedBits and must run in wire order. Members carried by the event then have their details
 * recorded.
 */
#include "protocol/decoders/force_info.h"

#include <cmath>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/unicode_text.h"
#include "gamedata/game_servers.h"
#include "protocol/byte_util.h"
#include "protocol/stream_processor.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/force_roster.h"
#include "store/identities.h"

namespace protocol {
namespace {

constexpr size_t kCharacterKeyLength = 36;
// Eight parties of six make 48, the largest capacity that decode_force_info accepts.
constexpr uint32_t kMaxParties = 8;
constexpr uint32_t kMaxPartySize = 6;

bool is_hex_or_dash(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<uint64_t> read_u64(PayloadCursor& c) { return c.read_u64_le(); }

}  // namespace

// Trailing NULs dropped; 1..32 characters, none a control character or white
// space.
std::optional<std::string> member_nickname(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    // Counts code points rather than bytes, so a character of several bytes counts once. A NUL
    // left inside the text fails the control-character test.
    size_t chars = 0;
    for (int64_t at = 0; at < static_cast<int64_t>(text.size());) {
        const int32_t cp = common::next_code_point(text, at);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || common::is_white_space(cp)) return std::nullopt;
        ++chars;
    }
    if (chars < 1 || chars > kMaxNameChars) return std::nullopt;
    return std::string(text);
}

// Hands out single bits, lowest first, and takes a new byte from the cursor once eight are used:
// 0x05 gives 1, 0, 1, then zeros. That byte sits among the other fields at the point where the bit
// is needed, so skipping or adding a read shifts what follows. nullopt means that the payload
// ended.
std::optional<bool> PackedBits::read(PayloadCursor& cursor) {
    if (used >= 8) {
        auto next = cursor.read_u8();
        if (!next) return std::nullopt;
        byte = *next;
        used = 0;
    }
    return ((byte >> used++) & 1) != 0;
}

// Reads one member and checks nearly each field against a range, which is also how a wrong layout
// is noticed. Fields the store has no use for, such as the key and the level, are still read to
// keep the cursor in step. On failure the cursor stays where it stopped, so the caller has to drop
// the event.
std::optional<store::ForceMember> read_force_member(PayloadCursor& c, PackedBits& bits) {
    store::ForceMember m;
    const auto flags = c.read_u8();
    // Reading the slot only after the flags lets the one test of slot cover both reads, which
    // makes dereferencing flags valid.
    const auto slot = flags ? c.read_u8() : std::nullopt;
    if (!slot || *flags >= 4 || *slot < 1 || *slot > kMaxPartySize) return std::nullopt;
    const auto entity = c.read_u32_le();
    // Values above INT32_MAX are refused, but 0 passes; the frame handler treats such a member as
    // not present.
    if (!entity || static_cast<int32_t>(*entity) < 0) return std::nullopt;
    const auto server = c.read_u16_le();
    if (!server || !gamedata::server_name_by_id(*server) || !c.skip(2)) return std::nullopt;
    const auto key = cursor_read_string(c);
    if (!key || key->size() != kCharacterKeyLength) return std::nullopt;
    for (char ch : *key) {
        if (!is_hex_or_dash(ch)) return std::nullopt;
    }
    const auto char_id = c.read_i64_le();
    if (!char_id || *char_id <= 0) return std::nullopt;
    const auto raw_name = cursor_read_string(c);
    if (!raw_name) return std::nullopt;
    auto name = member_nickname(*raw_name);
    if (!name) return std::nullopt;
    const auto job = c.read_u32_le();
    if (!job || static_cast<int32_t>(*job) < 5 || static_cast<int32_t>(*job) > 48) return std::nullopt;
    const auto hp = cursor_read_varint64(c);
    if (!hp || *hp > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const auto max_hp = cursor_read_varint64(c);
    // Both values must fit a signed 64-bit integer, and the current one may not exceed the
    // maximum. Equal values, and 0 of 0, pass.
    if (!max_hp || *max_hp > static_cast<uint64_t>(INT64_MAX) || *max_hp < *hp) return std::nullopt;
    // The negation tests whether a bit could be read, not whether it is set; its value is not
    // used.
    if (!c.skip(12) || !bits.read(c)) return std::nullopt;
    // The two low flag bits announce optional fields, a string and then four bytes. Ignoring them
    // would misalign the level and what follows.
    if ((*flags & 0x01) && !cursor_read_string(c)) return std::nullopt;
    if ((*flags & 0x02) && !c.skip(4)) return std::nullopt;
    const auto level = c.read_u32_le();
    if (!level || static_cast<int32_t>(*level) < 1 || static_cast<int32_t>(*level) > 99) return std::nullopt;
    const auto other = c.read_u32_le();
    if (!other || *other > 1000 || !bits.read(c)) return std::nullopt;
    const auto gear = c.read_u32_le();
    if (!gear || *gear > 9999) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        const auto v = c.read_f32_le();
        if (!v || !std::isfinite(*v)) return std::nullopt;
    }
    const auto power = c.read_i64_le();
    if (!power || *power < 0 || !c.skip(1)) return std::nullopt;

    m.name = std::move(*name);
    m.member_id = static_cast<uint64_t>(*char_id);
    m.current_hp = static_cast<int64_t>(*hp);
    m.max_hp = static_cast<int64_t>(*max_hp);
    m.gear_score = *gear;
    m.second_statistic = static_cast<uint64_t>(*power);
    m.entity_id = *entity;
    m.job_code = *job;
    m.server_id = *server;
    m.slot = *slot;
    return m;
}

// Reads a party's head and its members. The declared size caps the member count, and a repeated
// character id or slot rejects the party.
std::optional<store::ForceParty> read_force_party(PayloadCursor& c, PackedBits& bits) {
    store::ForceParty party;
    const auto id = c.read_i64_le();
    const auto number = id ? c.read_u8() : std::nullopt;
    // Each read depends on the one before, so testing size alone covers the three.
    const auto size = number ? c.read_u32_le() : std::nullopt;
    if (!size || *id <= 0 || *number < 1 || *number > kMaxParties || *size < 1 || *size > kMaxPartySize) {
        return std::nullopt;
    }
    const CountRead count = cursor_read_count(c, 1);
    if (!count.ok || count.count > *size) return std::nullopt;
    std::set<uint64_t> ids;
    std::set<uint8_t> slots;
    for (uint32_t i = 0; i < count.count; ++i) {
        auto member = read_force_member(c, bits);
        if (!member || !ids.insert(member->member_id).second || !slots.insert(member->slot).second) return std::nullopt;
        party.members.push_back(std::move(*member));
    }
    party.party_id = static_cast<uint64_t>(*id);
    party.number = *number;
    party.max_members = *size;
    return party;
}

namespace {

// A list of parties with distinct ids, numbers and character ids.
std::optional<std::vector<store::ForceParty>> read_parties(PayloadCursor& c, PackedBits& bits) {
    const CountRead count = cursor_read_count(c, 1);
    if (!count.ok || count.count > kMaxParties) return std::nullopt;
    std::vector<store::ForceParty> parties;
    std::set<uint64_t> party_ids, member_ids;
    std::set<uint8_t> numbers;
    for (uint32_t i = 0; i < count.count; ++i) {
        auto party = read_force_party(c, bits);
        if (!party || !party_ids.insert(party->party_id).second || !numbers.insert(party->number).second) {
            return std::nullopt;
        }
        for (const auto& m : party->members) {
            // read_force_party compares ids within one party; this set spans the parties, so one
            // character cannot stand in two of them.
            if (!member_ids.insert(m.member_id).second) return std::nullopt;
        }
        parties.push_back(std::move(*party));
    }
    return parties;
}

std::optional<store::ForceEvent> decode_force_info(ByteView payload) {
    PayloadCursor c(payload);
    PackedBits bits;
    // One flag byte and two 8-byte values make the 17 bytes that allow the next reads to be used
    // unchecked.
    if (c.remaining() < 17) return std::nullopt;
    const uint8_t flags = *c.read_u8();
    const uint64_t force_id = *c.read_u64_le();
    c.skip(8);
    if (flags >= 4 || static_cast<int64_t>(force_id) <= 0) return std::nullopt;
    const CountRead skipped = cursor_read_count(c, 8);
    // At most eight 8-byte values are stepped over; the widened product is what the cursor skips.
    if (!skipped.ok || skipped.count > 8 || !c.skip(8 * static_cast<int64_t>(skipped.count))) return std::nullopt;
    const auto capacity = c.read_u32_le();
    if (!capacity || *capacity < 1 || *capacity > 48 || !c.skip(3)) return std::nullopt;
    // Optional list, stepped over entry by entry because the entries vary in length: a string in
    // each, and four more bytes when the leading byte is 1.
    if (flags & 0x01) {
        const CountRead entries = cursor_read_count(c, 7);
        if (!entries.ok) return std::nullopt;
        for (uint32_t i = 0; i < entries.count; ++i) {
            const auto b = c.read_u8();
            if (!b || *b > 1 || !c.skip(5) || !cursor_read_string(c)) return std::nullopt;
            if (*b == 1 && !c.skip(4)) return std::nullopt;
        }
    }
    if (flags & 0x02) {
        const CountRead entries = cursor_read_count(c, 17);
        if (!entries.ok) return std::nullopt;
        for (uint32_t i = 0; i < entries.count; ++i) {
            // These entries draw on the same PackedBits as the members that follow, so the bits
            // must be consumed even though they are unused.
            if (!c.skip(17) || !bits.read(c)) return std::nullopt;
        }
    }
    auto parties = read_parties(c, bits);
    if (!parties) return std::nullopt;
    size_t members = 0;
    for (const auto& p : *parties) members += p.members.size();
    // Exactly one byte has to be left after the parties. Another remainder means that the layout
    // was misread, and the roster is dropped.
    if (members > *capacity || c.remaining() != 1) return std::nullopt;

    store::ForceRoster roster;
    roster.parties = std::move(*parties);
    roster.force_id = force_id;
    roster.max_members = *capacity;
    if (!store::validate_force_roster(roster)) return std::nullopt;
    return store::force_event::Info{std::move(roster)};
}

}  // namespace

std::optional<store::ForceEvent> decode_force_event(uint8_t first, ByteView payload) {
    // Returns before the shared ending below, which wants the payload used up, whereas this layout
    // leaves one byte over.
    if (first == 0x02) return decode_force_info(payload);
    PayloadCursor c(payload);
    PackedBits bits;
    std::optional<store::ForceEvent> event;
    switch (first) {
        case 0x0A: {
            const auto force_id = read_u64(c);
            auto member = force_id ? read_force_member(c, bits) : std::nullopt;
            // The 64-bit value before the member; the force model reads it as
            // the party the member joins.
            if (member) event = store::force_event::AddMember{std::move(*member), *force_id};
            break;
        }
        case 0x1B: {
            if (auto member = read_force_member(c, bits)) event = store::force_event::ReconnectMember{std::move(*member)};
            break;
        }
        case 0x1D: {
            if (auto party = read_force_party(c, bits)) event = store::force_event::AddParty{std::move(*party)};
            break;
        }
        case 0x1E: {
            if (auto parties = read_parties(c, bits)) event = store::force_event::MoveMembers{std::move(*parties)};
            break;
        }
        case 0x22: {
            if (c.remaining() < 17) return std::nullopt;
            const uint64_t first_value = *c.read_u64_le();
            const uint64_t second_value = *c.read_u64_le();
            c.skip(1);
            // The two values are passed in the opposite order to the payload: the second one read
            // comes first.
            event = store::force_event::RemoveMember{second_value, first_value};
            break;
        }
        case 0x23: {
            if (c.remaining() < 9) return std::nullopt;
            const uint64_t party = *c.read_u64_le();
            c.skip(1);
            event = store::force_event::RemoveParty{party};
            break;
        }
        case 0x2E: {
            if (c.remaining() < 9) return std::nullopt;
            const uint64_t force = *c.read_u64_le();
            c.skip(1);
            event = store::force_event::Leave{force};
            break;
        }
        case 0x21:
            if (!c.skip(1)) return std::nullopt;
            // Leave without a force id, after one byte that is stepped over. The 0x1A case takes
            // an empty payload and gives the same event, while 0x2E supplies the id.
            event = store::force_event::Leave{};
            break;
        case 0x1A:
            event = store::force_event::Leave{};
            break;
        default:
            return std::nullopt;
    }
    // Leftover bytes reject an event that otherwise decoded, which guards against a different
    // layout under the same opcode.
    if (!event || !c.at_end()) return std::nullopt;
    return event;
}

void handle_force_frame(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    const int d = frame_header_length(frame);
    const auto n = static_cast<int64_t>(frame.size());
    if (!store || d < 1 || d >= n) return;
    int64_t at = d;
    const uint8_t maybe_flag = frame[static_cast<size_t>(at)];
    // An optional byte from F0 to FE may stand between the length prefix and the opcode. The
    // opcode's second byte must then be 96, and its first selects the event.
    if (maybe_flag >= 0xF0 && maybe_flag <= 0xFE) ++at;
    if (at + 2 > n || frame[static_cast<size_t>(at + 1)] != 0x96) return;
    auto event = decode_force_event(frame[static_cast<size_t>(at)], frame.subspan(static_cast<size_t>(at + 2)));
    if (!event) return;

    // Gathers the members of the events that carry full records. Removals and leaves add none, so
    // for them the work ends with the membership update.
    std::vector<store::ForceMember> members;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, store::force_event::Info>) {
                for (const auto& p : e.roster.parties) members.insert(members.end(), p.members.begin(), p.members.end());
            } else if constexpr (std::is_same_v<E, store::force_event::MoveMembers>) {
                for (const auto& p : e.parties) members.insert(members.end(), p.members.begin(), p.members.end());
            } else if constexpr (std::is_same_v<E, store::force_event::AddMember> ||
                                 std::is_same_v<E, store::force_event::ReconnectMember>) {
                members.push_back(e.member);
            } else if constexpr (std::is_same_v<E, store::force_event::AddParty>) {
                members = e.party.members;
            }
        },
        *event);
    store::update_force_membership(*store, *event);

    // A replay supplies its own time, so hit points are stamped with the recorded moment and not
    // the current one.
    const int64_t now = processor.replay_now ? *processor.replay_now : common::current_time_ms();
    for (const auto& m : members) {
        // Entity id 0 marks a member without an entity here. Records kept by name are still
        // written, while those kept by entity id are skipped.
        const bool present = static_cast<int32_t>(m.entity_id) >= 1;
        if (present) store::bind_nickname_locked(*store, m.entity_id, m.name);
        store::record_gear_score_by_name(*store, m.name, m.gear_score);
        store::record_party_combat_power(*store, m.name, static_cast<int64_t>(m.second_statistic));
        // An unknown job leaves the recorded class as it is.
        if (const store::ClassIndex cls = store::class_of_job_id(m.job_code); cls != store::kUnknownClass) {
            store::record_class_by_name(*store, m.name, cls, true);
        }
        if (const auto* server = gamedata::server_name_by_id(m.server_id)) {
            store::record_server_tag_by_name(*store, m.name, server->code);
            if (present) store::record_server_tag(*store, m.entity_id, server->code);
        }
        // A maximum of 0 passes the decoder but says nothing useful, so neither value is stored.
        // The maximum is recorded before the current hit points are applied.
        if (present && m.max_hp >= 1) {
            store::record_max_hp(*store, m.entity_id, m.max_hp);
            store::apply_hp_update(*store, m.entity_id, m.current_hp, now);
        }
    }
}

}  // namespace protocol
