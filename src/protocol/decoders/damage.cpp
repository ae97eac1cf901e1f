#include "protocol/decoders/damage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/writer_preferring_mutex.h"
#include "i18n/lookup.h"
#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/decoders/hp_readings.h"
#include "protocol/stream_processor.h"
#include "store/decode_view.h"
#include "store/hits.h"

namespace protocol {
namespace {

constexpr const char* kDamageLog = "protocol::stream_processor";

constexpr uint32_t kMaxSkillCode = 299'999'999;
constexpr uint32_t kPendingSkillCarrier = 99'745'942;
constexpr int64_t kMaxAmount = 99'999'999;
constexpr int64_t kMaxMultiHits = 25;
// The frame bytes kept with each hit; a long frame with many records would
// otherwise copy itself once per record.
constexpr int64_t kRawBytesKept = 512;

std::atomic<uint64_t> g_hit_sequence{0};

bool is_kept_as_is(uint32_t code) { return code >= 30'000'000 && code <= 30'999'999; }
bool is_seven_digit(uint32_t code) { return code >= 1'000'000 && code <= 9'999'999; }

// A varint of the damage record. Fails when the frame ends inside it or its
// fifth byte has bit 7 set; a strict one also fails on bit 3 of the fifth
// byte (the value must fit in 31 bits).
struct Field {
    uint32_t value = 0;
    int64_t length = 0;
    bool ok() const { return length > 0; }
};

// Seven reads per record: inlined, so each costs a few instructions.
[[gnu::always_inline]] inline Field read_field(ByteView frame, int64_t pos, bool strict) {
    // A one-byte field, the most common, without the call.
    if (pos >= 0 && pos < static_cast<int64_t>(frame.size()) && frame[static_cast<size_t>(pos)] < 0x80) {
        return {frame[static_cast<size_t>(pos)], 1};
    }
    const VarintRead v = peek_varint(frame, pos);
    if (!v.ok()) return {};
    if (strict && v.length == 5 && (frame[static_cast<size_t>(pos + 4)] & 0x08)) return {};
    return {v.value, v.length};
}

// A record marker: 1..7 followed by 00.
bool marker_at(ByteView frame, int64_t pos) {
    const auto n = static_cast<int64_t>(frame.size());
    if (pos < 0 || pos + 1 >= n) return false;
    const uint8_t first = at(frame, pos);
    return first >= 1 && first <= 7 && at(frame, pos + 1) == 0;
}

bool opcode_at(ByteView frame, int64_t pos) {
    const auto n = static_cast<int64_t>(frame.size());
    return pos >= 0 && pos + 1 < n && at(frame, pos) == 0x04 && at(frame, pos + 1) == 0x38;
}

struct ExtraHits {
    int64_t count = 0;
    int64_t sum = 0;
    int64_t first = 0;
    bool complete = false;
    bool all_equal = true;
};

// The list of extra hit values after the count; the position moves past the
// values accepted.
ExtraHits read_extra_hits(ByteView frame, int64_t& pos, int64_t wanted, int64_t amount) {
    const auto n = static_cast<int64_t>(frame.size());
    const int64_t ceiling = std::max<int64_t>(amount, 500'000);
    auto in_range = [&](int64_t v) { return v >= 50 && v <= ceiling; };
    ExtraHits out;
    if (marker_at(frame, pos) || opcode_at(frame, pos)) return out;
    const Field first = read_field(frame, pos, true);
    if (!first.ok() || !in_range(first.value)) return out;
    pos += first.length;
    out.first = first.value;
    out.count = 1;
    out.sum = first.value;
    out.complete = true;
    if (wanted == 1 || pos >= n) return out;
    while (out.count < wanted && pos < n) {
        if (marker_at(frame, pos) || opcode_at(frame, pos)) return out;
        const Field next = read_field(frame, pos, true);
        if (!next.ok()) return out;
        if (!in_range(next.value)) {
            out.complete = false;
            out.sum = 0;
            return out;
        }
        pos += next.length;
        out.count += 1;
        out.sum += next.value;
        if (next.value != out.first) out.all_equal = false;
    }
    return out;
}

// Specialisation marks from the skill code's digits: each digit of
// (code mod 10,000) / 10 names one of five specialisations, and a digit
// outside 1..5 leaves the code with none. The marks of every such number are
// worked out while compiling, one byte each (bit k for specialisation k + 1);
// every hit would otherwise divide its code digit by digit.
constexpr std::array<uint8_t, 1'000> kSpecMarks = [] {
    std::array<uint8_t, 1'000> marks{};
    for (uint32_t number = 1; number < marks.size(); ++number) {
        uint8_t bits = 0;
        bool fits = true;
        for (uint32_t x = number; x > 0 && fits; x /= 10) {
            const uint32_t digit = x % 10;
            fits = digit >= 1 && digit <= 5;
            if (fits) bits = static_cast<uint8_t>(bits | (1u << (digit - 1)));
        }
        marks[number] = fits ? bits : 0;
    }
    return marks;
}();

// The marks are gathered as bits: a byte array written a byte at a time and
// then copied as one word stalls the copy until those writes land.
void read_specs(uint32_t code, bool (&specs)[5]) {
    if (is_kept_as_is(code)) return;
    const uint32_t marks = kSpecMarks[code % 10'000 / 10];
    if (marks == 0) return;
    for (int k = 0; k < 5; ++k) specs[k] = ((marks >> k) & 1) != 0;
}

const SkillCodeCacheEntry& fill_skill_code_slot(SkillCodeCacheEntry& slot, const i18n::SkillNameTable& table,
                                                uint32_t code);

// The slot of `code` in the processor's cache, filled when it is not current.
// Callers have checked the table and the range the answers assume. The
// check is in line: every damage record asks, and nearly always finds it.
inline const SkillCodeCacheEntry& cached_skill_code(const StreamProcessor& processor,
                                                    const i18n::SkillNameTable& table, uint32_t code) {
    SkillCodeCacheEntry& slot = processor.skill_code_cache[(code * 2'654'435'761u) >> 24];
    if (slot.code == code && slot.tag == table.revision.load(std::memory_order_acquire) + 1) return slot;
    return fill_skill_code_slot(slot, table, code);
}

// The skill code a record is credited with, as normalize_skill_code.
inline uint32_t normalized_skill(const StreamProcessor& processor, uint32_t code) {
    const auto* table = processor.skill_name_table.get();
    if (!table || is_kept_as_is(code)) return code;
    return cached_skill_code(processor, *table, code).normalized;
}

// The fields in front of a record's detail block.
struct RecordHead {
    uint32_t target = 0;
    uint32_t flags = 0;
    uint32_t kind = 0;  // the flags' low four bits
    uint32_t sub_kind = 0;
    uint32_t actor = 0;
    uint32_t skill = 0;
};

// Target, flags, sub-kind, actor and skill (a 3.0xx.xxx code widened); false
// where the record ends or is not one.
[[gnu::always_inline]] inline bool read_record_head(ByteView frame, int64_t& pos, RecordHead& head) {
    const auto n = static_cast<int64_t>(frame.size());
    const Field target = read_field(frame, pos, false);
    if (!target.ok() || static_cast<int32_t>(target.value) <= 0) return false;
    pos += target.length;
    head.target = target.value;

    const Field flags = read_field(frame, pos, true);
    if (!flags.ok()) return false;
    pos += flags.length;
    head.flags = flags.value;
    head.kind = flags.value & 0x0F;
    if ((flags.value & 0x0C) != 4) return false;

    const Field sub_kind = read_field(frame, pos, true);
    if (!sub_kind.ok()) return false;
    pos += sub_kind.length;
    head.sub_kind = sub_kind.value;

    const Field actor = read_field(frame, pos, false);
    if (!actor.ok() || static_cast<int32_t>(actor.value) <= 0) return false;
    pos += actor.length;
    head.actor = actor.value;

    if (n - pos < 4) return false;
    uint32_t skill = peek_u32_le(frame, pos);
    if (skill >= 3'000'000 && skill <= 3'099'999) {
        skill = skill * 10 + 1;
    } else if (skill < 1 || skill > kMaxSkillCode) {
        return false;
    }
    pos += 4;
    head.skill = skill;
    return true;
}

// A DoT skill remembers who cast it on whom.
inline void note_dot_source(StreamProcessor& processor, const RecordHead& head) {
    if (processor.dot_skill_ids.empty() || !processor.dot_skill_ids.contains(head.skill / 100)) return;
    processor.dot_skill_by_actor[head.actor] = head.skill / 100;
    processor.dot_source_by_target[head.target] = head.actor;
    processor.dot_target_by_actor[head.actor] = head.target;
}

// What the detail block says: its length, the hit's specials and the
// resource kind of a resource record.
struct DetailBlock {
    int64_t length = 0;
    store::HitSpecials specials;
    uint8_t resource_kind = 0;
};

// The detail block at `p`; false where its grown length cannot be read.
[[gnu::always_inline]] inline bool read_detail_block(ByteView frame, int64_t p, const RecordHead& head, bool pvp,
                                                     uint32_t damage_type, DetailBlock& out) {
    const auto n = static_cast<int64_t>(frame.size());
    const uint32_t f = head.flags;
    const uint32_t kind = head.kind;
    out.length = 8 + ((f & 0x02) ? 2 : 0) + ((f & 0x01) ? 4 : 0);
    const bool has_d1 = p < n;
    const uint8_t d1 = has_d1 ? at(frame, p) : 0;
    if (has_d1 && (is_seven_digit(head.skill) || pvp) && (d1 & 0x20)) {
        const VarintRead grown = peek_varint(frame, p + 1);
        if (!grown.ok()) return false;
        out.length += grown.length - 1;
    }
    using store::HitSpecial;
    store::HitSpecials& specials = out.specials;
    if (kind == 6 && p + 2 < n) {
        if (d1 & 0x10) specials.push_back(HitSpecial::Endure);
        if (d1 & 0x20) specials.push_back(HitSpecial::Restore);
        if ((f & 0x40) && head.sub_kind == 16) {
            if (d1 & 0x01) specials.push_back(HitSpecial::Block);
            if (d1 & 0x02) specials.push_back(HitSpecial::Parry);
            if ((d1 & 0x40) && (d1 & 0x03)) specials.push_back(HitSpecial::DefPerfect);
        } else {
            if (d1 & 0x04) specials.push_back(HitSpecial::Perfect);
            if (d1 & 0x08) specials.push_back(HitSpecial::Smite);
        }
        uint8_t d2 = at(frame, p + 1);
        if (d1 & 0x20) {
            const VarintRead v = peek_varint(frame, p + 1);
            const int64_t after = p + 1 + v.length;
            if (v.ok() && after < p + 10 && after < n) d2 = at(frame, after);
        }
        if (d2 & 0x01) specials.push_back(HitSpecial::Back);
        if (d2 & 0x02) specials.push_back(HitSpecial::Front);
    }
    if ((damage_type & 0xFF) == 3) specials.push_back(HitSpecial::Critical);
    if (kind == 4 && has_d1) out.resource_kind = d1 == 'W' ? 1 : d1 == 'X' ? 2 : 0;
    return true;
}

// The value code and the amount; a zero code on a kind-6 record (or with an
// amount of 10000) puts the amount in a third field. False where one cannot
// be read.
[[gnu::always_inline]] inline bool read_amount(ByteView frame, int64_t& pos, uint32_t kind, int64_t& value_code,
                                               int64_t& amount) {
    Field code = read_field(frame, pos, true);
    if (!code.ok()) return false;
    pos += code.length;
    Field amount_field = read_field(frame, pos, true);
    if (!amount_field.ok()) return false;
    pos += amount_field.length;
    value_code = code.value;
    amount = amount_field.value;
    if (value_code == 0 && (kind == 6 || amount == 10'000)) {
        const Field third = read_field(frame, pos, true);
        if (!third.ok()) return false;
        pos += third.length;
        value_code = amount;
        amount = third.value;
    }
    return true;
}

// The multi-hit count. A count that cannot be read means there is none.
[[gnu::always_inline]] inline int64_t read_multi_hit_count(ByteView frame, int64_t& pos, uint32_t f, bool pvp) {
    int64_t multi = 0;
    const int64_t q = pos;
    if (marker_at(frame, q) || (pvp && !(f & 0x20))) return 0;
    const VarintRead first = peek_varint(frame, q);
    if (!first.ok()) return 0;
    pos = q + first.length;
    if (first.value <= kMaxMultiHits) {
        multi = first.value;
    } else if (pvp) {
        pos = q;
    } else if (!marker_at(frame, pos)) {
        const VarintRead second = peek_varint(frame, pos);
        if (second.ok() && second.value <= kMaxMultiHits) {
            multi = second.value;
            pos += second.length;
        } else if (second.ok()) {
            pos = q;
        }
    }
    return multi;
}

// The extra hits' share of a 0x36 record: a lone extra hit stands for all
// of them, and an amount ten times equal extra hits is one of them.
inline void fold_extra_hits(uint32_t f, int64_t multi, ExtraHits& extra, int64_t& amount) {
    if (f != 0x36) return;
    if (multi > 1 && extra.count == 1 && extra.complete) {
        extra.count = multi;
        extra.sum = multi * extra.first;
    }
    if (extra.all_equal && extra.complete && extra.count > 0 && amount - extra.count * extra.first <= extra.first &&
        amount / 10 == extra.first) {
        amount = extra.first;
    }
}

// Decodes the records from `pos` on. Answers whether any record was read to
// its end.
bool decode_records(StreamProcessor& processor, ByteView frame, int64_t pos, bool synthetic) {
    const auto n = static_cast<int64_t>(frame.size());
    store::StoreLock* store = processor.store.get();
    // The frame's records read and write the store under one lock: the reads
    // made for each hit below then take none. Inside split_frames its batch
    // is that lock already.
    const common::WriteBatch store_batch(store && !processor.store_batch_held ? &store->mutex : nullptr);
    bool any = false;

    while (pos < n) {
        if (pos + 1 < n && at(frame, pos) == 0x01 && at(frame, pos + 1) == 0x00) {
            pos += 2;
        } else if (any) {
            return true;
        }

        RecordHead head;
        if (!read_record_head(frame, pos, head)) return any;
        const uint32_t f = head.flags;
        const uint32_t kind = head.kind;
        const uint32_t skill = head.skill;
        note_dot_source(processor, head);

        if (pos < n) pos += 1;

        const Field damage_type = read_field(frame, pos, true);
        if (!damage_type.ok()) return any;
        pos += damage_type.length;

        const bool pvp = store && store::is_pvp_pair(store->data, head.actor, head.target);

        const int64_t p = pos;
        DetailBlock detail;
        if (!read_detail_block(frame, p, head, pvp, damage_type.value, detail)) return any;

        pos = p + detail.length;
        int64_t value_code = 0;
        int64_t amount = 0;
        if (!read_amount(frame, pos, kind, value_code, amount)) return any;
        if (amount < 3) {
            LOG_TRACE(kDamageLog, "[DMG_TINY] key={} type={} skill={} code={} damage={} after_detail={}", kind,
                      damage_type.value & 0xFF, skill, value_code, amount,
                      hex_dump(frame, p + detail.length, p + detail.length + 12));
        }

        if ((f & 0x30) == 0x30) {
            const VarintRead skipped = peek_varint(frame, pos);
            if (skipped.ok()) pos += skipped.length;
        }

        const int64_t multi = read_multi_hit_count(frame, pos, f, pvp);

        if (amount > kMaxAmount) return any;

        ExtraHits extra;
        if (multi > 0 && pos < n) extra = read_extra_hits(frame, pos, multi, amount);

        const int64_t amount_read = amount;
        fold_extra_hits(f, multi, extra, amount);
        const int64_t main_amount = extra.count > 0 && extra.sum > 0 && extra.sum < amount ? amount - extra.sum : amount;

        // The bundle walk may have seen which skill this carrier hit stands for.
        uint32_t skill_used = skill;
        uint32_t spec_code = skill;
        int64_t final_amount = main_amount;
        PendingSkill& pending = processor.pending_skill;
        if (pending.armed && multi >= 2 && skill == kPendingSkillCarrier && head.actor == pending.actor &&
            extra.sum > 0 && extra.sum < amount_read) {
            skill_used = pending.skill;
            spec_code = pending.skill;
            final_amount = amount_read - extra.sum;
            pending = PendingSkill{};
        } else if (!is_seven_digit(skill)) {
            skill_used = normalized_skill(processor, skill);
        }

        if (pos + 1 < n && at(frame, pos) == 0x03 && at(frame, pos + 1) == 0x00) {
            // The trailer's value is read past and not kept.
            const VarintRead trailer = peek_varint(frame, pos + 2);
            if (trailer.ok()) pos += 2 + trailer.length;
        }

        if (synthetic && (head.actor == head.target || damage_type.value < 1 || damage_type.value > 3 ||
                          final_amount < 1 || !is_valid_skill_code(processor, skill_used))) {
            return any;
        }

        any = true;
        if (head.actor == head.target || !store) continue;

        const auto packet = [&] {
            store::HitPacket hit = new_hit_packet(processor);
            hit.specials = detail.specials;
            const int64_t kept = std::min<int64_t>(n, kRawBytesKept);
            hit.frame = frame.first(static_cast<size_t>(kept));
            hit.actor_id = head.actor;
            hit.target_id = head.target;
            hit.amount = static_cast<int32_t>(final_amount);
            hit.skill_code = skill_used;
            hit.damage_type = damage_type.value;
            hit.multi_hits = static_cast<uint32_t>(extra.count);
            hit.multi_damage = static_cast<int32_t>(std::min<int64_t>(extra.sum, INT32_MAX));
            read_specs(spec_code, hit.spec_flags);
            hit.resource_kind = detail.resource_kind;
            return hit;
        };
        // Built where the call's argument lives: the packet is not moved.
        store::record_hit(*store, packet(), true);
        // Most targets are below the fallback's threshold: the call is spared.
        if (const auto max_hp = store::max_hp_in(store->data, head.target); max_hp && *max_hp >= kBossFallbackMaxHp) {
            hp_boss_fallback(processor, head.target, *max_hp);
        }
    }
    return any;
}

bool scan_embedded(StreamProcessor& processor, ByteView frame) {
    const auto n = static_cast<int64_t>(frame.size());
    auto& keys = processor.recent_embedded_damage_keys;
    bool any = false;
    int64_t i = 0;
    static constexpr uint8_t kOpcode[2] = {0x04, 0x38};
    while (i + 1 < n) {
        i = find_bytes(frame, i, kOpcode);
        if (i < 0) break;
        std::string key = hex_dump(frame, i, std::min(n, i + 64));
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            ++i;
            continue;
        }
        std::vector<uint8_t> synthetic{0xFF, 0x01};
        synthetic.insert(synthetic.end(), frame.begin() + i, frame.end());
        if (decode_damage(processor, ByteView(synthetic.data(), synthetic.size()), false, true)) {
            if (keys.size() >= processor.embedded_damage_key_limit && !keys.empty()) keys.pop_front();
            keys.push_back(std::move(key));
            any = true;
            i += 2;
        } else {
            ++i;
        }
    }
    return any;
}

}  // namespace

uint64_t next_hit_sequence() { return g_hit_sequence.fetch_add(1, std::memory_order_relaxed) + 1; }

store::HitPacket new_hit_packet(const StreamProcessor& processor) {
    // Numbered before the packet is cleared: the locked add waits for the
    // pending writes, and the clearing would add a hundred bytes of them.
    const uint64_t seq = next_hit_sequence();
    store::HitPacket hit;
    hit.seq = seq;
    hit.at_ms = processor.replay_now ? *processor.replay_now : store::store_now_ms();
    return hit;
}

bool decode_damage_records(StreamProcessor& processor, ByteView frame, int header) {
    return decode_records(processor, frame, header + 2, false);
}

bool decode_damage(StreamProcessor& processor, ByteView frame, bool scan_embedded_records, bool synthetic) {
    const auto n = static_cast<int64_t>(frame.size());
    const int64_t d = frame_header_length(frame);
    if (d == 0 || d + 2 > n) return false;
    if (opcode_at(frame, d)) return decode_records(processor, frame, d + 2, synthetic);
    if (scan_embedded_records && n > 5) return scan_embedded(processor, frame);
    return false;
}

std::string hex_dump(ByteView frame, int64_t from, int64_t to) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto n = static_cast<int64_t>(frame.size());
    to = std::clamp<int64_t>(to, 0, n);
    from = std::clamp<int64_t>(from, 0, to);
    std::string out;
    out.reserve(static_cast<size_t>(to - from) * 3);
    for (int64_t i = from; i < to; ++i) {
        if (i > from) out.push_back(' ');
        const uint8_t byte = frame[static_cast<size_t>(i)];
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

namespace {

// The code's name, or null when the table has none or an empty one; the
// caller holds the table's read lock. Nothing is copied: the damage decoder
// asks for every hit.
const std::string* named(const i18n::SkillNameTable& table, uint32_t code) {
    if (code > static_cast<uint32_t>(INT32_MAX)) return nullptr;
    const auto it = table.names.find(static_cast<int32_t>(code));
    return it == table.names.end() || it->second.empty() ? nullptr : &it->second;
}

uint32_t normalize_in(const i18n::SkillNameTable& table, uint32_t code) {
    if (is_kept_as_is(code)) return code;
    const auto signed_code = static_cast<int32_t>(code);
    const auto base = static_cast<uint32_t>(signed_code / 10'000 * 10'000);
    const std::string* base_name = named(table, base);
    if (!base_name) return code;
    const std::string* code_name = named(table, code);
    return !code_name || *code_name == *base_name ? base : code;
}

}  // namespace

std::string skill_name_by_code(const i18n::SkillNameTable* table, uint32_t code) {
    if (!table || code > static_cast<uint32_t>(INT32_MAX)) return {};
    return i18n::skill_name(*table, static_cast<int32_t>(code)).value_or(std::string());
}

namespace {

[[gnu::noinline]] const SkillCodeCacheEntry& fill_skill_code_slot(SkillCodeCacheEntry& slot,
                                                                   const i18n::SkillNameTable& table, uint32_t code) {
    std::shared_lock lock(table.mutex);
    const uint32_t normalized = normalize_in(table, code);
    bool valid = false;
    if (code >= 1 && code <= kMaxSkillCode && normalized >= 1 && normalized <= kMaxSkillCode) {
        valid = is_kept_as_is(normalized) || named(table, normalized) || named(table, code);
    }
    slot = SkillCodeCacheEntry{table.revision.load(std::memory_order_relaxed) + 1, code, normalized, valid};
    return slot;
}

}  // namespace

uint32_t normalize_skill_code(const StreamProcessor& processor, uint32_t code) { return normalized_skill(processor, code); }

bool is_valid_skill_code(const StreamProcessor& processor, uint32_t code) {
    if (code < 1 || code > kMaxSkillCode) return false;
    const auto* table = processor.skill_name_table.get();
    if (!table || is_kept_as_is(code)) return is_kept_as_is(code);
    return cached_skill_code(processor, *table, code).valid;
}

}  // namespace protocol
