/*
 * Finds player names in frames by byte patterns and binds them to entity ids in the store.
 * scan_frame_names first notes which marker bytes a frame holds, then runs only the scans those
 * bytes allow: anchored names, marked names, and one walk that tries the three record forms at
 * each position. The first of these three stages to bind something ends the search. Apart from
 * that, the 0B 94 and 09 94 messages are read by their own handler, and read_flagged_u32 reads one
 * value with optional fields around it. The binding code takes the store's mutex itself, so
 * callers must not hold it.
 */
#include "protocol/decoders/nickname_scans.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode_text.h"
#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/nickname.h"
#include "protocol/payload_readers.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kNicknameScansLog = "protocol::nickname_scans";

// Measured from the first byte after the anchor's varint and compared with less-than: with the
// varint ending before offset 10, a 07 at offset 74 is in reach and one at 75 is not.
constexpr int64_t kAnchorReach = 65;

// Checks the text only; the caller must already know that the range lies inside the frame.
bool utf8_at(ByteView bytes, int64_t pos, int64_t length) {
    return is_valid_utf8(bytes.subspan(static_cast<size_t>(pos), static_cast<size_t>(length)));
}

// ASCII letter or digit, "[", or a non-ASCII alphabetic or numeric character.
bool first_character_fits(std::string_view text) {
    if (text.empty()) return false;
    // The cast matters twice: a negative char would slip under the 0x80 test, and std::isalnum is
    // undefined for negative values.
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x80) return std::isalnum(first) != 0 || first == '[';
    int64_t offset = 0;
    const int32_t cp = common::next_code_point(text, offset);
    return cp >= 0 && (common::is_alphabetic(cp) || common::is_numeric(cp));
}

// The name of scans 3 to 5: UTF-8, a fitting first character, at least two
// bytes once cleaned.
std::optional<std::string> scan_name(ByteView frame, int64_t pos, int64_t length) {
    if (pos < 0 || length < 1 || pos + length > size_of(frame) || !utf8_at(frame, pos, length)) return std::nullopt;
    const std::string_view raw = text_at(frame, pos, length);
    if (!first_character_fits(raw)) return std::nullopt;
    auto cleaned = clean_nickname(raw);
    // The minimum is in bytes: a lone ASCII letter fails here, while a single three-byte character
    // passes.
    if (!cleaned || cleaned->size() < 2) return std::nullopt;
    return cleaned;
}

// One character from the Han or Hangul ranges is enough; kana are not among them. Text that fails
// to decode before such a character answers false. Scan 2 uses this to decide whether a lone name
// can be trusted.
bool is_cjk(std::string_view text) {
    int64_t offset = 0;
    while (offset < static_cast<int64_t>(text.size())) {
        const int32_t cp = common::next_code_point(text, offset);
        if (cp < 0) return false;
        if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
            (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF)) {
            return true;
        }
    }
    return false;
}

void bind_with_tag(store::StoreLock& store, uint32_t entity, const std::string& name, std::string_view raw) {
    store::bind_nickname_locked(store, entity, name);
    // The tag is read from the raw text, separately from the cleaned name that is bound.
    if (const auto tag = server_tag_of(raw)) store::record_server_tag(store, entity, std::string(*tag));
}

// The varint whose last byte is at `last`, one to three bytes, shortest
// first, with a value in 100..9,999,999.
std::optional<uint32_t> varint_ending_at(ByteView frame, int64_t last) {
    // The last byte of a varint has its high bit clear; without that no varint can end here.
    if (last < 0 || at(frame, last) >= 0x80) return std::nullopt;
    uint32_t value = at(frame, last);
    for (int width = 1; width <= 3; ++width) {
        if (width > 1) {
            const int64_t pos = last - width + 1;
            if (pos < 0 || at(frame, pos) < 0x80) return std::nullopt;
            // Walking backward, each earlier byte supplies the next lower seven bits. For AC 02
            // the first round gives 2, which is too small, and the second gives 2 * 128 + 44 =
            // 300.
            value = (value << 7) | (at(frame, pos) & 0x7F);
        }
        // The shortest fitting reading wins: in 85 64 the last byte alone is already 100, so the
        // 85 before it is not taken in.
        if (value >= 100 && value <= kMaxEntityId) return value;
    }
    return std::nullopt;
}

// Scan 1: a 07 name within 64 bytes after an entity anchored by 0x36.
bool scan_anchored_names(StreamProcessor& processor, ByteView frame) {
    const int64_t total = size_of(frame);
    uint32_t anchor = 0;  // 0: no anchor
    int64_t anchor_end = 0;
    for (int64_t i = 0; i < total; ++i) {
        // With no anchor in reach a name cannot bind: only the next 0x36 matters.
        if (anchor == 0 || i - anchor_end >= kAnchorReach) {
            i = find_byte(frame, i, 0x36);
            if (i < 0) break;
        }
        const uint8_t byte = at(frame, i);
        if (byte == 0x36) {
            // A 0x36 after 40 or 44 is no anchor; the previous anchor stays in force.
            if (i > 0 && (at(frame, i - 1) == 0x40 || at(frame, i - 1) == 0x44)) continue;
            const VarintRead v = peek_varint(frame, i + 1);
            // A 0x36 without a usable id clears the anchor, so that a name after it is not bound
            // to the entity before it.
            if (v.ok() && v.value >= 100) {
                anchor = v.value;
                anchor_end = i + 1 + v.length;
            } else {
                anchor = 0;
            }
        } else if (byte == 0x07 && i + 1 < total) {
            const int64_t length = at(frame, i + 1);
            if (length < 1 || length > 36 || i + 2 + length > total || !utf8_at(frame, i + 2, length)) continue;
            // Only a gate: bind_name_from_packet cleans the text again before it binds.
            if (!clean_nickname(text_at(frame, i + 2, length))) continue;
            // When the bind is refused, for example because the entity already has a name, the
            // walk goes on to later names and anchors.
            if (anchor != 0 && i - anchor_end < kAnchorReach &&
                bind_name_from_packet(processor, frame, anchor, i + 2, length)) {
                return true;
            }
        }
    }
    return false;
}

// The best candidate for one entity within a frame. The raw length is kept because cleaning may
// change the size, and it decides between two candidates.
struct MarkedName {
    uint32_t entity = 0;
    std::string cleaned;
    int64_t raw_length = 0;
};

// Scan 2: names behind an F0..FF A3/03 marker, the entity just before it.
bool scan_marked_names(StreamProcessor& processor, store::StoreLock& store, ByteView frame) {
    const int64_t total = size_of(frame);
    std::vector<MarkedName> entries;
    // Starts at 1 because the entity's varint needs at least one byte before the marker.
    int64_t p = 1;
    while (p + 2 < total) {
        p = find_byte_from_f0(frame, p);
        if (p < 0 || p + 2 >= total) break;
        if (at(frame, p + 1) != 0xA3 && at(frame, p + 1) != 0x03) {
            ++p;
            continue;
        }
        std::optional<uint32_t> entity;
        // Starts at the farthest byte, so the longest varint that ends exactly at the marker wins:
        // with AC 02 before it, the entity is 300, not the 2 that the last byte alone would give.
        // The upper limit of 99,999 is tighter than in the other scans.
        for (int64_t s = std::max<int64_t>(p - 8, 0); s < p; ++s) {
            const VarintRead v = peek_varint(frame, s);
            if (v.ok() && s + v.length == p && v.value >= 100 && v.value <= 99'999) {
                entity = v.value;
                break;
            }
        }
        const int64_t length = at(frame, p + 2);
        if (!entity || length < 1 || length > 36 || p + 3 + length > total) {
            ++p;
            continue;
        }
        if (utf8_at(frame, p + 3, length)) {
            if (auto cleaned = clean_nickname(text_at(frame, p + 3, length))) {
                auto it = std::find_if(entries.begin(), entries.end(),
                                       [&](const MarkedName& e) { return e.entity == *entity; });
                if (it == entries.end()) {
                    entries.push_back({*entity, std::move(*cleaned), length});
                } else if (length > it->raw_length) {
                    it->cleaned = std::move(*cleaned);
                    it->raw_length = length;
                }
            }
        }
        // Jumps over the name even when its text was refused, whereas a marker without an entity
        // or with a bad length moves the walk by one byte only.
        p += 3 + length;
    }
    if (entries.empty()) return false;

    bool bound = false;
    auto bind_unnamed = [&](const MarkedName& e) {
        // A name the store already has is left alone and does not count as bound.
        if (const auto name = store::player_name_of(store, e.entity); name && !name->empty()) return;
        // bind_nickname works on the bare data, so the lock has to be held around it.
        std::unique_lock lock(store.mutex);
        store::bind_nickname(store.data, e.entity, e.cleaned, false, false);
        bound = true;
    };
    // Two or more entities in one frame support each other and are bound without further proof. A
    // lone name needs Han or Hangul text, a part in combat or a known summon owner. Failing that
    // it is only remembered as unconfirmed, and the false answer lets the record scans try the
    // frame too.
    if (entries.size() >= 2) {
        for (const auto& e : entries) bind_unnamed(e);
    } else {
        const MarkedName& e = entries.front();
        if (is_cjk(e.cleaned) || store::took_part_in_combat(store, e.entity) ||
            store::summon_owner_of(store, e.entity)) {
            bind_unnamed(e);
        } else {
            store::remember_unconfirmed_name(store, e.entity, e.cleaned);
        }
    }
    (void)processor;
    return bound;
}

// Scan 4 at p: 0F 1D 37, an entity, then the first 00 00 name within 500 bytes.
bool try_record_1d37(store::StoreLock& store, ByteView frame, int64_t p) {
    const int64_t total = size_of(frame);
    if (p + 3 > total || at(frame, p) != 0x0F || at(frame, p + 1) != 0x1D || at(frame, p + 2) != 0x37) return false;
    const VarintRead v = peek_varint(frame, p + 3);
    if (!v.ok() || v.value < 100 || v.value > kMaxEntityId) return false;
    const int64_t e = p + 3 + v.length;
    // Leaves room for two zero bytes, a length and at least one name byte.
    if (e + 3 >= total) return false;
    const int64_t limit = std::min(e + 500, total);
    for (int64_t q = e; q <= limit - 4; ++q) {
        if (at(frame, q) == 0x00 && at(frame, q + 1) == 0x00) {
            const int64_t length = at(frame, q + 2);
            if (length >= 2 && length <= 36) {
                // scan_name checks that the name fits into the frame; when it refuses, the search
                // moves on by one byte.
                if (auto name = scan_name(frame, q + 3, length)) {
                    bind_with_tag(store, v.value, *name, text_at(frame, q + 3, length));
                    return true;
                }
            }
        } else if (at(frame, q) == 0x06 && at(frame, q + 1) == 0x00 && at(frame, q + 2) == 0x36) {
            // 06 00 36 before any name ends the search, so a name beyond it is not given to this
            // entity.
            return false;
        }
    }
    return false;
}

// Scan 5 at p: 00/04 4C, an entity, a name right before 06 00 36. Answers
// where the walk goes on, or nothing when the record does not fit.
std::optional<int64_t> try_record_4c(store::StoreLock& store, ByteView frame, int64_t p) {
    const int64_t total = size_of(frame);
    if (p + 2 > total || (at(frame, p) != 0x00 && at(frame, p) != 0x04) || at(frame, p + 1) != 0x4C) {
        return std::nullopt;
    }
    const VarintRead v = peek_varint(frame, p + 2);
    if (!v.ok() || v.value < 100 || v.value > kMaxEntityId) return std::nullopt;
    const int64_t varint_end = p + 2 + v.length;
    // The two bytes held back keep the reads at t + 1 and t + 2 inside the frame.
    const int64_t limit = std::min(p + 130, total - 2);
    if (varint_end >= limit) return std::nullopt;
    for (int64_t t = varint_end; t < limit; ++t) {
        if (at(frame, t) != 0x06 || at(frame, t + 1) != 0x00 || at(frame, t + 2) != 0x36) continue;
        // The name's length is not known from this side, so each length is tried until the byte
        // before the name agrees. With 06 00 36 at 50 and length 6, the name fills 44 to 49 and
        // its length byte must be at 43. The shortest fit wins.
        for (int64_t length = 2; length <= 36; ++length) {
            const int64_t length_at = t - length - 1;
            if (length_at <= p + 2 || at(frame, length_at) != length) continue;
            auto name = scan_name(frame, t - length, length);
            if (!name) continue;
            const std::string_view raw = text_at(frame, t - length, length);
            // A name that find_name_before reports takes the place of this one, while the server
            // tag still comes from the text right before 06 00 36.
            if (auto earlier = find_name_before(frame, length_at, varint_end)) name = std::move(earlier);
            bind_with_tag(store, v.value, *name, raw);
            return t + 1;
        }
        // Only the first 06 00 36 is considered: if no name ends there, the record is given up.
        return std::nullopt;
    }
    return std::nullopt;
}

// Scan 3 at p: E0/E2 07 name; answers the position after the name (and one
// more short name) when it bound.
std::optional<int64_t> try_e0_name(store::StoreLock& store, ByteView frame, int64_t p) {
    const int64_t total = size_of(frame);
    // The caller guarantees p + 2 < total, so the marker and the length are read without a test
    // here.
    if ((at(frame, p) != 0xE0 && at(frame, p) != 0xE2) || at(frame, p + 1) != 0x07) return std::nullopt;
    const int64_t length = at(frame, p + 2);
    if (length < 2 || length > 36 || p + 3 + length > total) return std::nullopt;
    const auto name = scan_name(frame, p + 3, length);
    if (!name) return std::nullopt;
    // The entity has to end right before the marker. At p = 0 there is no such byte, and
    // varint_ending_at answers nothing for -1.
    const auto entity = varint_ending_at(frame, p - 1);
    if (!entity) return std::nullopt;
    bind_with_tag(store, *entity, *name, text_at(frame, p + 3, length));
    return skip_short_name(frame, p + 3 + length);
}

// Whether any of the eight bytes at `pos` is 07, 1D or 4C.
bool record_byte_in_word(ByteView frame, int64_t pos) {
    constexpr uint64_t kOnes = 0x0101'0101'0101'0101ULL;
    constexpr uint64_t kHighs = 0x8080'8080'8080'8080ULL;
    // Nonzero exactly when some byte of v is zero. A borrow can also flag a byte above a real
    // zero, which does no harm because only the presence of a zero matters.
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    uint64_t word = 0;
    std::memcpy(&word, frame.data() + pos, 8);
    // XOR with a repeated byte turns each match into zero, so three zero tests cover the three
    // values.
    return (has_zero(word ^ (kOnes * 0x07)) | has_zero(word ^ (kOnes * 0x1D)) | has_zero(word ^ (kOnes * 0x4C))) != 0;
}

bool scan_record_names(store::StoreLock& store, ByteView frame) {
    const int64_t total = size_of(frame);
    bool bound = false;
    int64_t p = 0;
    while (p + 2 < total) {
        // Eight positions at a time while none of their second bytes fits.
        if (p + 9 <= total && !record_byte_in_word(frame, p + 1)) {
            // The word at p + 1 holds the second bytes of positions p to p + 7, so none of these
            // eight can start a record.
            p += 8;
            continue;
        }
        // Every record above has 07, 1D or 4C as its second byte: most
        // positions are passed over on that one byte.
        if (const uint8_t second = at(frame, p + 1); second != 0x07 && second != 0x1D && second != 0x4C) {
            ++p;
            continue;
        }
        if (const auto next = try_e0_name(store, frame, p)) {
            bound = true;
            p = *next;
            // The walk has just jumped past a name, and the next two tests run at the new position
            // in the same round, so the end must be checked again.
            if (p + 2 >= total) break;
        }
        // A bound 1D 37 record does not move the walk: the positions after it are still tried one
        // by one.
        if (try_record_1d37(store, frame, p)) bound = true;
        if (const auto next = try_record_4c(store, frame, p)) {
            bound = true;
            p = *next;
            continue;
        }
        ++p;
    }
    return bound;
}

// The bytes each scan needs before it can bind anything, as bits of one
// mask. Most frames (damage above all) hold none of them: one pass over the
// frame, sixteen bytes at a time, spares them the three scans.
enum NameByte : uint8_t {
    kName07 = 1,      // scan 1's name and scan 3's E0/E2 record
    kAnchor36 = 2,    // scan 1's anchor
    kMarkA3 = 4,      // scan 2's A3 or 03 after its flag byte
    kRecord1D4C = 8,  // scans 4 and 5
};

typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Comparison lanes are all ones or all zeros, so any nonzero half means at least one match.
bool any_set(Bytes16 v) {
    uint64_t halves[2];
    std::memcpy(halves, &v, 16);
    return (halves[0] | halves[1]) != 0;
}

uint8_t name_bytes_of(ByteView frame) {
    const size_t n = frame.size();
    Bytes16 name{}, anchor{}, mark{}, record{};
    // Collects the matches of one chunk into the four running masks; only whether a byte occurred
    // is kept, not where.
    const auto take = [&](const uint8_t* at) {
        Bytes16 v;
        std::memcpy(&v, at, 16);
        name |= (Bytes16)(v == 0x07);
        anchor |= (Bytes16)(v == 0x36);
        mark |= (Bytes16)((v == 0xA3) | (v == 0x03));
        record |= (Bytes16)((v == 0x1D) | (v == 0x4C));
    };
    if (n < 16) {
        // Zero bytes are none of those sought: a short frame is padded with them.
        uint8_t padded[16] = {};
        std::copy(frame.begin(), frame.end(), padded);
        take(padded);
    } else {
        // The last sixteen bytes may overlap the chunks before them: a byte
        // seen twice is still one byte seen.
        take(frame.data() + n - 16);
        // Stops before the final chunk, which is already done: for 40 bytes the tail covers 24 to
        // 39, and the loop takes the chunks at 0 and 16. A frame of exactly 16 bytes never enters
        // it.
        for (size_t i = 0; i + 16 < n; i += 16) take(frame.data() + i);
    }
    if (!any_set(name | anchor | mark | record)) return 0;
    return static_cast<uint8_t>((any_set(name) ? kName07 : 0) | (any_set(anchor) ? kAnchor36 : 0) |
                                (any_set(mark) ? kMarkA3 : 0) | (any_set(record) ? kRecord1D4C : 0));
}

// The scans that the bytes seen leave possible. Out of line: the common frame
// holds none of those bytes and pays nothing for these scans' set-up.
[[gnu::noinline]] bool scan_seen_names(StreamProcessor& processor, store::StoreLock& store, ByteView frame,
                                       uint8_t seen) {
    // A scan passed over here could have bound nothing and changes nothing
    // when it binds nothing.
    if ((seen & (kAnchor36 | kName07)) == (kAnchor36 | kName07) && scan_anchored_names(processor, frame)) return true;
    if ((seen & kMarkA3) != 0 && scan_marked_names(processor, store, frame)) return true;
    return (seen & (kName07 | kRecord1D4C)) != 0 && scan_record_names(store, frame);
}

}  // namespace

// Answers whether any name was bound; without a store, or without any marker byte, that is false
// at once.
bool scan_frame_names(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    if (!store) return false;
    const uint8_t seen = name_bytes_of(frame);
    return seen != 0 && scan_seen_names(processor, *store, frame, seen);
}

bool bind_name_from_packet(StreamProcessor& processor, ByteView frame, uint32_t entity, int64_t name_offset,
                           int64_t name_length) {
    store::StoreLock* store = processor.store.get();
    if (!store) return false;
    // An entity that already has a name, or that has a summon owner, is left as it is, so this
    // path does not replace a name.
    if (store::player_name_of(*store, entity) || store::summon_owner_of(*store, entity)) return false;
    if (name_length < 1 || name_length > 36 || name_offset < 0 || name_offset + name_length > size_of(frame)) {
        return false;
    }
    if (!utf8_at(frame, name_offset, name_length)) return false;
    const auto cleaned = clean_nickname(text_at(frame, name_offset, name_length));
    if (!cleaned) return false;
    std::unique_lock lock(store->mutex);
    store::bind_nickname(store->data, entity, *cleaned, false, false);
    return true;
}

void handle_player_metadata_names(StreamProcessor& processor, ByteView frame) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const int64_t total = size_of(frame);
    const int o = frame_header_length(frame);
    // The opcode sits right after the frame header. No header, a frame too short for both opcode
    // bytes, or a second byte other than 94 ends the handler.
    if (o == 0 || o + 2 > total || at(frame, o + 1) != 0x94) return;
    const uint8_t first = at(frame, o);
    std::optional<uint32_t> entity;
    std::string_view raw;
    std::optional<std::string> name;
    const char* tag = nullptr;
    if (first == 0x0B) {
        if (total - o < 19 || at(frame, o + 6) > 16) return;
        const uint32_t id = peek_u32_le(frame, o + 2);
        // The id must stand at o + 2 and again at o + 7, and be positive as a signed number: 0 and
        // values from 2^31 up are refused.
        if (static_cast<int32_t>(id) <= 0 || id != peek_u32_le(frame, o + 7)) return;
        const int64_t length = at(frame, o + 15);
        if (length < 1 || length > 72 || o + 16 + length > total || !utf8_at(frame, o + 16, length)) return;
        raw = text_at(frame, o + 16, length);
        name = normalize_nickname(raw);
        entity = id;
        tag = "[0B94]";
    } else if (first == 0x09) {
        const int64_t end = std::min<int64_t>(o + 18, total - 1);
        // The id's place varies in this form, so up to twelve positions are tried. Starting at o +
        // 6 puts the first 32-bit id, at p - 4, right after the opcode.
        for (int64_t p = o + 6; p < end; ++p) {
            if (at(frame, p) >= 17) continue;
            const uint32_t id = peek_u32_le(frame, p - 4);
            if (static_cast<int32_t>(id) <= 0) continue;
            const VarintRead v = peek_varint(frame, p + 1);
            // The same id must follow as a varint: for 300 the bytes are 2C 01 00 00, one byte
            // below 17, then AC 02. This agreement of two encodings is what marks the position as
            // genuine.
            if (!v.ok() || v.value != id) continue;
            const int64_t length_at = p + 1 + v.length;
            if (length_at >= total) continue;
            const int64_t length = at(frame, length_at);
            if (length < 1 || length > 72 || length_at + 1 + length > total || !utf8_at(frame, length_at + 1, length)) {
                continue;
            }
            auto normalized = normalize_nickname(text_at(frame, length_at + 1, length));
            // A name that does not normalize sends the search to the next position; nothing is set
            // until all tests have passed.
            if (!normalized) continue;
            raw = text_at(frame, length_at + 1, length);
            name = std::move(normalized);
            entity = id;
            tag = "[0994]";
            break;
        }
    } else {
        return;
    }
    if (!entity || !name || name->empty()) return;
    LOG_INFO(kNicknameScansLog, "{} entity={} name='{}'", tag, *entity, *name);
    // Binds without asking for an existing name, unlike bind_name_from_packet.
    store::bind_nickname_locked(*store, *entity, *name);
    if (const auto server_tag = server_tag_of(raw)) store::record_server_tag(*store, *entity, std::string(*server_tag));
}

// Reads a flag byte, an optional string, the value, then skips the optional fields behind it.
// Flags 0B mean a string before the value and 1 + 5 bytes after it. ok is set only once everything
// has been read, and on failure the cursor may already have moved.
FlaggedU32 read_flagged_u32(PayloadCursor& cursor) {
    FlaggedU32 out;
    const auto flags = cursor.read_u8();
    if (!flags || *flags >= 32) return out;
    if ((*flags & 0x01) && !cursor_read_string(cursor)) return out;
    const auto value = cursor.read_u32_le();
    if (!value) return out;
    if ((*flags & 0x02) && !cursor.skip(1)) return out;
    if ((*flags & 0x04) && !cursor.skip(1)) return out;
    if ((*flags & 0x08) && !cursor.skip(5)) return out;
    // Flags of 32 and above were refused earlier, so this tests the 0x10 bit alone.
    if (*flags >= 16 && !cursor.skip(1)) return out;
    out.ok = true;
    out.value = *value;
    return out;
}

}  // namespace protocol
