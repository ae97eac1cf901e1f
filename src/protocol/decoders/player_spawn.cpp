/*
 * Turns spawn and status frames about other players into store entries. The entry point checks the
 * opcode and hands the frame to one of two decoders, which find the entity id, name and job code
 * and bind the name to the entity first. The bytes after the job code, the tail, then go through
 * three independent readers for hit points, gear score and combat power. The readers touch no
 * store and refuse what does not fit, so one missing block does not hold back the others. The
 * class is written last, in an order that depends on the frame kind.
 */
#include "protocol/decoders/player_spawn.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "gamedata/game_servers.h"
#include "logging/logger.h"
#include "protocol/nickname.h"
#include "protocol/processor_util.h"
#include "protocol/stream_processor.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/data_storage.h"
#include "store/identities.h"

namespace protocol {
namespace {

constexpr const char* kPlayerSpawnLog = "protocol::player_spawn";

constexpr int64_t kMaxHp = 4'294'967'295;

// Goes through the integer value and memcpy because casting the byte pointer to float* would break
// the aliasing and alignment rules.
float f32_at(ByteView bytes, int64_t pos) {
    const uint32_t bits = peek_u32_le(bytes, pos);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Combat power is written only when this holds: either the store's region is TW or the local
// region is known. Otherwise the callers drop the value; nothing here keeps it for later.
bool combat_power_bindable(store::StoreLock& store) {
    const auto region = store::store_region_code(store);
    if (region && *region == "TW") return true;
    return store::local_region_known(store);
}

// A replay time, when set, replaces the wall clock, so replayed hit points carry the time of the
// replay rather than the moment of decoding.
int64_t now_of(const StreamProcessor& processor) {
    return processor.replay_now ? *processor.replay_now : common::unix_time_ms();
}

struct TailFacts {
    std::optional<SpawnHp> hp;
    GearScoreScan gear_score;
    std::optional<CombatPowerCandidate> combat_power;
};

// The tail must start right behind the job code, since the HP block is matched at offset 0, and
// must end with the frame, since the combat power is located by counting back from the end.
TailFacts read_tail(ByteView tail) {
    return {read_spawn_hp_block(tail), scan_gear_score(tail, 0), read_combat_power_candidate(tail)};
}

// The maximum is stored before the current value is applied.
void record_hp(store::StoreLock& store, uint32_t entity, const SpawnHp& hp, int64_t now) {
    store::record_max_hp(store, entity, hp.maximum);
    store::apply_hp_update(store, entity, hp.current, now);
}

// Both branches make the same two writes and differ only in order: 45 36 sets the entity first, 44
// 36 the name first. A job code without a known class returns early, so it never overwrites a
// class already stored.
void record_class(store::StoreLock& store, uint32_t entity, std::string_view nickname, uint32_t job, bool entity_first) {
    const store::ClassIndex class_index = store::class_of_job_id(job);
    if (class_index == store::kUnknownClass) return;
    if (entity_first) {
        store::set_entity_class(store, entity, class_index);
        store::record_class_by_name(store, nickname, class_index, true);
    } else {
        store::record_class_by_name(store, nickname, class_index, true);
        store::set_entity_class(store, entity, class_index);
    }
}

// 45 36: a name record, the job code, the tail.
void decode_other_character(StreamProcessor& processor, store::StoreLock& store, ByteView frame, ByteView payload) {
    const auto record = read_name_record(payload);
    // The job code needs four bytes behind the name record: with a record of 20 bytes it sits at
    // 20..23 and the tail starts at 24.
    if (!record || record->length + 4 > size_of(payload)) return;
    const uint32_t entity = record->entity_id;
    const uint32_t job = peek_u32_le(payload, record->length);
    const auto nickname = normalize_nickname(record->name);
    if (!nickname) return;

    std::optional<uint16_t> server;
    std::optional<std::string> tag;
    if (const auto raw_tag = server_tag_of(record->name)) {
        tag = std::string(*raw_tag);
        // Server codes are looked up per region; while the store has no region, TW is assumed.
        const std::string region = store::store_region_code(store).value_or("TW");
        server = gamedata::server_id_by_code(*raw_tag, region);
    }
    store::bind_player_identity(store, entity, *nickname, server, std::move(tag));

    // Only an exact frame has a tail whose end can be relied on; for others the name and class are
    // still recorded.
    if (is_exact(frame)) {
        const TailFacts facts = read_tail(payload.subspan(static_cast<size_t>(record->length + 4)));
        if (facts.hp) record_hp(store, entity, *facts.hp, now_of(processor));
        if (facts.gear_score.found) store::record_gear_score_named(store, entity, facts.gear_score.value);
        if (facts.combat_power && combat_power_bindable(store)) {
            store::record_combat_power_named(store, entity, facts.combat_power->combat_power);
        }
    }
    record_class(store, entity, *nickname, job, true);
}

struct SpawnName {
    std::string nickname;
    std::string_view raw;
    uint32_t job = 0;
    // Offset in the frame of the first byte after the job code, where the tail begins. The raw
    // view above points into the frame, so it must not outlive it.
    int64_t after_job = 0;
};

std::optional<SpawnName> find_spawn_name(ByteView frame, int64_t from) {
    const int64_t total = size_of(frame);
    // The whole window is searched for 0x17 before 0x07 is tried, so a 0x17 name further away wins
    // over a nearer 0x07 one.
    for (const uint8_t marker : {uint8_t{0x17}, uint8_t{0x07}}) {
        for (int64_t p = from; p <= from + 11 && p < total - 1; ++p) {
            if (at(frame, p) != marker) continue;
            const int64_t n = at(frame, p + 1);
            // Layout is marker, length, name, four-byte job code. With the marker at 12 and a
            // length of 6, the name is 14..19, the job 20..23 and the tail starts at 24.
            if (n < 2 || n > 36 || p + 2 + n + 4 > total) continue;
            const ByteView raw = frame.subspan(static_cast<size_t>(p + 2), static_cast<size_t>(n));
            if (!is_valid_utf8(raw)) continue;
            const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
            auto nickname = normalize_nickname(text);
            if (!nickname) continue;
            const uint32_t job = peek_u32_le(frame, p + 2 + n);
            // A marker byte can turn up by chance inside other data, so a job code outside 5..48
            // rejects the spot and the search goes on.
            if (job < 5 || job > 48) continue;
            return SpawnName{std::move(*nickname), text, job, p + 2 + n + 4};
        }
    }
    return std::nullopt;
}

// 44 36: the entity id, a name found near it, the job code, the tail.
void decode_spawn_metadata(StreamProcessor& processor, store::StoreLock& store, ByteView frame, int64_t payload_start) {
    const VarintRead id = peek_varint(frame, payload_start);
    if (!id.ok() || id.value < 1 || id.value > kMaxEntityId) return;
    const uint32_t entity = id.value;
    const int64_t after_id = payload_start + id.length;
    if (after_id + 2 > size_of(frame)) return;
    const auto found = find_spawn_name(frame, after_id);
    if (!found) return;

    if (const auto tag = server_tag_of(found->raw)) store::record_server_tag(store, entity, std::string(*tag));
    store::bind_nickname_locked(store, entity, found->nickname);

    if (is_exact(frame)) {
        const TailFacts facts = read_tail(frame.subspan(static_cast<size_t>(found->after_job)));
        if (facts.hp) record_hp(store, entity, *facts.hp, now_of(processor));
        if (facts.gear_score.found) {
            store::record_gear_score_named(store, entity, facts.gear_score.value);
            LOG_INFO(kPlayerSpawnLog, "[PLAYER_SPAWN_GS] actor={} name='{}' gs={}", entity, found->nickname,
                     facts.gear_score.value);
        }
        if (facts.combat_power) {
            const bool bound = combat_power_bindable(store);
            if (bound) store::record_combat_power_named(store, entity, facts.combat_power->combat_power);
            const GearScoreScan& gs = facts.combat_power->gear_score;
            LOG_INFO(kPlayerSpawnLog, "[PLAYER_SPAWN_STATS] actor={} name='{}' gs={} cp_candidate={} cp_bound={}", entity,
                     found->nickname, gs.found ? "Some(" + std::to_string(gs.value) + ")" : std::string("None"),
                     facts.combat_power->combat_power, bound);
        }
    }
    record_class(store, entity, found->nickname, found->job, false);
    LOG_INFO(kPlayerSpawnLog, "[OTHER_NICK] entity={} name='{}' class={}", entity, found->nickname, found->job);
}

bool is_power_marker(uint32_t v) { return v == 533'460'001 || v == 533'460'004 || v == 533'460'006; }

}  // namespace

void decode_player_spawn(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const int d = frame_header_length(frame);
    if (d == 0 || d + 2 > size_of(frame)) return;
    const uint8_t first = at(frame, d);
    // Masking the lowest bit lets 0x44 and 0x45 through together; 0x46 keeps its value under the
    // mask and is refused.
    if ((first & 0xFE) != 0x44 || at(frame, d + 1) != 0x36) return;
    if (first == 0x45) {
        decode_other_character(processor, *store, frame, frame.subspan(static_cast<size_t>(d + 2)));
    } else {
        decode_spawn_metadata(processor, *store, frame, d + 2);
    }
}

std::optional<SpawnHp> read_spawn_hp_block(ByteView tail) {
    // More than 22 bytes are needed because offset 22 is read below; the varints after it are
    // bounds-checked by the cursor.
    if (size_of(tail) <= 22) return std::nullopt;
    const uint8_t b0 = at(tail, 0), b1 = at(tail, 1), b2 = at(tail, 2), b3 = at(tail, 3);
    if ((b0 != 1 && b0 != 2) || (b1 != 1 && b1 != 2) || (b2 & 0x7F) != 0) return std::nullopt;
    if (b3 != 0x52 && b3 != 0x92 && b3 != 0xD2) return std::nullopt;
    // Four floats at offsets 4, 8, 12 and 16 must be finite and within a million, which weeds out
    // bytes that only resemble the block.
    for (int64_t k = 4; k < 20; k += 4) {
        const float f = f32_at(tail, k);
        if (!std::isfinite(f) || std::fabs(f) > 1'000'000.0f) return std::nullopt;
    }
    if (at(tail, 22) > 1) return std::nullopt;
    PayloadCursor cursor(tail, 23);
    const auto current = cursor_read_varint64(cursor);
    if (!current) return std::nullopt;
    const auto maximum = cursor_read_varint64(cursor);
    if (!maximum) return std::nullopt;
    const auto first = cursor.read_u32_le();
    const auto second = cursor.read_u32_le();
    if (!first || !second || *first > *second) return std::nullopt;
    const auto cur = static_cast<int64_t>(*current);
    // The range is checked on the unsigned values, so the cast of the maximum cannot overflow. 500
    // of 800 passes, 900 of 800 is refused, and a current value of 0 is allowed.
    if (cur < 0 || *maximum < 1 || *maximum > static_cast<uint64_t>(kMaxHp) || *current > *maximum) {
        return std::nullopt;
    }
    return SpawnHp{cur, static_cast<int64_t>(*maximum)};
}

GearScoreScan scan_gear_score(ByteView bytes, int64_t fallback) {
    const int64_t total = size_of(bytes);
    GearScoreScan out{false, fallback};
    if (total < 2 || total - 2 < 13) return out;
    bool matched = false;
    int64_t value = 0;
    for (int64_t i = 12; i < total - 2; ++i) {
        if (at(bytes, i) != 0xDE || at(bytes, i + 1) != 0x02 || at(bytes, i + 2) != 0x0C || i + 336 > total) continue;
        // With the marker at 40 the triple may start at 28, 24 or 20; one at 28 has its level at
        // 28, the zero at 32 and the score at 36. The file must then reach at least byte 376.
        for (const int64_t base : {i - 12, i - 16, i - 20}) {
            if (base < 0) continue;
            const uint32_t level = peek_u32_le(bytes, base);
            const uint32_t zero = peek_u32_le(bytes, base + 4);
            const uint32_t score = peek_u32_le(bytes, base + 8);
            if (level < 1 || level > 99 || zero != 0 || score < 100 || score > 9'999) continue;
            // The result still holds the fallback here, because it is filled in only after the
            // whole scan. Two matches refuse even when their scores agree.
            if (matched) return out;  // ambiguous
            matched = true;
            value = score;
        }
    }
    if (matched) out = {true, value};
    return out;
}

std::optional<CombatPowerCandidate> read_combat_power_candidate(ByteView tail) {
    const int64_t total = size_of(tail);
    if (total < 21) return std::nullopt;
    const uint8_t last = at(tail, total - 1);
    uint32_t v = 0, c = 0;
    int64_t power = 0;
    // In a 21-byte tail this form has the marker at 0, the two checked numbers at 4 and 8, the
    // power at 12..19 and a closing zero at 20.
    if (is_power_marker(peek_u32_le(tail, total - 21)) && last == 0) {
        v = peek_u32_le(tail, total - 17);
        c = peek_u32_le(tail, total - 13);
        power = i64_at(tail, total - 9);
    } else {
        if (total < 22 || !is_power_marker(peek_u32_le(tail, total - 22))) return std::nullopt;
        const uint8_t form = at(tail, total - 10);
        if (form == 1) return std::nullopt;
        v = peek_u32_le(tail, total - 18);
        c = peek_u32_le(tail, total - 14);
        // The other layout is one byte longer. In a 22-byte tail, form 3 puts the power at 13..20,
        // behind the form byte.
        if (form == 3 && last == 0) {
            power = i64_at(tail, total - 9);
        } else {
            // Here the power starts at the form byte's own offset, 12..19 in a 22-byte tail,
            // followed by a zero and a last byte of 0 or 1.
            if (at(tail, total - 2) != 0 || last > 1) return std::nullopt;
            power = i64_at(tail, total - 10);
        }
    }
    if (v < 100 || v > 2'000'000 || c < 1 || c > 128 || power <= 0) return std::nullopt;
    return CombatPowerCandidate{scan_gear_score(tail, total), power};
}

}  // namespace protocol
