/*
 * Turns untrusted packet bytes into numbers, byte views, text and nicknames. Cursor reads of
 * fixed-width values and byte runs go through read_bytes, which tests the remaining length before
 * the position moves; the varint readers step through read_u8. Counts and strings start with a
 * varint, so their checks build on cursor_varint. What a failed read leaves consumed differs
 * between the functions, so a caller that tries another layout afterwards must know which one it
 * used. The views and strings answered by the cursor point into the packet's own bytes and last
 * only as long as these do.
 */
#include "protocol/wire.h"

#include <cstring>

#include "common/unicode_text.h"

namespace protocol {
namespace {

constexpr int64_t kMaxMultiByteStringLength = 4'096;

// Cursor varint: at most five bytes, a fifth byte above 15 fails. Consumes
// what it read in every case; answers the value and its width on success.
struct CursorVarint {
    bool ok = false;
    uint32_t value = 0;
    int width = 0;
};

CursorVarint cursor_varint(PayloadCursor& cursor) {
    CursorVarint out;
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        auto byte = cursor.read_u8();
        if (!byte) return out;
        out.width = i + 1;
        if (i == 4) {
            // Four bytes have given 28 bits, so the fifth may add only four more: FF FF FF FF 0F
            // is 0xFFFFFFFF, while a fifth byte of 10 hex would need bit 32. The test also refuses
            // a fifth byte with its continuation bit set.
            if (*byte > 15) return out;
            value |= static_cast<uint32_t>(*byte) << 28;
            out.ok = true;
            out.value = value;
            return out;
        }
        value |= static_cast<uint32_t>(*byte & 0x7F) << (7 * i);
        if ((*byte & 0x80) == 0) {
            out.ok = true;
            out.value = value;
            return out;
        }
    }
    return out;
}

}  // namespace

int64_t find_bytes(ByteView data, int64_t from, std::span<const uint8_t> pattern) {
    const auto m = static_cast<int64_t>(pattern.size());
    if (m == 0) return -1;
    if (from < 0) from = 0;
    // The last byte is looked for: the markers end in their rarer byte.
    for (int64_t last = find_byte(data, from + m - 1, pattern.back()); last >= 0;
         last = find_byte(data, last + 1, pattern.back())) {
        // The search began m - 1 bytes after `from`, so start is never before `from`. After a
        // mismatch it moves on by one byte only, which keeps overlapping candidates.
        const int64_t start = last - m + 1;
        // The patterns are two or three bytes: a call to memcmp would cost
        // more than the comparison.
        int64_t k = 0;
        while (k < m - 1 && data[static_cast<size_t>(start + k)] == pattern[static_cast<size_t>(k)]) ++k;
        if (k == m - 1) return start;
    }
    return -1;
}

int64_t find_byte_from_f0(ByteView data, int64_t from) {
    const int64_t n = size_of(data);
    if (from < 0) from = 0;
    int64_t i = from;
    // Eight bytes at a time: bit 7 of a byte of `all` is set only when that
    // byte has its four high bits set (the shifts stay inside each byte).
    for (; i + 8 <= n; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, data.data() + i, 8);
        const uint64_t all = word & (word << 1) & (word << 2) & (word << 3) & 0x8080'8080'8080'8080ULL;
        // The word only tells that a match lies somewhere in these eight bytes. The byte loop
        // below finds which one, so the host's byte order doesn't matter, and it also covers a
        // tail shorter than eight.
        if (all != 0) break;
    }
    for (; i < n; ++i) {
        if (data[static_cast<size_t>(i)] >= 0xF0) return i;
    }
    return -1;
}

int64_t PayloadCursor::remaining() const {
    const int64_t n = size_of(bytes);
    // Compared as unsigned before any cast: the all-ones position would become -1 as a signed
    // value and seem to leave n + 1 bytes.
    if (pos >= static_cast<uint64_t>(n)) return 0;  // also covers kExhausted
    return n - static_cast<int64_t>(pos);
}

std::optional<uint8_t> PayloadCursor::peek_u8() const {
    if (remaining() < 1) return std::nullopt;
    return bytes[pos];
}

std::optional<uint8_t> PayloadCursor::read_u8() {
    auto byte = peek_u8();
    if (byte) ++pos;
    return byte;
}

std::optional<ByteView> PayloadCursor::read_bytes(int64_t count) {
    // A negative count must be refused here, since the cast to size_t below would make it huge.
    if (count < 0 || remaining() < count) return std::nullopt;
    ByteView view = bytes.subspan(pos, static_cast<size_t>(count));
    pos += static_cast<uint64_t>(count);
    return view;
}

bool PayloadCursor::skip(int64_t count) { return read_bytes(count).has_value(); }

namespace {

template <typename T>
std::optional<T> read_le(PayloadCursor& cursor) {
    auto raw = cursor.read_bytes(sizeof(T));
    if (!raw) return std::nullopt;
    uint64_t value = 0;
    // Built by shifts, so the result is the same on any host: the bytes 34 12 read as 0x1234.
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>((*raw)[i]) << (8 * i);
    return static_cast<T>(value);
}

}  // namespace

std::optional<uint16_t> PayloadCursor::read_u16_le() { return read_le<uint16_t>(*this); }
std::optional<uint32_t> PayloadCursor::read_u32_le() { return read_le<uint32_t>(*this); }
std::optional<uint64_t> PayloadCursor::read_u64_le() { return read_le<uint64_t>(*this); }

std::optional<int64_t> PayloadCursor::read_i64_le() {
    auto raw = read_le<uint64_t>(*this);
    if (!raw) return std::nullopt;
    return static_cast<int64_t>(*raw);
}

std::optional<float> PayloadCursor::read_f32_le() {
    auto raw = read_le<uint32_t>(*this);
    if (!raw) return std::nullopt;
    float value = 0;
    // Copies the bit pattern instead of converting the number: 00 00 80 3F becomes 1.0, not
    // 1065353216.
    std::memcpy(&value, &*raw, sizeof value);
    return value;
}

bool cursor_skip_varint(PayloadCursor& cursor) { return cursor_varint(cursor).ok; }

std::optional<uint32_t> read_varint_u32(PayloadCursor& cursor) {
    // All reads go through a copy, and the caller's cursor is replaced only once the last byte is
    // accepted. cursor_varint, in contrast, leaves a failed read consumed.
    PayloadCursor probe = cursor;
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        const auto byte = probe.read_u8();
        if (!byte || (i == 4 && *byte > 15)) return std::nullopt;
        value |= static_cast<uint32_t>(*byte & 0x7F) << (7 * i);
        if (*byte < 0x80) {
            cursor = probe;
            return value;
        }
    }
    return std::nullopt;
}

std::optional<int64_t> opcode_payload_offset(ByteView frame, uint8_t first, uint8_t second, bool flag_allowed) {
    const auto n = static_cast<int64_t>(frame.size());
    const int64_t d = frame_header_length(frame);
    if (d == 0) return std::nullopt;
    auto at = [&](int64_t i) { return frame[static_cast<size_t>(i)]; };
    // With a one-byte prefix the opcode sits at 1 and 2 and the payload starts at 3, or at 4
    // behind a flag byte. The answer may equal the frame's size, which means an empty payload.
    if (d + 2 <= n && at(d) == first && at(d + 1) == second) return d + 2;
    if (flag_allowed && d + 3 <= n && is_flag_byte(at(d)) && at(d + 1) == first && at(d + 2) == second) {
        return d + 3;
    }
    return std::nullopt;
}

std::optional<uint64_t> cursor_read_varint64(PayloadCursor& cursor) {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        const auto byte = cursor.read_u8();
        if (!byte) return std::nullopt;
        if (i == 9) {
            // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone.
            if (*byte > 1) return std::nullopt;
            return value | (static_cast<uint64_t>(*byte) << 63);
        }
        value |= static_cast<uint64_t>(*byte & 0x7F) << (7 * i);
        if (!(*byte & 0x80)) return value;
    }
    return std::nullopt;
}

CountRead cursor_read_count(PayloadCursor& cursor, uint32_t element_size) {
    CursorVarint count = cursor_varint(cursor);
    if (!count.ok || element_size == 0) return {};
    // Dividing avoids a product that could overflow int64. With 10 bytes left and elements of 4,
    // two fit: a count of 2 passes and 3 fails. A failed count stays consumed.
    if (cursor.remaining() / element_size < static_cast<int64_t>(count.value)) return {};
    return {true, count.value};
}

std::optional<std::string_view> cursor_read_string(PayloadCursor& cursor) {
    const uint64_t start = cursor.pos;
    CursorVarint length = cursor_varint(cursor);
    std::optional<ByteView> bytes;
    // A one-byte length is at most 127 and needs no limit. Of the longer ones, 80 20 (4,096)
    // passes and 81 20 (4,097) fails.
    if (length.ok && (length.width == 1 || length.value <= kMaxMultiByteStringLength)) {
        bytes = cursor.read_bytes(static_cast<int64_t>(length.value));
    }
    if (!bytes) {
        cursor.pos = start;
        return std::nullopt;
    }
    // The position is not put back here: the length was sound, so the cursor already stands at the
    // field after the text.
    if (!is_valid_utf8(*bytes)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

bool is_valid_utf8(ByteView bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int64_t offset = 0;
    const int64_t n = size_of(bytes);
    while (offset < n) {
        if (bytes[static_cast<size_t>(offset)] < 0x80) {
            ++offset;
            continue;
        }
        // next_code_point moves offset past the character it reads; a negative answer marks a
        // malformed sequence.
        if (common::next_code_point(text, offset) < 0) return false;
    }
    return true;
}

namespace {

// CJK ideographs (with extensions A and B) and Hangul: a single one of these
// is a whole name.
bool is_cjk_or_hangul(int32_t c) {
    return in_range(c, 0x4E00, 0x9FFF) || in_range(c, 0x3400, 0x4DBF) || in_range(c, 0x20000, 0x2A6DF) ||
           in_range(c, 0xAC00, 0xD7AF) || in_range(c, 0x1100, 0x11FF);
}

// Beyond ASCII, a name may hold only these letters: CJK, Hangul, the Cyrillic block and the two
// cases of O with stroke.
bool is_accepted_letter(int32_t c) {
    return is_cjk_or_hangul(c) || in_range(c, 0x0400, 0x04FF) || c == 0x00D8 || c == 0x00F8;
}

bool is_ascii_letter(int32_t c) { return in_range(c, 'a', 'z') || in_range(c, 'A', 'Z'); }
bool is_ascii_digit(int32_t c) { return in_range(c, '0', '9'); }

}  // namespace

// For example, "[AB] Tom7!x" gives "Tom7". Only one tag is dropped: a second "[" is no letter or
// digit, so it ends the name before it begins and the answer is none.
std::optional<std::string> clean_nickname(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    text = common::trim_white_space(text);
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        text = common::trim_white_space(text.substr(close + 1));
        if (text.empty()) return std::nullopt;
    }

    std::string out;
    int64_t characters = 0;
    bool has_letter = false;
    bool has_cjk = false;
    int64_t offset = 0;
    const auto size = static_cast<int64_t>(text.size());
    while (offset < size) {
        const int64_t start = offset;
        const int32_t c = common::next_code_point(text, offset);
        if (c < 0) break;  // not a character: the name ends here
        bool keep = false;
        if (c < 0x80) {
            keep = is_ascii_letter(c) || is_ascii_digit(c);
            has_letter |= is_ascii_letter(c);
        } else if (common::is_alphabetic(c)) {
            // A letter outside the accepted set rejects the whole name, whereas punctuation or a
            // space merely ends it and keeps what came before.
            if (!is_accepted_letter(c)) return std::nullopt;
            keep = true;
            has_letter = true;
            has_cjk |= is_cjk_or_hangul(c);
        } else if (common::is_numeric(c)) {
            keep = true;
        }
        if (!keep) break;
        out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
        ++characters;
    }
    // Digits alone are no name, so "123" gives none.
    if (characters == 0 || !has_letter) return std::nullopt;
    // Counts characters, not bytes: a lone "A" or a lone two-byte Cyrillic letter is refused,
    // while "A7" or one Hangul syllable passes.
    if (characters >= 2 || has_cjk) return out;
    return std::nullopt;
}

}  // namespace protocol
