#pragma once
// A stand-in for the game's frame splitter and a frame builder, for tests of
// what feeds the splitter.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <vector>

#include "stream/frame_decoder.h"

namespace stream::testing {

using Bytes = std::vector<uint8_t>;

// A frame of `total` bytes counted from its length prefix (V = total + 4 - d).
inline Bytes frame(size_t total, uint8_t fill) {
    for (int d = 1; d <= 3; ++d) {
        const uint64_t v = total + 4 - static_cast<size_t>(d);
        if (v < (uint64_t{1} << (7 * d))) {
            Bytes out;
            for (int i = 0; i < d; ++i) {
                out.push_back(static_cast<uint8_t>(((v >> (7 * i)) & 0x7F) | (i + 1 < d ? 0x80 : 0)));
            }
            out.resize(total, fill);
            return out;
        }
    }
    return {};
}

// A frame whose bytes after the prefix begin with FF FF.
inline Bytes bundle_frame(size_t total) {
    Bytes out = frame(total, 0x11);
    const size_t d = total + 4 > 128 ? 2 : 1;
    out[d] = 0xFF;
    out[d + 1] = 0xFF;
    return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame's length prefix: a varint V of at most five bytes; the frame runs
// V + width - 4 bytes from the prefix's first byte.
struct ScriptedPrefix {
    bool ok = false;
    int width = 0;
    int64_t frame_length = 0;
};

inline ScriptedPrefix read_prefix(ByteView bytes, int64_t pos) {
    uint64_t value = 0;
    for (int i = 0; i < 5 && pos + i < static_cast<int64_t>(bytes.size()); ++i) {
        const uint8_t b = bytes[static_cast<size_t>(pos + i)];
        value |= uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) return {true, i + 1, static_cast<int64_t>(value) + i + 1 - 4};
    }
    return {};
}

// Consumes the complete frames at the head by their length prefix and stops
// at anything else (it never skips garbage itself); a frame whose bytes after
// the prefix start with FF FF counts as a decoded bundle.
struct ScriptedSplitter {
    std::vector<Bytes> frames;
    // A frame whose first byte after the prefix is this one throws, as a
    // decoder failing on malformed input does.
    std::optional<uint8_t> throw_on;
    // A frame whose first byte after the prefix is this one shows the own
    // character: the context's own-character id becomes own_character_id.
    std::optional<uint8_t> own_character_on;
    int64_t own_character_id = 77;

    FrameSplitter function() {
        return [this](DecodeState& ctx, ByteView bytes) -> uint64_t {
            int64_t pos = 0;
            const auto n = static_cast<int64_t>(bytes.size());
            while (pos < n) {
                const ScriptedPrefix prefix = read_prefix(bytes, pos);
                if (!prefix.ok) break;
                const int64_t length = prefix.frame_length;
                if (length <= prefix.width || length > n - pos) break;
                const ByteView f = bytes.subspan(static_cast<size_t>(pos), static_cast<size_t>(length));
                if (throw_on && f[prefix.width] == *throw_on) throw std::runtime_error("scripted decoder failure");
                frames.emplace_back(f.begin(), f.end());
                if (own_character_on && f[prefix.width] == *own_character_on) ctx.own_entity_id = own_character_id;
                if (f.size() > static_cast<size_t>(prefix.width) + 1 && f[prefix.width] == 0xFF &&
                    f[prefix.width + 1] == 0xFF) {
                    ++ctx.useful_frames;
                }
                pos += length;
            }
            return static_cast<uint64_t>(pos);
        };
    }

    // Everything the splitter consumed, glued together.
    Bytes consumed() const {
        Bytes out;
        for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
        return out;
    }
};

}  // namespace stream::testing
