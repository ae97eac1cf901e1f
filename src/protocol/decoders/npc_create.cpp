/*
 * Turns one spawn frame into store changes: which entity appeared, which mob code it carries, who
 * owns it and what it is called. decode_npc_create reads the entity id and tries four owner
 * searches in a fixed order; the first that succeeds registers the mob, links it to the owner and
 * ends the work. When none succeeds, the mob is registered without an owner and the payload is
 * searched for a readable name. Registration picks a code, settles spirits, and lets existing
 * codes and finished bosses veto the newcomer before anything is appended. The store and the
 * catalogue have separate mutexes, taken for single steps and not for the whole frame.
 */
#include "protocol/decoders/npc_create.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/decoders/damage.h"
#include "protocol/nickname.h"
#include "protocol/stream_processor.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/data_storage.h"
#include "store/identities.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kNpcCreateLog = "protocol::npc_create";
// The spirit decision is the store's own bookkeeping; it logs as the store.
constexpr const char* kStoreTarget = "store::data_storage";

// The largest unsigned 32-bit value, 2^32 - 1; a maximum HP above it is dropped.
constexpr int64_t kMaxHpLimit = 4'294'967'295;
constexpr uint8_t kElementalistClass = 6;

// The owner marker: 4,102,412,400,000 as a little-endian u64.
constexpr std::array<uint8_t, 8> kOwnerMarker{0x80, 0x75, 0xD5, 0x2A, 0xBB, 0x03, 0x00, 0x00};

// The bounds are checked before comparing, so callers may probe near the end of the frame: an
// 8-byte pattern at offset 93 of a 100-byte frame needs 101 bytes and gives false.
bool matches_at(ByteView frame, int64_t pos, std::span<const uint8_t> pattern) {
    const auto n = static_cast<int64_t>(pattern.size());
    if (pos < 0 || pos + n > size_of(frame)) return false;
    return std::equal(pattern.begin(), pattern.end(), frame.begin() + pos);
}

// Tells only that eight FF bytes start here. In a run of ten it is true at the first three
// offsets, so the loops that step through the frame can hit one run several times.
bool eight_ff_at(ByteView frame, int64_t pos) {
    static constexpr std::array<uint8_t, 8> kRun{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return matches_at(frame, pos, kRun);
}

// Last start position of `pattern` at or after `from`; -1 when none.
int64_t last_occurrence(ByteView frame, int64_t from, std::span<const uint8_t> pattern) {
    // Walking backwards makes the first hit the last occurrence. A frame shorter than the pattern
    // gives a negative start, so the loop body is not entered for a non-negative from.
    const auto n = static_cast<int64_t>(pattern.size());
    for (int64_t j = size_of(frame) - n; j >= from; --j) {
        if (matches_at(frame, j, pattern)) return j;
    }
    return -1;
}

bool is_listed(const store::NpcNameTable* catalogue, uint32_t code) {
    return shared_entity_map_contains(catalogue, code);
}

bool catalogue_is_boss(const store::NpcNameTable* catalogue, uint32_t code) {
    return catalogue && store::npc_is_boss(*catalogue, code);
}

// The set is read under the catalogue's shared lock. A null catalogue answers false, which the
// caller relies on before it dereferences the pointer.
bool is_world_event_code(const store::NpcNameTable* catalogue, uint32_t code) {
    if (!catalogue) return false;
    std::shared_lock lock(catalogue->mutex);
    return catalogue->world_event_codes.contains(code);
}

// Spirits an Elementalist summons belong to their player, not to the mob
// table's owner-less crowd; the whole decision runs under one write lock so
// that no roster change lands between the checks and the link.
void settle_spirit(store::StoreLock& store, uint32_t entity) {
    std::unique_lock lock(store.mutex);
    store::DataStorage& s = store.data;
    // An owner once recorded stands, so a repeated creation frame does not move the spirit to
    // somebody else.
    if (s.summon_owner.contains(entity)) return;
    // A name outweighs the code. This test comes before the erase below, so a named entity also
    // stays in the player set.
    if (auto name = s.nicknames.find(entity); name != s.nicknames.end()) {
        LOG_INFO(kStoreTarget, "[SPIRIT_NPC] entity={} carries a spirit npc code but is named '{}' — left alone",
                 signed_id(entity), name->second);
        return;
    }
    // The entity has to leave the player set before Elementalists are counted, or a spirit with
    // that class on record could be counted as its own candidate owner.
    const bool was_player = s.players.erase(entity) > 0;
    s.spirits.insert(entity);
    s.known_spirits.insert(entity);
    // An explicit link that arrived earlier beats the guess from the party. It counts only if the
    // master is known by now as a player or by name; otherwise the party check below still runs.
    if (auto held = s.held_spirit_links.find(entity); held != s.held_spirit_links.end()) {
        const uint32_t master = held->second;
        if (s.players.contains(master) || s.nicknames.contains(master)) {
            store::bind_spirit_to_master(s, entity, master, "1699 link, held");
            return;
        }
    }
    // The guess needs exactly one candidate. With none, or with two or more, the entity stays
    // marked as a spirit but gets no owner here.
    const std::vector<uint32_t> elementalists = elementalists_in_party(s);
    if (elementalists.size() == 1) {
        const uint32_t owner = elementalists.front();
        s.summons.insert(entity);
        s.summon_owner[entity] = owner;
        store::purge_friendly_combat(s);
        LOG_INFO(kStoreTarget,
                 "[SPIRIT_NPC] entity={} is a player spirit — bound to the party's only Elementalist {} "
                 "(was_player={})",
                 signed_id(entity), signed_id(owner), was_player);
        return;
    }
    LOG_INFO(kStoreTarget, "[SPIRIT_NPC] entity={} is a player spirit — owner deferred, {} Elementalists known "
                           "(was_player={})",
             signed_id(entity), elementalists.size(), was_player);
}

// trusted means the code stood at its fixed place, three bytes into the region; a code found by
// scanning is not trusted. Only a trusted code may replace an existing one or have HP read after
// it, and append_mob is told which kind it gets.
struct ChosenCode {
    uint32_t code = 0;
    bool trusted = false;
};

// Tries the sources from strongest to weakest: the fixed 32-bit value, its low 24 bits, then a
// scan. The caller must have checked that seven bytes exist from start, three tags and four code
// bytes.
std::optional<ChosenCode> choose_npc_code(store::StoreLock& store, const store::NpcNameTable* catalogue,
                                          ByteView frame, int64_t start, uint32_t entity) {
    const uint8_t t0 = at(frame, start);
    const uint8_t t1 = at(frame, start + 1);
    const uint8_t t2 = at(frame, start + 2);
    const uint32_t code32 = peek_u32_le(frame, start + 3);
    // Drops the top byte in case it does not belong to the code: bytes 39 30 00 05 read as
    // 83898425 and mask to 12345. The masked value is weaker evidence, so it also has to be a boss
    // in the catalogue.
    const uint32_t code24 = code32 & 0x00FF'FFFF;
    if (plausible_npc_code(code32)) return ChosenCode{code32, true};
    if (plausible_npc_code(code24) && catalogue_is_boss(catalogue, code24)) {
        LOG_TRACE(kNpcCreateLog, "[MOB_SCAN_MASKED] entity={} tags=[{:02X} {:02X} {:02X}] raw={} masked={}",
                  signed_id(entity), t0, t1, t2, code32, code24);
        return ChosenCode{code24, true};
    }
    // With all seven bytes zero there is no code to look for, and scanning on could pick up a
    // chance match from later fields.
    if (code32 == 0 && t0 == 0 && t1 == 0 && t2 == 0) {
        LOG_TRACE(kNpcCreateLog, "[MOB_SCAN_SKIP] entity={} empty create region", signed_id(entity));
        return std::nullopt;
    }
    // Known players are excluded only from the scan; a plausible code at the fixed place has
    // already been returned above.
    if (store::player_name_of(store, entity) || store::is_player(store, entity)) {
        LOG_TRACE(kNpcCreateLog, "[MOB_SCAN_SKIP] entity={} is a known player", signed_id(entity));
        return std::nullopt;
    }
    // At most 41 offsets are tried, and the last one still has three bytes: with start 10 in a
    // 30-byte frame the limit is 27, which reads bytes 27 to 29.
    const int64_t last = std::min(start + 40, size_of(frame) - 3);
    for (int64_t k = start; k <= last; ++k) {
        const uint32_t value = at(frame, k) | (at(frame, k + 1) << 8) | (static_cast<uint32_t>(at(frame, k + 2)) << 16);
        // Three arbitrary bytes can easily look plausible, so a scanned value must also be listed.
        // Without a catalogue the scan finds nothing.
        if (plausible_npc_code(value) && is_listed(catalogue, value)) {
            LOG_INFO(kNpcCreateLog, "[MOB_SCAN_FOUND] entity={} mob_code={} (scanned; fixed+3 was {})", signed_id(entity),
                     value, code32);
            return ChosenCode{value, false};
        }
    }
    LOG_TRACE(kNpcCreateLog, "[MOB_SCAN_SKIP] entity={} tags=[{:02X} {:02X} {:02X}] value={} out of range",
              signed_id(entity), t0, t1, t2, code32);
    return std::nullopt;
}

// The entity's current and maximum HP follow the creation header; only a
// sane pair is kept.
void record_creation_max_hp(store::StoreLock& store, ByteView frame, int64_t start, uint32_t entity) {
    // Two varints stand back to back from here, and the width of the first gives the place of the
    // second. A current HP of 500 is F4 03, two bytes, so the maximum starts at start + 30.
    const int64_t pos = start + 28;
    if (pos >= size_of(frame)) return;
    const Varint64Read current = read_varint64_at(frame, pos);
    if (current.width < 1 || current.value <= 0) return;
    const Varint64Read maximum = read_varint64_at(frame, pos + current.width);
    // A maximum below the current value, such as 400 after 500, shows that these bytes are not an
    // HP pair, and nothing is recorded.
    if (maximum.width < 1 || maximum.value < current.value || maximum.value > kMaxHpLimit) return;
    store::record_max_hp(store, entity, maximum.value);
}

}  // namespace

// Large ids are squeezed into 16384 to 32767 by keeping the low 14 bits and setting bit 14:
// 1,000,001 becomes 16961. Ids up to 1,000,000 pass unchanged. Large ids that agree in their low
// 14 bits give the same result.
uint32_t fold_entity_id(uint32_t id) {
    if (signed_id(id) > 1'000'000) return (id & 0x3FFF) | 0x4000;
    return id;
}

// Looks the code up among the catalogue's NPCs under a shared lock that ends on return. A null
// catalogue lists nothing.
bool shared_entity_map_contains(const store::NpcNameTable* catalogue, uint32_t code) {
    if (!catalogue) return false;
    std::shared_lock lock(catalogue->mutex);
    return catalogue->npcs.contains(code);
}

// Takes no lock itself: the caller must hold the store's mutex, as settle_spirit does. Players
// whose class is not yet known are left out.
std::vector<uint32_t> elementalists_in_party(const store::DataStorage& store) {
    std::vector<uint32_t> out;
    for (const uint32_t player : store.players) {
        auto it = store.class_by_entity.find(player);
        if (it != store.class_by_entity.end() && it->second == kElementalistClass) out.push_back(player);
    }
    return out;
}

// Reads seven bits per byte, lowest group first, while the top bit says that more follow: AC 02 is
// 44 + 2 * 128 = 300 with width 2. Callers recognise a failed read by a width below 1.
Varint64Read read_varint64_at(ByteView data, int64_t pos) {
    const int64_t n = size_of(data);
    if (pos < 0) return {};
    uint64_t value = 0;
    for (int64_t i = 0; i < 10; ++i) {
        if (pos + i >= n) return {};
        const uint8_t byte = at(data, pos + i);
        // Nine bytes have filled 63 bits, so only the lowest bit of the tenth has room. A further
        // continuation bit is refused, and a set bit 63 makes the signed result negative.
        if (i == 9) {
            if (byte & 0x80) return {};
            value |= static_cast<uint64_t>(byte & 0x01) << 63;
            return {static_cast<int64_t>(value), 10};
        }
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return {static_cast<int64_t>(value), i + 1};
    }
    return {};
}

bool passes_npc_sign_gate(const StreamProcessor& processor, ByteView frame, int64_t payload_start) {
    const VarintRead id = peek_varint(frame, payload_start);
    if (!id.ok()) return false;
    const int64_t w = id.length;
    // Three tag bytes and a four-byte code must follow the id; with a two-byte id that takes nine
    // bytes in all.
    if (size_of(frame) - payload_start < w + 7) return false;
    const uint32_t code = peek_u32_le(frame, payload_start + w + 3);
    if (!plausible_npc_code(code)) return false;
    const store::NpcNameTable* catalogue = processor.entity_name_table.get();
    // An unlisted code passes only when the second and third tag bytes are 10 00. With any other
    // tags the catalogue has to know it, so a null catalogue refuses them.
    if (at(frame, payload_start + w + 1) != 0x10) return shared_entity_map_contains(catalogue, code);
    return shared_entity_map_contains(catalogue, code) || at(frame, payload_start + w + 2) == 0x00;
}

// Each early return below leaves out all later steps, so their order matters. The store's mutex is
// taken inside, in separate steps, so call this without holding it.
void register_npc_create(store::StoreLock& store, const store::NpcNameTable* catalogue, ByteView frame,
                         int64_t start, uint32_t entity, int64_t now_ms) {
    const int64_t length = size_of(frame);
    if (start < 0 || start + 7 > length) return;
    const auto chosen = choose_npc_code(store, catalogue, frame, start, entity);
    if (!chosen) return;
    const uint32_t code = chosen->code;
    const bool boss = catalogue_is_boss(catalogue, code);

    LOG_TRACE(kNpcCreateLog, "[MOB_SCAN] entity={} mob_code={} tags=[{:02X} {:02X} {:02X}]", signed_id(entity), code,
              at(frame, start), at(frame, start + 1), at(frame, start + 2));
    // The dump covers the whole frame, so it is built only while debug logging is on.
    if (boss && logging::debug_logging_active()) {
        LOG_DEBUG(kNpcCreateLog, "[BOSS_CREATE_RAW] entity={} mob_code={} len={} raw={}", signed_id(entity), code, length,
                  hex_dump(frame, 0, length));
    }

    // Done before the vetoes below, so a spirit is settled even when its code is then refused.
    if (store::is_spirit_mob_code(code)) settle_spirit(store, entity);

    // A different code already on record wins if the catalogue lists it. An unlisted one does not
    // block, and the same code passes straight through.
    if (const auto existing = store::mob_code_of(store, entity);
        existing && *existing != code && is_listed(catalogue, *existing)) {
        // Replacement needs a trusted boss code over a non-boss one, and a code not finalized
        // recently. recycle_dead_mob stands last so that it is called only once the other
        // conditions hold.
        const bool replace = chosen->trusted && boss && !catalogue_is_boss(catalogue, *existing) &&
                             !store::mob_code_recently_finalized(store, code) &&
                             store::recycle_dead_mob(store, entity, *existing, code);
        if (!replace) {
            LOG_TRACE(kNpcCreateLog, "[MOB_KEEP] entity={} keep mob_code={} (ignore ghost {})", signed_id(entity), *existing,
                      code);
            return;
        }
    }

    if (boss) {
        if (store::is_confirmed_kill(store, entity) && store::is_boss_entity(store, entity)) {
            LOG_INFO(kNpcCreateLog, "[MOB_BOSS_SKIP] entity={} mob_code={} already killed in this run", signed_id(entity),
                     code);
            return;
        }
        // A boss finished a short while ago is not created again; its entity is noted with the
        // time in replay_ghosts instead.
        if (store::mob_code_recently_finalized(store, code)) {
            LOG_INFO(kNpcCreateLog, "[MOB_BOSS_SKIP] entity={} mob_code={} finalized, ignoring replay", signed_id(entity),
                     code);
            std::unique_lock lock(store.mutex);
            store.data.replay_ghosts[entity] = now_ms;
            return;
        }
    }

    // A refusal here also means no spawn time, boss registration or HP for this frame.
    if (!store::append_mob(store, entity, code, chosen->trusted)) {
        if (boss) {
            LOG_INFO(kNpcCreateLog,
                     "[MOB_BOSS_REJECT] entity={} mob_code={} rejected by append_mob (see [MOB_SCAN]/[MOB_REJECT] "
                     "under Trace/boss)",
                     signed_id(entity), code);
        }
        return;
    }
    {
        // record_spawn_time gets the bare data, so the lock is taken here. The block releases it
        // before the calls below, which are handed the whole StoreLock.
        std::unique_lock lock(store.mutex);
        store::record_spawn_time(store.data, entity, now_ms);
    }

    if (boss) {
        LOG_INFO(kNpcCreateLog, "[MOB_BOSS] entity={} mob_code={}", signed_id(entity), code);
        store::evict_stale_bosses(store, entity);
        store::register_boss_code(store, entity, code);
        if (is_world_event_code(catalogue, code)) {
            store::record_world_event_spawn(store, code, store::npc_name_of(*catalogue, code));
        }
    } else {
        LOG_TRACE(kNpcCreateLog, "[MOB_SPAWN] entity={} mob_code={}", signed_id(entity), code);
    }

    // The HP offset is counted from the same start as the fixed code, so it means something only
    // when the code was found there.
    if (chosen->trusted) record_creation_max_hp(store, frame, start, entity);
}

// A search that finds no usable owner falls through to the next one. Inside the searches, continue
// tries a later position while break gives up that search only.
void decode_npc_create(StreamProcessor& processor, ByteView frame, int64_t payload_start) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const int64_t length = size_of(frame);
    const VarintRead id = peek_varint(frame, payload_start);
    if (!id.ok()) return;
    const uint32_t entity = fold_entity_id(id.value);
    const int64_t p = payload_start + id.length;
    const store::NpcNameTable* catalogue = processor.entity_name_table.get();
    // A replay supplies its own time, so spawn times follow the recording and not the wall clock.
    const int64_t now = processor.replay_now ? *processor.replay_now : common::unix_time_ms();
    // An entity that already has a player name is not linked as a summon by any of the searches;
    // it can still be registered at the end.
    const bool named = store::player_name_of(*store, entity).has_value();

    // Registration comes first, then the link. The link is made even if registration returned
    // early, for instance because no code was found.
    auto link = [&](uint32_t owner) {
        register_npc_create(*store, catalogue, frame, p, entity, now);
        store::link_confirmed_summon(*store, entity, owner);
    };

    // Owner behind the marker, for payloads tagged xx 10 00.
    if (p + 2 < length && at(frame, p + 1) == 0x10 && at(frame, p + 2) == 0x00) {
        // The marker may start up to 120 bytes in, and length - 8 keeps all its eight bytes inside
        // the frame.
        const int64_t last = std::min(p + 120, length - 8);
        for (int64_t k = p; k <= last; ++k) {
            if (!matches_at(frame, k, kOwnerMarker)) continue;
            const VarintRead owner = peek_varint(frame, k + 8);
            // An owner id outside 100 to 99,999 is taken for a chance match, and the search moves
            // on to the next marker.
            if (!owner.ok() || owner.value < 100 || owner.value > 99'999) continue;
            if (named || owner.value == entity) break;
            link(owner.value);
            return;
        }
    }

    // Owner by name, for payloads tagged xx 00 01.
    if (p + 3 < length && at(frame, p + 1) == 0x00 && at(frame, p + 2) == 0x01) {
        const int64_t n = at(frame, p + 3);
        // The length byte counts bytes, not characters, and the text must lie inside the frame and
        // be valid UTF-8 before it is normalized.
        if (n >= 2 && n <= 36 && p + 4 + n <= length && is_valid_utf8(frame.subspan(static_cast<size_t>(p + 4),
                                                                                     static_cast<size_t>(n)))) {
            const auto name = normalize_nickname(text_at(frame, p + 4, n));
            if (name && name->size() >= 2) {
                // The name helps only if the store already knows a player by it; otherwise the
                // later searches get their turn.
                const auto owner = store::player_id_by_name(*store, *name);
                if (owner && !named && *owner != entity) {
                    link(*owner);
                    LOG_TRACE(kNpcCreateLog, "Summon confirmed (00 01 name): {} owned by {} ({})", signed_id(entity),
                              signed_id(*owner), *name);
                    return;
                }
            }
        }
    }

    // Owner in a header after the first run of eight FF bytes.
    if (length >= p + 26 && p + 2 < length - 16) {
        // The last start leaves room for run, marker and one byte of owner id: in a 100-byte frame
        // it is 83, with the id at 99.
        for (int64_t k = p + 2; k <= length - 17; ++k) {
            if (!eight_ff_at(frame, k)) continue;
            // Only the first run is considered. A run of nine or more FF bytes fails as well,
            // because the marker would have to start on an FF byte.
            if (!matches_at(frame, k + 8, kOwnerMarker)) break;
            const VarintRead owner = peek_varint(frame, k + 16);
            if (!owner.ok() || owner.value < 1) break;
            const int64_t q = k + 16 + owner.length;
            if (q + 14 > length) break;
            bool form1 = at(frame, q) == 0x10 && at(frame, q + 1) == 0x02 && at(frame, q + 11) == 0x60 &&
                         at(frame, q + 12) == 0xFC && at(frame, q + 13) == 0x44;
            if (form1) {
                form1 = false;
                // The fixed bytes alone are not enough for this form: the owner id must occur
                // again as a 32-bit value starting 14 to 22 bytes after q.
                for (int64_t r = q + 14; r <= std::min(q + 22, length - 4); ++r) {
                    if (peek_u32_le(frame, r) == owner.value) {
                        form1 = true;
                        break;
                    }
                }
            }
            const bool form2 = !form1 && at(frame, p) == 0x41 && at(frame, q) >= 1 && at(frame, q) <= 20 &&
                               at(frame, q + 1) == 0x02;
            if (!form1 && !form2) break;
            // The second form is narrowed here to a first byte of 14 to 17; a 12 gets past the
            // test above and stops at this one.
            if (owner.value < 100 || (form2 && (at(frame, q) < 14 || at(frame, q) > 17))) break;
            if (named || owner.value == entity) break;
            link(owner.value);
            LOG_INFO(kNpcCreateLog, "[SPAWN_OWNER] summon={} owner={} (create-packet owner header, op={:02X}36)",
                     signed_id(entity), signed_id(owner.value), at(frame, p));
            return;
        }
    }

    // Owner in a trailer after a run of eight FF bytes. The last pattern at or
    // after a run is the frame's last one whenever that lies behind the run,
    // so both are found once.
    if (length >= p + 11) {
        static constexpr std::array<uint8_t, 3> kPrimary{0x07, 0x02, 0x06};
        static constexpr std::array<uint8_t, 3> kSecondary{0x07, 0x02, 0x01};
        const int64_t last_primary = last_occurrence(frame, p + 8, kPrimary);
        const int64_t last_secondary = last_occurrence(frame, p + 8, kSecondary);
        const int64_t bound = std::min(p + 200, length - 8);
        for (int64_t r = p; r <= bound; ++r) {
            if (!eight_ff_at(frame, r) || r + 11 > length) continue;
            // The primary pattern wins even if a secondary one lies further back. With a run at
            // 30, a primary at 60 and a secondary at 90, 60 is used; with the primary at 35,
            // before the run's end at 38, it is 90.
            int64_t j = last_primary >= r + 8 ? last_primary : -1;
            if (j < 0 && last_secondary >= r + 8) j = last_secondary;
            if (j < 0 || j + 5 > length) continue;
            const uint16_t owner = u16_at(frame, j + 3);
            if (owner <= 99) continue;
            LOG_TRACE(kNpcCreateLog, "[FF8_OWNER] at+{} opcode_gap={} owner={}", r - p, j - (r + 8), owner);
            // This form has the weakest evidence, a bare 16-bit number, so the owner must already
            // be a known player.
            if (owner == entity || named || !store::is_player(*store, owner)) break;
            link(owner);
            LOG_INFO(kNpcCreateLog, "[SPAWN40_FF8] familiar={} owner={}", signed_id(entity), owner);
            return;
        }
    }

    register_npc_create(*store, catalogue, frame, p, entity, now);

    // A readable NPC name: ASCII with a letter. Names with control bytes are
    // refused; they would reach the log and the pages as they stand.
    const int64_t name_end = std::min(p + 128, length - 2);
    // Looks for 07, a length byte and the text. A length outside 2 to 36 is skipped, but one that
    // reaches past the frame ends the search.
    for (int64_t l = p; l < name_end; ++l) {
        if (at(frame, l) != 0x07) continue;
        const int64_t n = at(frame, l + 1);
        if (n < 2 || n > 36) continue;
        if (l + 2 + n > length) break;
        const std::string_view name = text_at(frame, l + 2, n);
        const bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x20 && b < 0x7F;
        });
        const bool letter = std::any_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        if (!ascii || !letter) continue;
        LOG_TRACE(kNpcCreateLog, "[NPC40_NAME] entity={} name='{}' at+{}", signed_id(entity), name, l - p);
        // The view points into the frame, so the store is given a string of its own.
        store::set_entity_name(*store, entity, std::string(name));
        return;
    }

    if (p < length && logging::enabled(logging::Level::Trace, kNpcCreateLog)) {
        LOG_TRACE(kNpcCreateLog, "[NPC40_MISS] entity={} bytes=[{}]", signed_id(entity), hex_dump(frame, p, p + 64));
    }
}

}  // namespace protocol
