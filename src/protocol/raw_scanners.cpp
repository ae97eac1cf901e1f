/*
 * Searches byte spans for short opcode markers at any offset and feeds what surrounds them into
 * the store: summon owners, the own character, the local player id, spawns and gear scores. A
 * marker can also occur by chance in unrelated data, so a hit counts only after range, text or
 * store checks, and a rejected hit just moves the search on. Each scanner returns at once when the
 * processor has no store. The scanners don't call one another but meet in the store: the local
 * player id bound by one decides whether others have work to do.
 */
#include "protocol/raw_scanners.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_form.h"
#include "common/unicode_text.h"
#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/decoders/damage.h"
#include "protocol/decoders/npc_create.h"
#include "protocol/decoders/own_character.h"
#include "protocol/decoders/spawn_name.h"
#include "protocol/nickname.h"
#include "protocol/stream_processor.h"
#include "store/character_switch.h"
#include "store/classify.h"
#include "store/data_storage.h"
#include "store/identities.h"
#include "store/local_player.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kRawScannersLog = "protocol::raw_scanners";

bool pair_at(ByteView bytes, int64_t pos, uint8_t first, uint8_t second) {
    return at(bytes, pos) == first && at(bytes, pos + 1) == second;
}

// The first position at or after `from` that holds the two bytes; -1 when
// there is none.
int64_t next_pair(ByteView bytes, int64_t from, uint8_t first, uint8_t second) {
    const uint8_t pair[2] = {first, second};
    return find_bytes(bytes, from, pair);
}

// The first position at or after `from` that holds 40..4F 36; -1 when there
// is none.
int64_t next_spawn_pair(ByteView bytes, int64_t from) {
    // Looks for the fixed second byte, as the first has sixteen possible values. Starting at
    // `from` + 1 keeps the answer, one byte earlier, from falling before `from`.
    for (int64_t q = find_byte(bytes, from + 1, 0x36); q >= 0; q = find_byte(bytes, q + 1, 0x36)) {
        if ((at(bytes, q - 1) & 0xF0) == 0x40) return q - 1;
    }
    return -1;
}

// A plausible player entity id after a marker.
std::optional<VarintRead> entity_after(ByteView span, int64_t pos, uint32_t min_id) {
    const VarintRead v = peek_varint(span, pos);
    if (!v.ok() || v.value < min_id || v.value > kMaxEntityId) return std::nullopt;
    return v;
}

// The owner id whose varint ends at m - 1, read backwards (one, two or
// three bytes); the first reading of at least 100 counts.
std::optional<uint32_t> owner_before(ByteView span, int64_t m) {
    // The last byte of a varint has its high bit clear and holds the highest bits; the bytes
    // before it have the high bit set. For AC 02 the first reading is 2, too small, and the second
    // is (2 << 7) | 0x2C = 300.
    if (m < 1 || at(span, m - 1) >= 0x80) return std::nullopt;
    uint32_t value = at(span, m - 1);
    if (value >= 100) return value;
    if (m < 2 || at(span, m - 2) < 0x80) return std::nullopt;
    value = (value << 7) | (at(span, m - 2) & 0x7F);
    if (value >= 100) return value;
    if (m < 3 || at(span, m - 3) < 0x80) return std::nullopt;
    // The three-byte reading is returned without a minimum, so the caller has to check the range
    // itself.
    return (value << 7) | (at(span, m - 3) & 0x7F);
}

// True when no id is bound or the bound one is in doubt; the second test runs only when there is a
// binding.
bool local_binding_open(store::StoreLock& store, const std::optional<int64_t>& current) {
    return !current || store::local_binding_suspect(store);
}

// Counts characters where size() would count bytes, and stops at the first sequence that does not
// decode.
int64_t code_points(std::string_view text) {
    int64_t count = 0;
    int64_t offset = 0;
    while (offset < static_cast<int64_t>(text.size())) {
        if (common::next_code_point(text, offset) < 0) break;
        ++count;
    }
    return count;
}


// The end of the frame that holds a record at p, from the length bytes
// right before it; none when they do not give a plausible end.
std::optional<int64_t> frame_bound(ByteView span, int64_t p) {
    const int64_t total = size_of(span);
    if (p >= 1) {
        // Read as signed, so a byte of 0x80 or more turns negative and fails the test; such a byte
        // can't be a complete one-byte length. A byte of 20 puts the end at p + 19.
        const auto one = static_cast<int8_t>(at(span, p - 1));
        if (one > 7) {
            const int64_t end = p - 1 + one;
            if (end > p + 2 && end <= total) return end;
        }
    }
    // Tried only when the one-byte reading gave no end. The length counts from its own first byte:
    // 96 01 is 22 + 128 = 150, which puts the end at p + 148.
    if (p >= 2 && at(span, p - 2) >= 0x80 && at(span, p - 1) < 0x80) {
        const int64_t v = (at(span, p - 2) & 0x7F) | (int64_t{at(span, p - 1)} << 7);
        if (v >= 8) {
            const int64_t end = p - 2 + v;
            if (end > p + 2 && end <= total) return end;
        }
    }
    return std::nullopt;
}

bool boss_code_near(const store::NpcNameTable* catalogue, ByteView span, int64_t from, int64_t to) {
    if (!catalogue) return false;
    // Tries each offset, as the code's place is not fixed here. `to` is the last start position,
    // inclusive, and the three bytes read must still lie inside the span.
    for (int64_t q = from; q <= to && q + 3 <= size_of(span); ++q) {
        const uint32_t code = at(span, q) | (at(span, q + 1) << 8) | (at(span, q + 2) << 16);
        if (code >= kNpcCodeMin && code <= kNpcCodeMax && store::npc_is_boss(*catalogue, code)) return true;
    }
    return false;
}

}  // namespace

// The record is read as 04 8D, the summon id, a gap, the owner id, E0 07 or E2 07, then a length
// byte and the owner's name. The owner id is found backwards from the second marker, since the gap
// has no known length.
void scan_raw_summon_owner(StreamProcessor& processor, ByteView span) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const int64_t total = size_of(span);
    int64_t i = 0;
    while (i + 1 < total) {
        i = next_pair(span, i, 0x04, 0x8D);
        if (i < 0) break;
        // Default for a rejected record: go on right after the marker. A complete record replaces
        // it with the end of the name, so the name's bytes are not searched.
        int64_t resume = i + 2;
        const auto summon = entity_after(span, i + 2, 100);
        if (summon) {
            const int64_t e = i + 2 + summon->length;
            // The second marker must start within 131 bytes of the summon id's end, and the last
            // start leaves room for its two bytes.
            const int64_t last = std::min(e + 131, total - 2);
            for (int64_t m = e + 4; e + 4 < total && m <= last; ++m) {
                if ((at(span, m) != 0xE0 && at(span, m) != 0xE2) || at(span, m + 1) != 0x07) continue;
                const auto owner = owner_before(span, m);
                // From here on a failed check gives up this record; later positions in the window
                // are not tried. An entity can't be its own owner.
                if (!owner || *owner < 100 || *owner > 99'999 || *owner == summon->value) break;
                if (m + 2 >= total) break;
                const int64_t n = at(span, m + 2);
                if (n < 2 || n > 36 || m + 3 + n > total) break;
                if (!is_valid_utf8(span.subspan(static_cast<size_t>(m + 3), static_cast<size_t>(n)))) break;
                const auto name = clean_nickname(text_at(span, m + 3, n));
                if (!name || name->size() < 2) break;
                // Either branch ties the summon to the owner; the choice depends on whether the
                // store already classes the entity as a summon.
                if (store::is_summon_entity(*store, summon->value)) {
                    store::link_summon(*store, *owner, summon->value);
                } else {
                    store::force_link(*store, *owner, summon->value);
                }
                store::bind_nickname_locked(*store, *owner, *name);
                resume = m + 3 + n;
                break;
            }
        }
        i = resume;
    }
}

void scan_raw_own_character(StreamProcessor& processor, ByteView span) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const int64_t total = size_of(span);
    int64_t p = 0;
    while (p + 5 < total) {
        p = next_pair(span, p, 0x33, 0x36);
        if (p < 0 || p + 5 >= total) break;
        const ByteView payload = span.subspan(static_cast<size_t>(p + 2));
        const auto own = read_own_character(payload);
        const auto nickname = own ? normalize_nickname(own->raw_name) : std::nullopt;
        // A miss moves on by a single byte, since the real record may begin inside the bytes just
        // tried.
        if (!own || !nickname || nickname->size() < 2) {
            ++p;
            continue;
        }
        const uint32_t entity = own->entity;
        // Set for each accepted record, even when the store stays bound to another id.
        processor.own_entity_id = entity;
        const auto current = store::local_player_id_copy(*store);
        // A binding to a different id is left alone: this line writes only the id already bound,
        // and a new one is taken only in the unbound case below.
        if (current && *current == int64_t{entity}) store::set_local_player_id(*store, entity);
        // The identity is bound only while the store has no name for this entity, so repeated
        // records do not write it again.
        if (!store::player_name_of(*store, entity)) {
            LOG_INFO(kRawScannersLog, "[EMB_3336] entity={} name='{}'", entity, *nickname);
            store::bind_player_identity(*store, entity, *nickname, own->server_id, std::nullopt);
        }
        if (!current) {
            const bool valid = is_valid_server_id(own->server_id);
            // An invalid server id is passed on as absent, and the switch still takes place.
            store::switch_character(*store, entity, *nickname,
                                    valid ? std::optional<store::ServerId>(own->server_id) : std::nullopt);
            store::bind_nickname_locked(*store, entity, *nickname);
            store::set_local_player_id(*store, entity);
            LOG_INFO(kRawScannersLog, "[EMB_3336] bound local_player_id={}", entity);
            // Taken over only together with a new binding, and only from 1 to 9,999; the same
            // score is filed under the entity and under the name.
            if (own->gear_score && *own->gear_score >= 1 && *own->gear_score <= 9'999) {
                const int64_t gs = *own->gear_score;
                store::record_gear_score_named(*store, entity, gs);
                store::record_gear_score(*store, entity, gs);
                store::record_gear_score_by_name(*store, *nickname, gs);
                LOG_INFO(kRawScannersLog, "[EMB_3336] gs={}", gs);
            }
            store::refresh_own_combat_power(*store);
        }
        // Jumps beyond the id and the raw name, so that name bytes which happen to match the
        // marker are not taken for another record.
        p += 8 + own->id_width + static_cast<int64_t>(own->raw_name.size());
    }
}

// Binds the local player from a 20 36 pair, either when nothing is bound or to replace a doubtful
// binding. The id must belong to a known player, and the first one that passes ends the scan.
void scan_raw_local_player_id(StreamProcessor& processor, ByteView span) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const int64_t total = size_of(span);
    if (total < 5) return;
    // Most spans hold no client-sync pair at all; the binding test walks
    // every fight, so it waits until there is something to bind.
    const int64_t first_pair = next_pair(span, 0, 0x20, 0x36);
    // If the first pair is too close to the end, any later pair is closer still.
    if (first_pair < 0 || first_pair + 4 >= total) return;
    const auto current = store::local_player_id_copy(*store);
    if (!local_binding_open(*store, current)) return;
    const auto candidate = store::strongest_self_bar_entity(*store);
    // The store's own evidence already agrees with the binding, so there is nothing to change.
    if (candidate && current && *current == int64_t{*candidate}) return;
    for (int64_t p = first_pair; p >= 0 && p + 4 < total; p = next_pair(span, p + 1, 0x20, 0x36)) {
        const auto id = entity_after(span, p + 2, 100);
        if (!id) continue;
        const uint32_t entity = id->value;
        if (current && *current == int64_t{entity}) continue;
        // When the store offers a candidate, only that id is accepted; without one, any known
        // player without a mob code will do.
        if (candidate && *candidate != entity) continue;
        if (!store::is_player(*store, entity) || store::has_mob_code(*store, entity)) continue;
        store::set_local_player_id(*store, entity);
        if (!current) {
            LOG_INFO(kRawScannersLog, "[EMB_2036] local_player_id={}", entity);
        } else {
            LOG_INFO(kRawScannersLog, "[EMB_2036] local_player_id re-anchored {} -> {} (prior binding stale/off-zone)",
                     common::debug_optional_number(current), entity);
        }
        return;
    }
}

// Diagnostic only: it counts both kinds of id pair and logs samples, without changing the store.
// It works only while debug logging is on and the local binding is open.
void scan_raw_id_samples(StreamProcessor& processor, ByteView span) {
    store::StoreLock* store = processor.store.get();
    if (!store || !logging::debug_logging_active()) return;
    const int64_t total = size_of(span);
    if (total < 5) return;
    if (!local_binding_open(*store, store::local_player_id_copy(*store))) return;
    uint32_t own_hits = 0, sync_hits = 0, known = 0;
    std::vector<std::string> samples;
    for (int64_t p = 0; p + 4 < total; ++p) {
        const bool own = pair_at(span, p, 0x33, 0x36);
        if (!own && !pair_at(span, p, 0x20, 0x36)) continue;
        const auto id = entity_after(span, p + 2, 100);
        if (!id) continue;
        (own ? own_hits : sync_hits) += 1;
        const bool is_known = store::is_player(*store, id->value);
        if (is_known) ++known;
        // The first four hits are kept whatever they are; after that only known players fill the
        // list, up to ten. A fifth hit with an unknown id is counted but not shown.
        if (samples.size() < 10 && (is_known || samples.size() < 4)) {
            std::string sample = own ? "33" : "20";
            sample += "36 id=" + std::to_string(id->value);
            if (is_known) sample += " KNOWN";
            sample += " [" + hex_dump(span, p, p + 16) + "]";
            samples.push_back(std::move(sample));
        }
    }
    if (own_hits + sync_hits == 0) return;
    std::string joined;
    for (const auto& s : samples) {
        if (!joined.empty()) joined += " || ";
        joined += s;
    }
    LOG_DEBUG(kRawScannersLog, "[ID_PROBE] 33_36={} 20_36={} known={} samples={}", own_hits, sync_hits, known, joined);
}

// Looks for 4x 36 pairs, reads the entity id behind each and decides whether the record is a
// player name, an NPC or both. NPC signs are tried from the most specific to the weakest, and a
// record that shows one goes to the NPC decoder unless the store already has its mob code.
void scan_raw_embedded_spawn(StreamProcessor& processor, ByteView span) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const store::NpcNameTable* catalogue = processor.entity_name_table.get();
    const int64_t total = size_of(span);
    int64_t p = 0;
    while (p + 5 < total) {
        p = next_spawn_pair(span, p);
        if (p < 0 || p + 5 >= total) break;
        const uint8_t first = at(span, p);
        if (p >= 1 && at(span, p - 1) == 0x00) {
            p += 2;
            continue;
        }
        const VarintRead v = peek_varint(span, p + 2);
        if (!v.ok() || v.value < 100 || v.value > kMaxEntityId) {
            // The maximum ensures that the cursor moves at least past the pair, whatever length a
            // failed read reports.
            p += 2 + std::max(v.length, 0);
            continue;
        }
        const uint32_t id = v.value;
        const int64_t e = p + 2 + v.length;
        // 44 36 gets the name scan alone, whereas 45 36 below gets the name scan and the NPC tests
        // as well.
        if (first == 0x44) {
            scan_spawn_name(processor, span, p + 2, false);
            p = e;
            continue;
        }
        if (first == 0x45) scan_spawn_name(processor, span, p + 2, true);

        const auto bound = frame_bound(span, p);
        bool npc = false;
        bool code_rule = false;
        // The code takes four bytes from e + 3, hence the seven. Being in range is not enough: the
        // code must also be in the entity map, or 10 00 must stand right after the flag position
        // at e.
        if (e + 7 <= total) {
            const uint32_t code = peek_u32_le(span, e + 3);
            code_rule = code >= kNpcCodeMin && code <= kNpcCodeMax &&
                        (shared_entity_map_contains(catalogue, code) || pair_at(span, e + 1, 0x10, 0x00));
        }
        npc = code_rule || first == 0x40;
        // Second sign: 00 01 followed by a byte that would fit as a short name's length.
        if (!npc && e + 4 <= total && pair_at(span, e + 1, 0x00, 0x01)) {
            const uint8_t n = at(span, e + 3);
            npc = n >= 2 && n <= 36;
        }
        // The weakest sign, a boss code at any nearby offset, is tried only when the frame's end
        // is known and the store does not know the id as a player.
        if (!npc && bound && !store::player_name_of(*store, id) && !store::is_player(*store, id)) {
            // The last start leaves three bytes inside the frame: with the end at e + 20, the
            // search stops at e + 17.
            npc = boss_code_near(catalogue, span, e, std::min(*bound - 3, e + 32));
        }
        if (npc) {
            // Larger ids are looked up under a folded key between 16,384 and 32,767, made of the
            // low 14 bits with bit 14 set. Example: 1,000,001 becomes 16,961.
            const uint32_t key = id <= 1'000'000 ? id : ((id & 0x3FFF) | 0x4000);
            if (!store::has_mob_code(*store, key)) {
                const int64_t end = bound ? *bound : total;
                // The view is cut at its end only, so p + 2 remains a valid offset; a known frame
                // end keeps the decoder out of the next record.
                decode_npc_create(processor, span.first(static_cast<size_t>(end)), p + 2);
            }
        }
        // Continues right after the id, so pairs inside the record's body are examined too.
        p = e;
    }
}

void scan_raw_gear_score(StreamProcessor& processor, ByteView span) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const int64_t total = size_of(span);
    if (total < 30) return;
    std::optional<bool> global;
    static constexpr uint8_t kMarker[3] = {0x06, 0x00, 0x36};
    // Starts at 21 because the earliest field read lies 21 bytes before the marker.
    for (int64_t c = find_bytes(span, 21, kMarker); c >= 0; c = find_bytes(span, c + 1, kMarker)) {
        // The five bytes before the marker must all be zero; OR-ing them tests that at once. The
        // four fields fill the 16 bytes before those.
        if (at(span, c - 5) | at(span, c - 4) | at(span, c - 3) | at(span, c - 2) | at(span, c - 1)) continue;
        const uint32_t m21 = peek_u32_le(span, c - 21);
        const uint32_t m17 = peek_u32_le(span, c - 17);
        const uint32_t m13 = peek_u32_le(span, c - 13);
        const uint32_t m9 = peek_u32_le(span, c - 9);

        std::optional<std::string> name;
        const int64_t lowest = std::max<int64_t>(c - 256, 0);
        // Walks back from the fields for a server id, a length byte and a text that ends no later
        // than the first field. The nearest match wins, and the search reaches at most 256 bytes
        // before the marker.
        for (int64_t i = c - 24; i >= lowest && !name; --i) {
            const auto server = static_cast<uint16_t>(at(span, i) | (at(span, i + 1) << 8));
            const int64_t n = at(span, i + 2);
            if (n < 2 || n > 48 || i + 3 + n > c - 21) continue;
            if (!is_party_server_id(server, *store, global)) continue;
            if (!is_valid_utf8(span.subspan(static_cast<size_t>(i + 3), static_cast<size_t>(n)))) continue;
            auto cleaned = clean_nickname(text_at(span, i + 3, n));
            // Counts characters, so a single multi-byte character is not enough for a name.
            if (cleaned && code_points(*cleaned) > 1) name = std::move(cleaned);
        }
        // Without a structured match, fall back to a nickname the store already knows anywhere in
        // the same window.
        if (!name) {
            if (auto hit = store::find_nickname_in_text(*store, text_at(span, lowest, c - lowest))) {
                name = std::move(hit->second);
            }
        }
        if (logging::debug_logging_active()) {
            LOG_INFO(kRawScannersLog, "[GS92_RAW] name={} m9={} m13={} m17={} m21={}", common::debug_optional(name), m9, m13,
                     m17, m21);
        }
        // All the conditions must hold before anything is stored, as the marker is too short to
        // prove a record by itself.
        if (m21 >= 1 && m21 <= 99 && m17 == 0 && m13 >= 1'000 && m13 <= 9'999 && name) {
            store::record_gear_score_by_name(*store, *name, m13);
            const auto entity = store::player_id_by_name(*store, *name);
            // The score is kept by name even when no entity has that name yet.
            if (entity) store::record_gear_score(*store, *entity, m13);
            // The combat power is optional: a value out of range is left out, but the gear score
            // recorded above stands.
            if (m9 >= 10'000 && m9 <= 999'999) {
                store::record_combat_power_by_name(*store, *name, m9);
                if (entity) store::record_combat_power(*store, *entity, m9);
                LOG_INFO(kRawScannersLog, "[CP92] name='{}' cp={} gs={} level={}", *name, m9, m13, m21);
            } else {
                LOG_INFO(kRawScannersLog, "[GS92] name='{}' gs={} level={}", *name, m13, m21);
            }
        }
    }
}

}  // namespace protocol
