/*
 * Reads small values out of payload bytes and supplies helpers for logging and the assist gate.
 * The readers test bounds before they touch a byte and report a mismatch through an empty result
 * or the position where the name should have begun, so a caller can try another layout. The
 * helpers that ask the store accept a null handle and hold its shared lock while they read. The
 * one state kept here is the table of log counts per opcode.
 */
#include "protocol/payload_readers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/unicode_text.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

// Counted in bytes, not characters; both short-name readers use it.
constexpr int64_t kMaxShortName = 36;
constexpr uint32_t kOpcodeLogBudget = 400;

// Checks nothing: the caller must have shown that the range lies inside the data, since a negative
// argument would turn into a huge size_t.
ByteView slice(ByteView data, int64_t from, int64_t count) {
    return data.subspan(static_cast<size_t>(from), static_cast<size_t>(count));
}

// A varint of at most five bytes whose fifth byte is at most 15, inside the
// data; advances `pos`.
std::optional<uint32_t> read_bounded_varint(ByteView data, int64_t& pos) {
    // The cursor moves only on success, so a failed read leaves it where it was. Example: AC 02
    // gives 0x2C + (2 << 7) = 300 and advances by 2.
    const auto n = static_cast<int64_t>(data.size());
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        if (pos + i >= n) return std::nullopt;
        const uint8_t byte = data[static_cast<size_t>(pos + i)];
        if (i == 4) {
            // Four bytes have filled bits 0 to 27, so only four bits are left; a larger fifth byte
            // would overflow 32 bits or ask for a sixth byte.
            if (byte > 15) return std::nullopt;
            value |= static_cast<uint32_t>(byte) << 28;
            pos += 5;
            return value;
        }
        value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            pos += i + 1;
            return value;
        }
    }
    return std::nullopt;
}

// First character an ASCII letter or digit, or a non-ASCII alphabetic or
// numeric character.
bool starts_like_a_name(std::string_view text) {
    if (text.empty()) return false;
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x80) return std::isalnum(first) != 0;
    int64_t offset = 0;
    const int32_t code_point = common::next_code_point(text, offset);
    return code_point >= 0 && (common::is_alphabetic(code_point) || common::is_numeric(code_point));
}

// The caller must pass positions that fit together, with the text starting right after the length
// byte. The length comparison comes first because it rejects most positions without looking at the
// text.
std::optional<std::string> name_probe(ByteView data, int64_t length_at, int64_t text_end, int64_t length) {
    if (data[static_cast<size_t>(length_at)] != length) return std::nullopt;
    const ByteView text = slice(data, text_end - length, length);
    if (!is_valid_utf8(text)) return std::nullopt;
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    if (!starts_like_a_name(view)) return std::nullopt;
    auto cleaned = clean_nickname(view);
    // The minimum applies to the cleaned text and counts bytes, so a single three-byte character
    // passes.
    if (!cleaned || cleaned->size() < 2) return std::nullopt;
    return cleaned;
}

}  // namespace

// A skipped zero byte stays skipped even when no name follows: 00 00 at position 0 answers 1,
// while 00 03 41 62 63 answers 5. A position outside the data comes back unchanged.
int64_t skip_short_name(ByteView data, int64_t pos) {
    const auto n = static_cast<int64_t>(data.size());
    if (pos < 0 || pos >= n) return pos;
    if (data[static_cast<size_t>(pos)] == 0) {
        ++pos;
        if (pos >= n) return pos;
    }
    const int64_t length = data[static_cast<size_t>(pos)];
    if (length >= 1 && length <= kMaxShortName && pos + 1 + length <= n &&
        is_valid_utf8(slice(data, pos + 1, length))) {
        return pos + 1 + length;
    }
    return pos;
}

std::optional<std::string> find_name_before(ByteView data, int64_t end, int64_t lower_bound) {
    end = std::min<int64_t>(end, static_cast<int64_t>(data.size()));
    // At each length probe A goes before probe B. For 03 41 62 63 00 with `end` 5, length 3 fails
    // in A, which sees 41 as the length byte, and succeeds in B, which sees 03 at position 0.
    for (int64_t length = 2; length <= kMaxShortName; ++length) {
        // Probe A: the name ends at `end`; probe B: one byte before it.
        if (length < end && end - length - 1 >= lower_bound && end - length - 1 >= 0) {
            if (auto name = name_probe(data, end - length - 1, end, length)) return name;
        }
        if (length + 1 < end && end - length - 2 >= lower_bound && end - length - 2 >= 0) {
            if (auto name = name_probe(data, end - length - 2, end - 1, length)) return name;
        }
    }
    return std::nullopt;
}

std::optional<HpMpBody> decode_hp_mp_body(ByteView payload) {
    int64_t pos = 0;
    const auto entity = read_bounded_varint(payload, pos);
    if (!entity) return std::nullopt;
    const auto current = read_bounded_varint(payload, pos);
    if (!current) return std::nullopt;
    const auto maximum = read_bounded_varint(payload, pos);
    if (!maximum) return std::nullopt;
    // The varints vary in width, so the expected size follows from the cursor: widths 2, 1 and 1
    // need a payload of 29 bytes. Passing this test also means the payload is not empty when its
    // last byte is read.
    if (static_cast<int64_t>(payload.size()) != pos + 25) return std::nullopt;
    if (*entity < 1 || *entity > 9'999'999 || *maximum == 0 || *maximum < *current) return std::nullopt;
    const uint8_t last = payload.back();
    if (last > 1) return std::nullopt;
    return HpMpBody{*entity, *current, *maximum, last == 1};
}

std::optional<Position3> read_position(ByteView data, int64_t offset) {
    if (offset < 0 || offset + 12 > static_cast<int64_t>(data.size())) return std::nullopt;
    float values[3];
    for (int i = 0; i < 3; ++i) {
        const uint32_t bits = peek_u32_le(data, offset + 4 * i);
        std::memcpy(&values[i], &bits, sizeof bits);
        // NaN compares false against the limit, so the finite test is what rejects it. One bad
        // coordinate discards the whole position.
        if (!std::isfinite(values[i]) || std::fabs(values[i]) > 1'000'000.0f) return std::nullopt;
    }
    return Position3{values[0], values[1], values[2]};
}

bool take_opcode_log_slot(uint8_t first, uint8_t second) {
    static std::mutex mutex;
    static std::map<std::pair<uint8_t, uint8_t>, uint32_t> opcode_log_counts;
    std::lock_guard lock(mutex);
    uint32_t& count = opcode_log_counts[{first, second}];
    // The count stops at the budget instead of running on, so it can't wrap round and open the log
    // again.
    if (count >= kOpcodeLogBudget) return false;
    ++count;
    return true;
}

bool is_assist_relevant(const store::StoreLock* store, uint32_t actor, uint32_t /*target*/) {
    if (!store) return false;
    std::shared_lock lock(store->mutex);
    const store::DataStorage& s = store->data;
    // The general switch overrides the two specific ones below.
    if (!s.assist_enabled) return false;
    // The store keeps no local-only switch, so a passing actor is relevant.
    return s.bosses.contains(actor) ? s.boss_assist_enabled : s.player_assist_enabled;
}

std::string describe_entity(const store::StoreLock* store, uint32_t entity) {
    std::string text = "e=" + std::to_string(entity);
    if (!store) return text;
    // Held to the end, so that mob code, boss mark and HP come from the same state of the store.
    std::shared_lock lock(store->mutex);
    const store::DataStorage& s = store->data;
    const auto code = s.mob_codes.find(entity);
    if (code == s.mob_codes.end()) return text;
    text += " mob=" + std::to_string(code->second);
    if (s.bosses.contains(entity)) text += " boss";
    const auto hp = s.current_hp.find(entity);
    const auto max_hp = s.max_hp.find(entity);
    // The share needs both values, and a positive maximum keeps the division valid; 250 of 1000
    // prints as 25.0%.
    if (hp != s.current_hp.end() && hp->second >= 0 && max_hp != s.max_hp.end() && max_hp->second > 0) {
        char share[48];
        std::snprintf(share, sizeof share, " hp=%.1f%%",
                      static_cast<double>(hp->second) * 100.0 / static_cast<double>(max_hp->second));
        text += share;
    }
    return text;
}

}  // namespace protocol
