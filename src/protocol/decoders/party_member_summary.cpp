/*
 * Reads a party summary in up to three ways. The payload is first tried as a complete party room;
 * if that fails, it is scanned byte by byte for rows that look like a member, and each accepted
 * row is written to the store. Only when the scan accepts no row is the compact roster layout
 * tried. Names gathered by the scan or the compact parser are finally recorded as one party list
 * under the group id from the first four bytes.
 */
#include "protocol/decoders/party_member_summary.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gamedata/game_servers.h"
#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/decoders/compact_roster.h"
#include "protocol/decoders/damage.h"
#include "protocol/decoders/party_room.h"
#include "protocol/nickname.h"
#include "protocol/stream_processor.h"
#include "store/classify.h"
#include "store/identities.h"
#include "store/party_lists.h"

namespace protocol {
namespace {

constexpr const char* kPartyMemberSummaryLog = "protocol::party_member_summary";
constexpr int64_t kMinPayload = 12;
constexpr int64_t kHexLogged = 1'024;
constexpr int64_t kCompactMin = 31;

// The raw name may carry control bytes; they never reach the log as such.
std::string printable(std::string_view text) {
    // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are not mistaken for control
    // codes. Byte 0x1B comes out as the four characters \x1b.
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool member_level(uint32_t level) { return level >= 1 && level <= 100; }

bool not_kr_region(store::StoreLock& store) {
    std::shared_lock lock(store.mutex);
    // A region that is not set also compares unequal, so it counts as not KR.
    return store.data.region != std::optional<std::string>("KR");
}

// Formats up to eight 32-bit values at offsets 0 to 28 after the name, stopping before one that
// would cross the payload's end.
std::string tail_values(ByteView p, int64_t e) {
    const auto n = static_cast<int64_t>(p.size());
    std::string out;
    for (int64_t o = 0; o <= 28 && e + o + 4 <= n; o += 4) {
        if (!out.empty()) out += ' ';
        out += fmt::format("+{}:{}", o, peek_u32_le(p, e + o));
    }
    return out;
}

std::string optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some(\"{}\")", *text) : "None";
}

// One accepted row. The name is an owned, normalised copy, while raw is a view into the payload
// and must not outlive it.
struct Row {
    std::string name;
    std::string_view raw;
    uint16_t sid = 0;
    uint32_t job = 0;
    uint32_t level = 0;
    std::optional<uint32_t> gear;
    std::optional<uint32_t> power;
};

// Class, level, party combat power and tag are recorded by name whether or not the entity is
// known. Gear score, combat power and tag then go to the entity if the name resolves to one;
// otherwise the first two are recorded by name and the tag is held for the name.
void record_row(store::StoreLock& store, const Row& row, std::optional<std::string> tag) {
    const std::string& name = row.name;
    if (const store::ClassIndex cls = store::class_of_job_id(row.job); cls != store::kUnknownClass) {
        store::record_class_by_name(store, name, cls, true);
    }
    if (member_level(row.level)) store::record_level_by_name(store, name, static_cast<int32_t>(row.level));
    if (row.power) store::record_party_combat_power(store, name, *row.power);
    if (tag) {
        store::record_server_tag_by_name(store, name, *tag);
        LOG_TRACE(kPartyMemberSummaryLog, "[PARTY_TAG] name='{}' tag='{}' server_id=Some({}) raw='{}'", name, *tag, row.sid,
                  printable(row.raw));
    }
    if (const auto entity = store::player_id_by_name(store, name)) {
        if (row.gear) store::record_gear_score(store, *entity, *row.gear);
        if (row.power) store::record_combat_power(store, *entity, *row.power);
        if (tag) store::record_server_tag(store, *entity, *tag);
    } else {
        if (row.gear) store::record_gear_score_by_name(store, name, *row.gear);
        if (row.power) store::record_combat_power_by_name(store, name, *row.power);
        if (tag) store::hold_server_tag(store, name, *tag);
    }
}

}  // namespace

void decode_party_member_summary(StreamProcessor& processor, ByteView payload) {
    const auto n = static_cast<int64_t>(payload.size());
    store::StoreLock* store = processor.store.get();
    if (n < kMinPayload || !store) return;
    // The room parser must account for the payload's whole length, so a list of loose rows
    // normally fails it and falls through to the scan.
    if (const auto room = parse_party_room(payload)) {
        store_party_room(store, *room);
        return;
    }

    const uint32_t group_id = peek_u32_le(payload, 0);
    const bool not_kr = not_kr_region(*store);
    const bool debug = logging::debug_logging_active();
    if (debug) LOG_TRACE(kPartyMemberSummaryLog, "[PARTY_MEMBERS_HEX] {}", hex_dump(payload, 0, std::min(n, kHexLogged)));

    auto u8 = [&](int64_t at) { return payload[static_cast<size_t>(at)]; };
    auto u16 = [&](int64_t at) { return static_cast<uint16_t>(u8(at) | (u8(at + 1) << 8)); };
    auto u32 = [&](int64_t at) { return peek_u32_le(payload, at); };
    std::optional<bool> global;
    MemberNames names;

    // i stands on a candidate name length byte, with the server id in the two bytes before it,
    // hence the start at 2. A failed check moves on by one byte, since a row may begin at any
    // offset.
    for (int64_t i = 2; i + 2 < n;) {
        const uint16_t sid = u16(i - 2);
        if (!is_party_server_id(sid, *store, global)) {
            ++i;
            continue;
        }
        const int64_t len = u8(i);
        const int64_t e = i + 1 + len;
        // Twelve bytes must follow the name: job code, level and the value at e + 8. This check
        // makes the fixed reads below stay inside the payload.
        if (len < 2 || len > 36 || e + 12 > n) {
            ++i;
            continue;
        }
        const ByteView raw = payload.subspan(static_cast<size_t>(i + 1), static_cast<size_t>(len));
        std::optional<std::string> name;
        if (is_valid_utf8(raw)) name = normalize_nickname(text_of(raw));
        // A name already accepted is not recorded again, so the first row for a name wins.
        if (!name || name->size() < 2 || names.contains(*name)) {
            ++i;
            continue;
        }
        Row row;
        row.name = std::move(*name);
        row.raw = text_of(raw);
        row.sid = sid;
        row.job = u32(e);
        if (row.job < 1 || row.job > 48) {
            ++i;
            continue;
        }
        row.level = u32(e + 4);
        // Looks for the server id repeated 8 to 15 bytes after the name and takes the 32-bit value
        // five bytes past it as combat power, if within 10,000 to 999,999. The bound n - 9 leaves
        // room for that value, which ends at k + 8. The first match is used.
        for (int64_t k = e + 8; k <= std::min(n - 9, e + 15); ++k) {
            if (u16(k) == sid && u32(k + 5) >= 10'000 && u32(k + 5) <= 999'999) {
                row.power = u32(k + 5);
                break;
            }
        }
        // Read only outside KR, and only values from 100 to 9,999 are accepted; otherwise the gear
        // score stays empty.
        if (not_kr && u32(e + 8) >= 100 && u32(e + 8) <= 9'999) row.gear = u32(e + 8);
        if (debug) {
            LOG_TRACE(kPartyMemberSummaryLog, "[PARTY_TAIL] name='{}' tail=[{}] vals=[{}]", row.name,
                      hex_dump(payload, e, std::min(n, e + 32)), tail_values(payload, e));
        }

        const store::ClassIndex cls = store::class_of_job_id(row.job);
        // Neither class nor level fits a player, so the name is unbound and the row skipped whole.
        // It is not added to names, and so does not by itself keep the compact fallback from
        // running. An unknown class with a level of 1 to 100 is still accepted as a member.
        if (cls == store::kUnknownClass && !member_level(row.level)) {
            LOG_INFO(kPartyMemberSummaryLog, "[LEGION_ENTRY] name='{}' job_code={} level={} — recorded as legion, not a player",
                     row.name, row.job, row.level);
            store::unbind_legion_name(*store, row.name);
            i = std::max(i + 1, e + 12);
            continue;
        }
        if (cls != store::kUnknownClass && !member_level(row.level)) {
            LOG_INFO(kPartyMemberSummaryLog, "[PARTY_ROW_SKIP] name='{}' job_code={} level={} — no member trailer, not a party member",
                     row.name, row.job, row.level);
            // Unlike the legion case, this advances by a single byte, so a real row that overlaps
            // these bytes can still be found.
            ++i;
            continue;
        }

        names.insert(row.name);
        LOG_TRACE(kPartyMemberSummaryLog, "[PARTY_MEMBER] name='{}' class={} job_code={} level={} gs={} cp={}", row.name,
                  cls == store::kUnknownClass ? std::string_view("?") : store::class_korean_name(cls), row.job,
                  row.level, row.gear.value_or(0), row.power.value_or(0));
        // Used for the log only; nothing read here is stored. Eight bytes must precede i for the
        // candidate, and a ninth for the number.
        if (i > 7) {
            const uint32_t candidate = u32(i - 8);
            const uint32_t number = i > 8 ? u8(i - 9) : 0;
            LOG_TRACE(kPartyMemberSummaryLog, "[PARTY_EID] name='{}' cand_entity={} (0x{:X}) memberNum={} existing_nick={}", row.name,
                      candidate, candidate, number, optional_text(store::player_name_of(*store, candidate)));
        }
        std::optional<std::string> tag;
        // The server table takes precedence; a tag in the raw name is used only for ids the table
        // lacks. With neither, the row carries no tag.
        if (const auto* server = gamedata::server_name_by_id(sid)) {
            tag = std::string(server->code);
        } else if (const auto bracket = server_tag_of(row.raw)) {
            tag = std::string(*bracket);
        }
        record_row(*store, row, std::move(tag));
        // Continues after the row's fixed part: with i = 2 and a 6-byte name, e is 9 and the scan
        // resumes at 21.
        i = std::max(i + 1, e + 12);
    }

    if (names.empty()) {
        const int64_t title = u8(4);
        // The compact layout needs a title of 1 to 39 bytes that fits in the payload and is valid
        // UTF-8. The length is tested before the title is sliced, so the order of these conditions
        // matters.
        if (n < kCompactMin || title < 1 || title > 39 || title + 5 > n ||
            !is_valid_utf8(payload.subspan(5, static_cast<size_t>(title)))) {
            return;
        }
        parse_compact_names(processor, payload, group_id, names);
        parse_compact_combat_power(processor, payload, group_id);
    }
    if (names.empty()) return;
    LOG_TRACE(kPartyMemberSummaryLog, "[PARTY_LIST] group_id={} members={}", group_id, names.size());
    store::record_party_list(*store, group_id, std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace protocol
