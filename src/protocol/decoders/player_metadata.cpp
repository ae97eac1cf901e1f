/*
 * Feeds the store with player identities from three messages: the local player's entity id, the
 * nickname and server tag of an entity, and the gear score and combat power of an inspected
 * player. The handlers don't depend on each other within this code; they share small readers and
 * the store held by the processor. Each finishes checking the layout before its first write, so a
 * malformed frame leaves the store unchanged.
 */
#include "protocol/decoders/player_metadata.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/text_form.h"
#include "gamedata/game_servers.h"
#include "logging/logger.h"
#include "protocol/nickname.h"
#include "protocol/processor_util.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/identities.h"
#include "store/local_player.h"

namespace protocol {
namespace {

constexpr const char* kPlayerMetadataLog = "protocol::player_metadata";

// A varint at the cursor whose fifth byte, when there is one, is at most
// `fifth_max`; consumed only when it reads.
std::optional<uint32_t> read_varint_if_fits(PayloadCursor& cursor, uint8_t fifth_max) {
    if (cursor.remaining() == 0) return std::nullopt;
    const VarintRead v = peek_varint(cursor.bytes, static_cast<int64_t>(cursor.pos));
    if (!v.ok()) return std::nullopt;
    // At seven bits per byte the fifth byte starts at bit 28. A limit of 7 therefore keeps the
    // value within 31 bits, and 15 allows the full 32.
    if (v.length == 5 && at(cursor.bytes, static_cast<int64_t>(cursor.pos) + 4) > fifth_max) return std::nullopt;
    cursor.skip(v.length);
    return v.value;
}

// Returns a shorter view of the same bytes, so it lives only as long as they do; text made up of
// NULs alone becomes empty.
std::string_view drop_trailing_nuls(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

int32_t i32_at(ByteView bytes, int64_t pos) { return static_cast<int32_t>(peek_u32_le(bytes, pos)); }

// The payload after an opcode that follows the length varint directly.
std::optional<ByteView> payload_after(ByteView frame, uint8_t first, uint8_t second) {
    const auto offset = opcode_payload_offset(frame, first, second, false);
    if (!offset) return std::nullopt;
    return frame.subspan(static_cast<size_t>(*offset));
}

// Searches from the end, so the first match is the last occurrence. A pattern longer than the
// bytes starts below zero and gives -1.
int64_t last_marker_at(ByteView bytes, std::span<const uint8_t> pattern) {
    const auto n = static_cast<int64_t>(pattern.size());
    for (int64_t j = size_of(bytes) - n; j >= 0; --j) {
        if (std::equal(pattern.begin(), pattern.end(), bytes.begin() + j)) return j;
    }
    return -1;
}

// The combat-power block behind the last occurrence of `marker`: power,
// count, entries that end the payload exactly.
std::optional<int64_t> power_block(ByteView payload, std::span<const uint8_t> marker, int64_t earliest) {
    const int64_t m = last_marker_at(payload, marker);
    // The callers pass at least 25 as `earliest`, so this also catches the -1 of a missing marker.
    if (m < earliest) return std::nullopt;
    const int64_t power_at = m + static_cast<int64_t>(marker.size());
    if (power_at + 8 + 1 > size_of(payload)) return std::nullopt;
    const int64_t power = i64_at(payload, power_at);
    if (power <= 0) return std::nullopt;
    PayloadCursor cursor(payload, static_cast<uint64_t>(power_at + 8));
    const auto count = read_varint_if_fits(cursor, 7);
    if (!count) return std::nullopt;
    // The entries must fill the rest exactly: 3 entries need 24 bytes, and 0 entries need nothing
    // left. Multiplying in 64 bits keeps a huge count from wrapping to a matching size.
    if (static_cast<uint64_t>(cursor.remaining()) != uint64_t{*count} * 8) return std::nullopt;
    for (uint32_t k = 0; k < *count; ++k) {
        // The cursor stays at the first entry, so offsets are computed from `k`. Each entry is a
        // positive number followed by one that may be zero.
        const auto entry = static_cast<int64_t>(cursor.pos) + int64_t{k} * 8;
        if (i32_at(payload, entry) <= 0 || i32_at(payload, entry + 4) < 0) return std::nullopt;
    }
    return power;
}

}  // namespace

// An id equal to the current one changes nothing. A new id is taken if none is set or the store
// holds the present binding suspect; otherwise the current owner stays, so a stray message cannot
// replace an active player.
void handle_local_player_sync(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const auto payload = payload_after(frame, 0x20, 0x36);
    if (!payload) return;
    const VarintRead id = peek_varint(*payload, 0);
    if (!id.ok() || id.value < 1 || id.value > kMaxEntityId) return;
    const uint32_t zone_id = id.value;
    const auto current = store::local_player_id_copy(*store);
    if (current && *current == int64_t{zone_id}) return;
    if (!current) {
        store::set_local_player_id(*store, zone_id);
        LOG_INFO(kPlayerMetadataLog, "[CLIENT_SYNC] local_player_id={}", zone_id);
        return;
    }
    if (store::local_binding_suspect(*store)) {
        store::set_local_player_id(*store, zone_id);
        LOG_INFO(kPlayerMetadataLog, "[CLIENT_SYNC] local_player_id re-anchored {} -> {} (prior binding stale/off-zone)",
                 common::debug_optional_number(current), zone_id);
        return;
    }
    LOG_DEBUG(kPlayerMetadataLog, "[CLIENT_SYNC] zoneEntityID={} ignored \u2014 current owner {} is active", zone_id,
              common::debug_optional_number(current));
}

void handle_player_metadata_048d(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const auto offset = opcode_payload_offset(frame, 0x04, 0x8D, true);
    if (!offset) return;
    PayloadCursor cursor(frame.subspan(static_cast<size_t>(*offset)));
    // The first varint may use all 32 bits, while the entity id below is held to 31. Zero is
    // refused for both.
    const auto head = read_varint_if_fits(cursor, 15);
    if (!head || *head == 0 || !cursor.skip(4)) return;
    const auto entity = read_varint_if_fits(cursor, 7);
    if (!entity || *entity == 0) return;
    const auto server = cursor.read_u16_le();
    if (!server) return;
    const auto raw_name = cursor_read_string(cursor);
    if (!raw_name) return;
    const auto nickname = normalize_nickname(drop_trailing_nuls(*raw_name));
    if (!nickname) return;
    // These fields are not kept; walking them lets the next check demand that the payload ends
    // right here, before anything is written.
    if (!cursor_read_string(cursor) || !cursor.skip(2) || !cursor_skip_varint(cursor) || !cursor.skip(6)) return;
    if (!cursor.at_end()) return;

    // An invalid or unnamed server only costs the tag; the nickname is still bound.
    if (store::is_valid_server_id(*store, *server)) {
        if (const auto* known = gamedata::server_name_by_id(*server); known && !known->code.empty()) {
            store::record_server_tag(*store, *entity, known->code);
        }
    }
    store::bind_nickname_locked(*store, *entity, *nickname);
}

// The name length `n` at byte 3 shifts all later fields. With n = 6 the name fills bytes 4 to 9,
// job starts at 10, level at 16, gear score at 24 and server at 28, so at least n + 24 = 30 bytes
// are needed.
void handle_inspected_stats(StreamProcessor& processor, ByteView frame) {
    static constexpr std::array<uint8_t, 5> kLongMarker{0x04, 0x06, 0x0E, 0x10, 0x14};
    static constexpr std::array<uint8_t, 4> kShortMarker{0x03, 0x0E, 0x10, 0x14};
    store::StoreLock* store = processor.store.get();
    if (!store || !is_exact(frame)) return;
    const auto found = payload_after(frame, 0x50, 0x36);
    if (!found) return;
    const ByteView payload = *found;
    if (size_of(payload) < 4) return;
    const int64_t n = at(payload, 3);
    if (n == 0 || size_of(payload) < n + 24) return;
    const ByteView raw = payload.subspan(4, static_cast<size_t>(n));
    if (!is_valid_utf8(raw)) return;
    const uint32_t job = peek_u32_le(payload, n + 4);
    const uint32_t level = peek_u32_le(payload, n + 10);
    if (job < 5 || job > 48 || level < 1 || level > 99) return;
    const uint32_t gear_score = peek_u32_le(payload, n + 18);
    const auto server = static_cast<uint16_t>(at(payload, n + 22) | (at(payload, n + 23) << 8));

    // Searching from n + 24 keeps marker bytes inside the name or the fixed fields from being
    // taken for a power block.
    const auto long_form = power_block(payload, kLongMarker, n + 24);
    const auto short_form = power_block(payload, kShortMarker, n + 24);
    std::optional<int64_t> combat_power;
    // Combat power counts only when exactly one marker form yields a valid block. With both or
    // neither it stays unknown, and the gear score is still recorded with the flag false and a
    // power of 0.
    if (long_form.has_value() != short_form.has_value()) combat_power = long_form ? long_form : short_form;

    const auto nickname =
        normalize_nickname(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (!nickname) return;
    if (!store::is_valid_server_id(*store, server)) return;
    store::record_player_power(*store, *nickname, server, gear_score, combat_power.has_value(),
                               combat_power.value_or(0));
    LOG_INFO(kPlayerMetadataLog, "[INSPECTED_STATS] name='{}' server={} gs={} cp={}", *nickname, server, gear_score,
             common::debug_optional_number(combat_power));
}

}  // namespace protocol
