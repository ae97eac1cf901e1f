#pragma once

// Byte readers and limits the decoders of this folder share. Internal: only
// the folder's own .cpp files include it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/wire.h"

namespace protocol {

// Entity ids above this are not the game's.
inline constexpr uint32_t kMaxEntityId = 9'999'999;
inline constexpr uint32_t kNpcCodeMin = 2'000'000;
inline constexpr uint32_t kNpcCodeMax = 2'999'999;
// A world coordinate further out than this is a misread.
inline constexpr float kMaxCoordinate = 1'000'000.0f;
// Character names: at most this many characters.
inline constexpr size_t kMaxNameChars = 32;

inline bool plausible_npc_code(uint32_t code) { return code >= kNpcCodeMin && code <= kNpcCodeMax; }

inline int32_t signed_id(uint32_t id) { return static_cast<int32_t>(id); }

inline bool in_range(int32_t c, int32_t low, int32_t high) { return c >= low && c <= high; }

inline bool bit(uint32_t flags, int n) { return (flags >> n) & 1U; }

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
