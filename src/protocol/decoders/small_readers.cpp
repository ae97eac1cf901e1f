/*
 * Provides strict readers that walk a payload with a cursor and reject it at the first thing that
 * does not fit. The two message readers, for compact hits and remaining HP, must consume the
 * payload to its last byte, which guards against other messages that merely start alike. The two
 * list readers work on a caller's cursor and leave it after the list so that reading can go on.
 * Failure is reported only through an empty optional or false.
 */
#include "protocol/byte_util.h"
#include "protocol/decoders/small_readers.h"

#include <bitset>

namespace protocol {
namespace {

// A varint of at most five bytes whose fifth byte is below `fifth_limit`.
std::optional<uint32_t> read_small_varint(PayloadCursor& cursor, uint8_t fifth_limit) {
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        const auto byte = cursor.read_u8();
        if (!byte) return std::nullopt;
        if (i == 4) {
            // The fifth byte supplies bits 28 to 31. A limit of 8 therefore caps the value at 2^31
            // - 1, and 16 admits the full 32-bit range.
            if (*byte >= fifth_limit) return std::nullopt;
            return value | (static_cast<uint32_t>(*byte) << 28);
        }
        value |= static_cast<uint32_t>(*byte & 0x7F) << (7 * i);
        if (!(*byte & 0x80)) return value;
    }
    return std::nullopt;
}

// Bits taken only for the bytes they consume: the type byte's top two bits
// first, then seven bits from each further byte.
struct SevenBitPool {
    int left = 0;
    bool take(PayloadCursor& cursor) {
        if (left > 0) {
            --left;
            return true;
        }
        // The call that reads a byte succeeds at once and leaves seven further takes free of
        // charge.
        if (!cursor.read_u8()) return false;
        left = 7;
        return true;
    }
};

bool read_counted_varint64s(PayloadCursor& cursor) {
    const CountRead count = cursor_read_count(cursor, 1);
    if (!count.ok) return false;
    for (uint32_t i = 0; i < count.count; ++i) {
        if (!cursor_read_varint64(cursor)) return false;
    }
    return true;
}

}  // namespace

std::optional<CompactHit> read_compact_hit(ByteView payload) {
    const auto n = static_cast<int64_t>(payload.size());
    PayloadCursor cursor(payload);
    const auto target = read_small_varint(cursor, 8);
    if (!target) return std::nullopt;
    const auto a = static_cast<int64_t>(cursor.pos);
    // At least one byte must follow the two flag bytes, which also makes the unchecked dereference
    // of the next read valid.
    if (a + 2 >= n) return std::nullopt;
    const uint16_t g = *cursor.read_u16_le();
    // The mask demands bit 1 set and bits 2, 14 and 15 clear. With the top two clear, the later
    // test g >= 0x2000 is the same as testing bit 13.
    if ((g & 0xC006) != 2) return std::nullopt;
    const auto actor = read_small_varint(cursor, 8);
    if (!actor) return std::nullopt;
    if (cursor.remaining() < 5) return std::nullopt;
    const uint32_t skill = *cursor.read_u32_le();
    if (!cursor.skip(bit(g, 0) ? 5 : 1)) return std::nullopt;
    // The byte at q is skipped; the type byte follows it.
    if (!cursor.skip(1)) return std::nullopt;
    const auto type = cursor.read_u8();
    if (!type) return std::nullopt;
    // The pool starts with the two top bits of the type byte, which the returned kind masks off:
    // type 0x45 gives kind 5.
    SevenBitPool bits{2};

    if (!cursor_read_varint64(cursor) || !bits.take(cursor) || !cursor.skip(9) || !cursor_skip_varint(cursor)) {
        return std::nullopt;
    }
    // The flag bits must be handled in this order, because each one decides whether its field
    // occupies bytes before the next.
    if (bit(g, 3) && !cursor.skip(4)) return std::nullopt;
    if (bit(g, 4) && !bits.take(cursor)) return std::nullopt;
    if (bit(g, 5) && !read_counted_varint64s(cursor)) return std::nullopt;
    if (bit(g, 6) && !skip_counted(cursor, 4)) return std::nullopt;
    if (bit(g, 7) && !cursor.skip(1)) return std::nullopt;
    if (bit(g, 8) && !skip_counted(cursor, 4)) return std::nullopt;

    if (!cursor.skip(2)) return std::nullopt;
    if (bit(g, 9) && !cursor_read_varint64(cursor)) return std::nullopt;
    if (bit(g, 10) && !cursor_read_varint64(cursor)) return std::nullopt;
    if (bit(g, 11) && !cursor.skip(4)) return std::nullopt;
    // Bit 12 costs a byte only when the pool is empty. One bit was taken above unconditionally and
    // bit 4 takes the second, so the byte is skipped only if bits 4 and 12 are both set.
    if (bit(g, 12) && bits.left == 0 && !cursor.skip(1)) return std::nullopt;
    if (g >= 0x2000 && !cursor.skip(4)) return std::nullopt;

    // Reaching the exact end confirms that the flags described the layout. Zero ids, a self-hit
    // and a type with both low bits clear are refused as well.
    if (skill == 0 || *target == 0 || *actor == 0 || *actor == *target || !cursor.at_end() || (*type & 3) == 0) {
        return std::nullopt;
    }
    return CompactHit{*target, *actor, skill, static_cast<uint8_t>(*type & 0x3F)};
}

std::optional<RemainHp> read_remain_hp(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    PayloadCursor cursor(payload);
    const auto entity = read_small_varint(cursor, 16);
    if (!entity || *entity == 0) return std::nullopt;
    const auto flags = cursor.read_u8();
    if (!flags || *flags > 3) return std::nullopt;
    RemainHp out;
    out.entity = *entity;
    // The list behind bit 0 is skipped without being interpreted, but must still be stepped over
    // to reach the tagged values.
    if (bit(*flags, 0) && !skip_counted(cursor, 5)) return std::nullopt;
    if (bit(*flags, 1)) {
        const CountRead count = cursor_read_count(cursor, 9);
        if (!count.ok) return std::nullopt;
        for (uint32_t i = 0; i < count.count; ++i) {
            const auto tag = cursor.read_u8();
            const auto value = cursor.read_i64_le();
            if (!tag || !value) return std::nullopt;
            // Tag 0 is the current HP and may be 0, tag 7 the maximum and must be at least 1.
            // Either one appearing twice rejects the payload, while other tags are read and
            // ignored. With flags 0 the result is an entity without HP values.
            if (*tag == 0) {
                if (*value < 0 || out.hp) return std::nullopt;
                out.hp = *value;
            } else if (*tag == 7) {
                if (*value < 1 || out.max_hp) return std::nullopt;
                out.max_hp = *value;
            }
        }
    }
    if (!cursor.at_end()) return std::nullopt;
    return out;
}

std::optional<std::map<uint32_t, uint32_t>> read_goods_quantities(PayloadCursor& cursor) {
    const CountRead count = cursor_read_count(cursor, 8);
    if (!count.ok || count.count > 8192) return std::nullopt;
    std::map<uint32_t, uint32_t> goods;
    for (uint32_t i = 0; i < count.count; ++i) {
        const auto id = cursor.read_u32_le();
        const auto quantity = cursor.read_u32_le();
        if (!id || !quantity) return std::nullopt;
        if (*id < 1'000'000 || *id > 999'999'999 || *quantity > 1'000'000) return std::nullopt;
        // emplace refuses an id that is already present, so a duplicate rejects the list instead
        // of overwriting. A count of 0 yields an empty map, which differs from the empty optional
        // of a failure.
        if (!goods.emplace(*id, *quantity).second) return std::nullopt;
    }
    return goods;
}

bool check_keyed_entries(PayloadCursor& cursor) {
    const CountRead count = cursor_read_count(cursor, 1);
    if (!count.ok || count.count > 64) return false;
    // One bit for each possible key byte makes the duplicate test a single lookup; the four bytes
    // after a key are skipped unread.
    std::bitset<256> keys;
    for (uint32_t i = 0; i < count.count; ++i) {
        const auto key = cursor.read_u8();
        if (!key || keys.test(*key) || !cursor.skip(4)) return false;
        keys.set(*key);
    }
    return true;
}

}  // namespace protocol
