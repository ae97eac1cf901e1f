#pragma once
// The shapes every decoder reads out of a game frame: LEB128 varints,
// little-endian fixed-width values, length-prefixed UTF-8 strings, counted
// arrays, and the nickname cleaner. Every read is bounds-checked: a read past
// the end answers "nothing", never touches memory outside the slice.
// Offsets are signed 64-bit so that no subtraction can wrap.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_view.h"

namespace protocol {

using common::ByteView;
using common::as_bytes;

// Result of a positional varint read. Callers test `length < 1`, never the
// value: a failed read gives value 0xFFFFFFFF and length -1.
struct VarintRead {
    uint32_t value = 0xFFFF'FFFF;
    int32_t length = -1;

    bool ok() const { return length >= 1; }
};

// Varint of at most five bytes at `pos`. A fifth byte is accepted when its
// bit 7 is clear; its bits above the 32-bit range are dropped (the lenient
// rule the frame headers need).
inline VarintRead peek_varint(ByteView data, int64_t pos);

// The four bytes at `pos` as a little-endian value. The caller checks that
// they lie inside the data; should a call site get that wrong, the answer is
// 0 (and a debug build stops) rather than a read outside the slice.
inline uint32_t peek_u32_le(ByteView data, int64_t pos);

// Offset of the first `value` at or after `from`; -1 when there is none.
// The raw scans use it to jump to their marker bytes instead of testing
// every position.
inline int64_t find_byte(ByteView data, int64_t from, uint8_t value);

// Offset of the first copy of `pattern` (two bytes or more) that starts at
// or after `from`; -1 when there is none.
int64_t find_bytes(ByteView data, int64_t from, std::span<const uint8_t> pattern);

// Offset of the first byte F0..FF at or after `from`; -1 when there is none.
int64_t find_byte_from_f0(ByteView data, int64_t from);

// Header length d (1..5) of the frame at the start of `frame`: the width of
// its length varint. 0 when the varint has bit 7 set in all of its first
// five bytes or the frame ends inside it. The opcode sits at d and d + 1.
inline int frame_header_length(ByteView frame);

// A flag byte, F0..FE, which may stand before an opcode.
inline bool is_flag_byte(uint8_t b) { return b >= 0xF0 && b <= 0xFE; }

// Offset of the payload after the opcode (first, second): right after the
// length prefix, or, when `flag_allowed`, after one flag byte F0..FE there.
// None when the frame carries another opcode.
std::optional<int64_t> opcode_payload_offset(ByteView frame, uint8_t first, uint8_t second, bool flag_allowed);

// A read position over a byte slice. A position at or past the end, or the
// all-ones position, means nothing is left.
struct PayloadCursor {
    static constexpr uint64_t kExhausted = ~uint64_t{0};

    ByteView bytes;
    uint64_t pos = 0;

    PayloadCursor() = default;
    explicit PayloadCursor(ByteView data, uint64_t start = 0) : bytes(data), pos(start) {}

    // Bytes left; 0 when exhausted.
    int64_t remaining() const;
    bool at_end() const { return remaining() == 0; }

    std::optional<uint8_t> peek_u8() const;
    // Each read consumes only when the whole value fits.
    std::optional<uint8_t> read_u8();
    std::optional<uint16_t> read_u16_le();
    std::optional<uint32_t> read_u32_le();
    std::optional<uint64_t> read_u64_le();
    std::optional<int64_t> read_i64_le();
    std::optional<float> read_f32_le();
    // A view of the next `count` bytes, consumed; none when fewer are left.
    std::optional<ByteView> read_bytes(int64_t count);
    // Consumes `count` bytes when that many are left.
    bool skip(int64_t count);
};

// Consumes one varint. True when it ends within five bytes and, when a fifth
// byte is reached, that byte is below 16 (the value fits in 32 bits). False
// when the data ends first; the bytes read so far stay consumed.
bool cursor_skip_varint(PayloadCursor& cursor);

// Unsigned LEB128 of at most five bytes whose fifth byte is at most 15.
// Consumes only a whole number: at the end, past the end or with a fifth
// byte above 15 it answers none and leaves the cursor where it was.
std::optional<uint32_t> read_varint_u32(PayloadCursor& cursor);

// Unsigned LEB128 of up to ten bytes whose tenth byte is at most 1. None
// when the data ends first; the bytes read so far stay consumed.
std::optional<uint64_t> cursor_read_varint64(PayloadCursor& cursor);

struct CountRead {
    bool ok = false;
    uint32_t count = 0;
};

// Reads a varint count (a fifth byte above 15 fails); ok only when the bytes
// left after it hold at least `count` elements of `element_size` bytes. The
// elements are not consumed. `element_size` is a caller constant above 0.
CountRead cursor_read_count(PayloadCursor& cursor, uint32_t element_size);

// Reads a varint byte length n (a multi-byte length must be at most 4,096; a
// fifth byte above 15 fails), then n bytes, answered as text when they are
// valid UTF-8. Invalid UTF-8 answers none with the n bytes consumed; a bad
// length or a short tail answers none and leaves the cursor where it was.
std::optional<std::string_view> cursor_read_string(PayloadCursor& cursor);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes);

// Cleans a player or pet nickname read from a packet: cut at U+0000, trim
// Unicode white space, drop a leading "[tag]", keep the leading run of
// letters and digits. None when the result is not a plausible name.
std::optional<std::string> clean_nickname(std::string_view text);

// The readers above run several times for every frame: defined here so that
// they inline into the decoders.

// Always inlined: the compiler kept it out of line in the damage records'
// loop, a call for each of their longer fields.
[[gnu::always_inline]] inline VarintRead peek_varint(ByteView data, int64_t pos) {
    const auto n = static_cast<int64_t>(data.size());
    if (pos < 0 || pos >= n) return {};
    const uint8_t* p = data.data() + pos;
    // Most varints are one or two bytes: written out byte by byte, each one
    // costs a bound test, its bits and its end test.
    if (p[0] < 0x80) return {p[0], 1};
    const int64_t left = n - pos;
    if (left < 2) return {};
    uint32_t value = (p[0] & 0x7Fu) | (p[1] & 0x7Fu) << 7;
    if (p[1] < 0x80) return {value, 2};
    if (left < 3) return {};
    value |= (p[2] & 0x7Fu) << 14;
    if (p[2] < 0x80) return {value, 3};
    if (left < 4) return {};
    value |= (p[3] & 0x7Fu) << 21;
    if (p[3] < 0x80) return {value, 4};
    if (left < 5 || (p[4] & 0x80)) return {};
    return {value | static_cast<uint32_t>(p[4]) << 28, 5};  // bits past 32 drop out
}

inline uint32_t peek_u32_le(ByteView data, int64_t pos) {
    if (pos < 0 || pos > static_cast<int64_t>(data.size()) - 4) {
        assert(!"peek_u32_le past the end");
        return 0;
    }
    const uint8_t* p = data.data() + pos;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline int64_t find_byte(ByteView data, int64_t from, uint8_t value) {
    const auto n = static_cast<int64_t>(data.size());
    if (from < 0) from = 0;
    if (from >= n) return -1;
    const void* found = std::memchr(data.data() + from, value, static_cast<size_t>(n - from));
    return found ? static_cast<const uint8_t*>(found) - data.data() : -1;
}

inline int frame_header_length(ByteView frame) {
    const VarintRead prefix = peek_varint(frame, 0);
    return prefix.ok() ? prefix.length : 0;
}

// Reads at offsets the caller has checked against the slice's size: the
// decoders' inner loops, after one test of the whole span.

inline uint8_t at(ByteView bytes, int64_t i) { return bytes[static_cast<size_t>(i)]; }

inline int64_t size_of(ByteView bytes) { return static_cast<int64_t>(bytes.size()); }

inline uint16_t u16_at(ByteView bytes, int64_t pos) {
    return static_cast<uint16_t>(at(bytes, pos) | (at(bytes, pos + 1) << 8));
}

inline int64_t i64_at(ByteView bytes, int64_t pos) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | at(bytes, pos + k);
    return static_cast<int64_t>(v);
}

inline std::string_view text_at(ByteView bytes, int64_t pos, int64_t length) {
    return {reinterpret_cast<const char*>(bytes.data()) + pos, static_cast<size_t>(length)};
}

inline std::string_view text_of(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Cursor reads, bounds-checked as the cursor's own.

// A varint of at most five bytes whose fifth byte is at most `max_fifth`.
inline std::optional<uint32_t> read_varint(PayloadCursor& c, uint8_t max_fifth) {
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        auto byte = c.read_u8();
        if (!byte) return std::nullopt;
        if (i == 4) {
            if (*byte > max_fifth) return std::nullopt;
            return value | static_cast<uint32_t>(*byte) << 28;
        }
        value |= static_cast<uint32_t>(*byte & 0x7F) << (7 * i);
        if (!(*byte & 0x80)) return value;
    }
    return std::nullopt;
}

inline bool skip_counted(PayloadCursor& cursor, uint32_t element_size) {
    const CountRead count = cursor_read_count(cursor, element_size);
    return count.ok && cursor.skip(static_cast<int64_t>(count.count) * element_size);
}

}  // namespace protocol
