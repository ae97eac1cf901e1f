/*
 * Reads a player's status by pattern rather than by fixed layout: from an opcode offset it finds
 * the next plausible name, gathers numbers after and before that name, and writes them to the
 * store only when the name already belongs to an entity. LiveStatusScan keeps its probe position,
 * its current name and its last applied finding between calls. Opcode offsets of one block must
 * therefore come in ascending order, because names passed over are not looked for again.
 */
#include "protocol/decoders/live_status.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>

#include "common/unicode_text.h"
#include "logging/logger.h"
#include "protocol/decoders/damage.h"
#include "protocol/nickname.h"
#include "protocol/stream_processor.h"
#include "store/classify.h"
#include "store/identities.h"

namespace protocol {
namespace {

constexpr const char* kLiveStatusLog = "protocol::live_status";
// Counted from the opcode itself, so the two opcode bytes are part of the 20.
constexpr int64_t kMinBody = 20;
constexpr uint32_t kMinLivePower = 10'000;
constexpr uint32_t kMaxLivePower = 5'000'000;

std::mutex lookups_mutex;
std::shared_ptr<const KnownPowerLookups> known_lookups;

// Hands out a shared copy, so the callbacks run outside lookups_mutex and stay alive even when
// set_known_power_lookups replaces them during a call.
std::shared_ptr<const KnownPowerLookups> current_lookups() {
    std::lock_guard lock(lookups_mutex);
    return known_lookups;
}

template <typename Table>
std::optional<int64_t> stored_value(store::StoreLock& store, store::EntityId entity, const Table& table) {
    // The lock covers the search and the copy of the value; the caller must not hold the store's
    // mutex already.
    std::shared_lock lock(store.mutex);
    const auto& t = table(store.data);
    auto it = t.find(entity);
    if (it == t.end()) return std::nullopt;
    return static_cast<int64_t>(it->second);
}

std::optional<int64_t> known_gear_score(store::StoreLock& store, store::EntityId entity) {
    // An installed callback has the last word: when it answers nothing, the store's table is not
    // asked.
    if (auto lookups = current_lookups(); lookups && lookups->gear_score) return lookups->gear_score(store, entity);
    return stored_value(store, entity, [](const store::DataStorage& s) -> const auto& { return s.gear_score_by_entity; });
}

std::optional<int64_t> known_combat_power(store::StoreLock& store, store::EntityId entity) {
    if (auto lookups = current_lookups(); lookups && lookups->combat_power) return lookups->combat_power(store, entity);
    return stored_value(store, entity,
                        [](const store::DataStorage& s) -> const auto& { return s.combat_power_by_entity; });
}

bool accepted_opcode(uint8_t first, uint8_t second) {
    // Both families are accepted by exclusion: 03 97 passes and 02 97 does not, while in the E2
    // family 6A alone is turned away.
    if (second == 0x97) return first != 0x02 && first != 0x04 && first != 0x07 && first != 0x13 && first != 0x1D &&
                               first != 0x2A;
    if (second == 0xE2) return first != 0x6A;
    return false;
}

// A status message can start at `k` only with room for its body and one of
// the opcodes read as one.
bool may_start_at(ByteView block, int64_t k) {
    if (k < 0 || static_cast<int64_t>(block.size()) - k < kMinBody) return false;
    return accepted_opcode(block[static_cast<size_t>(k)], block[static_cast<size_t>(k + 1)]);
}

bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// "xxxxxxxx-..." names an object, not a player.
bool is_identifier(ByteView name) {
    // A dash at index 8 after eight hex digits is enough: "0a1b2c3d-x" is an identifier,
    // "abcdefgh-x" is not, because g and h are no hex digits.
    if (name.size() < 9 || name[8] != '-') return false;
    return std::all_of(name.begin(), name.begin() + 8, is_hex_digit);
}

// Counts code points, not bytes: one Hangul syllable takes three bytes and so passes the length
// byte's minimum of 2, but is still a single character. Counting stops at the second character or
// at the first sequence that does not decode.
bool has_two_characters(std::string_view text) {
    int64_t at = 0;
    int count = 0;
    while (at < static_cast<int64_t>(text.size()) && count < 2) {
        if (common::next_code_point(text, at) < 0) break;
        ++count;
    }
    return count >= 2;
}

bool valid_power(uint32_t v) { return v >= kMinLivePower && v <= kMaxLivePower; }

}  // namespace

// The new table is built before the lock is taken, so readers wait only for the pointer swap.
void set_known_power_lookups(KnownPowerLookups lookups) {
    auto shared = std::make_shared<const KnownPowerLookups>(std::move(lookups));
    std::lock_guard lock(lookups_mutex);
    known_lookups = std::move(shared);
}

// Keeps a reference to the processor and a view of the block, so both must outlive the scan.
LiveStatusScan::LiveStatusScan(StreamProcessor& processor, ByteView block)
    : processor_(processor), block_(block), n_(static_cast<int64_t>(block.size())) {}

bool LiveStatusScan::party_server(uint16_t id) {
    if (store::StoreLock* store = processor_.store.get()) return is_party_server_id(id, *store, global_);
    // Without a store only these two fixed ranges count as party servers.
    return (id >= 1001 && id <= 1018) || (id >= 2001 && id <= 2018);
}

// Every offset of a block is probed: the name's length byte turns most of
// them away before anything else is read, in a test that inlines into the
// probing loop.
[[gnu::always_inline]] inline std::optional<LiveStatusScan::Entry> LiveStatusScan::entry_at(int64_t i) {
    // The bounds come first because name_fits_at reads the byte at i + 2 without a test of its
    // own.
    if (i < 0 || i >= n_ - 4 || i + 2 >= n_ || !name_fits_at(i)) return std::nullopt;
    return entry_with_name_at(i);
}

std::optional<LiveStatusScan::Entry> LiveStatusScan::entry_with_name_at(int64_t i) {
    auto u8 = [&](int64_t at) { return block_[static_cast<size_t>(at)]; };
    // An entry is a little-endian server id, a length byte and the name: E9 03 06 gives server
    // 1001 and a six-byte name from i + 3, with end at i + 9.
    const int64_t len = u8(i + 2);
    const int64_t end = i + 3 + len;
    const auto sid = static_cast<uint16_t>(u8(i) | (u8(i + 1) << 8));
    if (!party_server(sid)) return std::nullopt;
    // The bytes FA 02 00 00 00 00 right before the server id rule the entry out.
    if (i >= 6 && peek_u32_le(block_, i - 6) == 762 && u8(i - 2) == 0 && u8(i - 1) == 0) {
        return std::nullopt;
    }
    const ByteView raw = block_.subspan(static_cast<size_t>(i + 3), static_cast<size_t>(len));
    if (!is_valid_utf8(raw) || is_identifier(raw)) return std::nullopt;
    auto name = clean_nickname(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    // Characters are counted after cleaning, while the entry's end comes from the raw length, so
    // cleaning cannot shift where the facts are read.
    if (!name || !has_two_characters(*name)) return std::nullopt;
    Entry entry;
    entry.at = i;
    entry.end = end;
    entry.sid = sid;
    entry.name = std::move(*name);
    collect(entry);
    return entry;
}

// Whatever does not depend on where the message starts: the first form, the
// combat power and the forward scan.
void LiveStatusScan::collect(Entry& x) {
    auto u16 = [&](int64_t at) {
        return static_cast<uint16_t>(block_[static_cast<size_t>(at)] | (block_[static_cast<size_t>(at + 1)] << 8));
    };
    auto u32 = [&](int64_t at) { return peek_u32_le(block_, at); };
    const int64_t e = x.end;
    // The first form is three 32-bit values right after the name: job, level, gear. They are taken
    // together or not at all: 12, 45, 2500 fits, but 12, 45, 50 sets none of them because the gear
    // is below 100.
    if (e + 13 <= n_) {
        const uint32_t job = u32(e), level = u32(e + 4), gear = u32(e + 8);
        if (job >= 1 && job <= 40 && level >= 1 && level <= 99 && gear >= 100 && gear <= 9'999) {
            x.job = job;
            x.level = level;
            x.gear = gear;
        }
    }

    // When the name's own server id is repeated right after it, the power is read six bytes after
    // the name's end. Otherwise two looser patterns are searched.
    if (e + 10 <= n_ && u16(e) == x.sid && valid_power(u32(e + 6))) {
        x.power = u32(e + 6);
    } else {
        const int64_t last = std::min(e + 48, n_ - 6);
        // This pass wants a server id, two more bytes, a kind of 3 or 4, then the power. It covers
        // the whole window before the next pass starts, so a match here wins over a looser match
        // at an earlier offset.
        for (int64_t j = e; j <= last && !x.power; ++j) {
            if (!is_valid_server_id(u16(j)) || j + 4 >= n_) continue;
            const uint8_t kind = block_[static_cast<size_t>(j + 4)];
            if ((kind == 3 || kind == 4) && j + 9 <= n_ && valid_power(u32(j + 5))) x.power = u32(j + 5);
        }
        // Here the kind follows the server id directly, and the power starts either right after
        // the kind or one byte later, tried in that order.
        for (int64_t j = e; j <= last && !x.power; ++j) {
            if (!is_valid_server_id(u16(j)) || j + 2 >= n_) continue;
            const uint8_t kind = block_[static_cast<size_t>(j + 2)];
            if (kind != 3 && kind != 4) continue;
            if (j + 3 <= n_ - 4 && valid_power(u32(j + 3))) {
                x.power = u32(j + 3);
            } else if (j + 4 <= n_ - 4 && valid_power(u32(j + 4))) {
                x.power = u32(j + 4);
            }
        }
    }

    const int64_t hi = std::min(e + 30, n_ - 3);
    // Walks byte by byte, since the values need not be aligned. The first value in 100..9,999
    // becomes the gear, and larger ones are passed over; the only level recognised here is 45.
    // After a match of the first form both fields are set and the loop changes nothing.
    for (int64_t p = e; p < hi; ++p) {
        const uint32_t v = u32(p);
        if (x.gear == 0 && v >= 100) {
            if (v <= 9'999) x.gear = v;
        } else if (v == 45 && x.level == 0) {
            x.level = 45;
        }
    }
    // The backward scan has not looked anywhere yet.
    x.low = std::min(e - 2, n_ - 3);
    // Fields already known seed the backward state: scan_back fills only zeros, so their offsets
    // stay -1 and find takes them from the entry itself.
    x.job_found = x.job;
    x.level_found = x.level;
    x.gear_found = x.gear;
}

// Extends the backward scan down to `bound`; the state it reaches depends
// only on how far down it went, so later messages read it from the marks.
void LiveStatusScan::scan_back(Entry& x, int64_t bound) {
    // Goes from high offsets to low and keeps the first hit of each field, so the value nearest
    // the name's end wins. Moving low along with p lets a later call resume there instead of
    // reading the same bytes again.
    for (int64_t p = x.low - 1; p >= bound; --p) {
        x.low = p;
        if (p + 3 >= n_) continue;
        const uint32_t v = peek_u32_le(block_, p);
        bool job_rule = true;
        if (x.gear_found == 0 && v >= 100) {
            if (v <= 9'999) {
                x.gear_found = v;
                x.gear_at = p;
            }
        } else if (x.level_found == 0 && v == 45) {
            x.level_found = 45;
            x.level_at = p;
            job_rule = false;
        }
        if (job_rule && x.job_found == 0 && v >= 1 && v <= 40) {
            x.job_found = v;
            x.job_at = p;
        }
    }
}

namespace {

typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// What an entry's first three bytes must show before anything else is read:
// a party server id's high byte (every such id lies in 1001..2599, high
// bytes 3 to 10) and a name length of 2 to 36.
bool may_hold_entry(uint8_t id_high, uint8_t name_length) {
    // The subtraction wraps in one byte, so one comparison tests both ends of a range: a high byte
    // of 2 becomes 255 and fails, 3 becomes 0 and 10 becomes 7, and both pass.
    return static_cast<uint8_t>(id_high - 3) <= 7 && static_cast<uint8_t>(name_length - 2) <= 34;
}

}  // namespace

// Most blocks hold no name at all: sixteen offsets are tested at once.
int64_t LiveStatusScan::next_candidate(int64_t i, int64_t end) const {
    const uint8_t* data = block_.data();
    // Lane j stands for offset i + j: one load holds the high bytes of the server ids, the other
    // the length bytes. The second load ends at i + 17, hence the need for 18 bytes.
    for (; i < end && i + 18 <= n_; i += 16) {
        Bytes16 high, length;
        std::memcpy(&high, data + i + 1, 16);
        std::memcpy(&length, data + i + 2, 16);
        const Bytes16 hit = (Bytes16)((Bytes16)(high - 3) <= 7) & (Bytes16)((Bytes16)(length - 2) <= 34);
        uint64_t halves[2];
        std::memcpy(halves, &hit, 16);
        if (halves[0] == 0 && halves[1] == 0) continue;
        // Each lane that fits is all ones, so the lowest set bit divided by 8 gives the first such
        // lane on a little-endian machine. If lane 10 is the first, halves[0] is zero and
        // halves[1] has its lowest bit at 16: 8 + 16 / 8 = 10.
        const int64_t at = i + (halves[0] != 0 ? std::countr_zero(halves[0]) / 8 : 8 + std::countr_zero(halves[1]) / 8);
        // A group of sixteen may reach past end, so a hit beyond it must not be reported.
        return std::min(at, end);
    }
    for (; i < end; ++i) {
        if (may_hold_entry(data[i + 1], data[i + 2])) return i;
    }
    return i;
}

LiveStatusScan::Entry* LiveStatusScan::next_entry(int64_t from) {
    // One name can serve several messages before it: with opcodes at 10 and 20 and a name at 40,
    // both searches, from 14 and from 24, get the same entry. The pointer leads into found_ and
    // holds only until a later search replaces it.
    if (found_ && found_->at >= from) return &*found_;
    found_.reset();
    // Offsets the candidate test turns away could hold no entry: they count
    // as tried.
    const int64_t end = n_ - 4;
    for (probe_ = std::max(probe_, from); (probe_ = next_candidate(probe_, end)) < end; ++probe_) {
        if (auto entry = entry_at(probe_)) {
            found_ = std::move(entry);
            // Steps past the offset just used, so the next search does not find this entry again.
            ++probe_;
            return &*found_;
        }
    }
    return nullptr;
}

std::optional<LiveStatusFinding> LiveStatusScan::find(int64_t k) {
    if (!may_start_at(block_, k)) return std::nullopt;
    const uint8_t first = block_[static_cast<size_t>(k)];
    const uint8_t second = block_[static_cast<size_t>(k + 1)];
    if (logging::debug_logging_active()) {
        LOG_TRACE(kLiveStatusLog, "[LIVESTATUS_TRY] op={:02X}{:02X} body_len={} hex={}", first, second, n_ - k,
                  hex_dump(block_, k, k + std::min<int64_t>(n_ - k, 50)));
    }

    // The 762 marker is looked at from body offset 6 on; nearer the opcode it
    // would overlap the opcode's 97 or E2, so one rule serves every offset.
    Entry* chosen = next_entry(k + 4) ? &*found_ : nullptr;
    if (!chosen) {
        if (logging::debug_logging_active()) {
            LOG_TRACE(kLiveStatusLog, "[LIVESTATUS_MISS] op={:02X}{:02X} no name found in {} bytes", first, second, n_ - k);
        }
        return std::nullopt;
    }

    const int64_t bound = k + 4;
    // Must run before the fields are read: it makes sure the marks cover everything down to this
    // message's bound.
    scan_back(*chosen, bound);
    LiveStatusFinding f;
    f.name = chosen->name;
    f.server_id = chosen->sid;
    f.combat_power = chosen->power;
    // A backward hit counts only if it lies inside this message. If an earlier opcode with bound
    // 14 found a job at offset 30, a later one with bound 34 sees job_at below its bound and
    // reports 0. Level and gear follow the same rule.
    f.job_code = chosen->job ? chosen->job : (chosen->job_at >= bound ? chosen->job_found : 0);
    f.level = chosen->level ? chosen->level : (chosen->level_at >= bound ? chosen->level_found : 0);
    f.gear_score = chosen->gear ? chosen->gear : (chosen->gear_at >= bound ? chosen->gear_found : 0);
    return f;
}

void LiveStatusScan::decode(int64_t k) {
    auto found = find(k);
    if (!found) return;
    const LiveStatusFinding& f = *found;
    // A name with nothing but a level is dropped, since the level is not stored.
    if (f.combat_power == 0 && f.gear_score == 0 && f.job_code == 0) return;
    store::StoreLock* store = processor_.store.get();
    if (!store) return;
    // Nothing else writes the store between two offsets of one block, so a
    // repeat would change nothing.
    if (applied_ && *applied_ == f) return;
    // Set before the name is looked up, so a repeated finding without an entity skips the lookup
    // as well.
    applied_ = f;

    const auto entity = store::player_id_by_name(*store, f.name);
    if (!entity) {
        if (logging::debug_logging_active()) {
            LOG_TRACE(kLiveStatusLog, "[LIVESTATUS] skip roster/stat bind for '{}' — no combat entity (guild/noise)", f.name);
        }
        return;
    }
    // A job code without a known class leaves the class alone, but gear score and combat power are
    // still handled below.
    if (const store::ClassIndex cls = store::class_of_job_id(f.job_code); cls != store::kUnknownClass) {
        store::record_class_by_name(*store, f.name, cls, false);
    }
    if (f.gear_score > 0) {
        // The name is resolved again before each write, so the value goes to the entity the name
        // stands for at that moment.
        if (const auto again = store::player_id_by_name(*store, f.name)) {
            const auto known = known_gear_score(*store, *again);
            // A known zero counts as no reading and is replaced; any other known value stays, even
            // when the message shows a different one.
            if (!known || *known == 0) store::record_gear_score(*store, *again, f.gear_score);
        }
    }
    if (f.combat_power > 0) {
        if (const auto again = store::player_id_by_name(*store, f.name)) {
            const auto known = known_combat_power(*store, *again);
            if (!known || *known == 0) store::record_combat_power(*store, *again, f.combat_power);
        }
    }
    const uint8_t first = block_[static_cast<size_t>(k)];
    const uint8_t second = block_[static_cast<size_t>(k + 1)];
    LOG_INFO(kLiveStatusLog, "[LIVESTATUS] op={:02X}{:02X} name='{}' cp={} gs={} job={} level={} srv={}", first, second, f.name,
             f.combat_power, f.gear_score, f.job_code, f.level, f.server_id);
}

// For a single message: each call builds its own scan, so neither the name search nor the check
// for repeats carries over to the next call.
void decode_live_status(StreamProcessor& processor, ByteView buffer, int64_t opcode_offset) {
    // Nearly every frame: no scan to set up.
    if (!may_start_at(buffer, opcode_offset)) return;
    LiveStatusScan scan(processor, buffer);
    scan.decode(opcode_offset);
}

}  // namespace protocol
