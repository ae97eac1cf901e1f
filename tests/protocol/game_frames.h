#pragma once
// Game frames built by hand for the decoder tests: varints, length-prefixed
// frames, LZ4 bundles, and an observer that records what the decoders see.

#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/stream_processor.h"

namespace protocol::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes varint(uint64_t value) {
    Bytes out;
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
    return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

inline Bytes le64(uint64_t v) {
    Bytes out;
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return out;
}

inline Bytes f32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return le32(bits);
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A text behind its varint length.
inline Bytes counted_text(std::string_view s) { return join({varint(s.size()), text(s)}); }

inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// The clock the decoder tests start from.
inline constexpr int64_t kT0 = 1'700'000'000'000;

// A whole frame around `body` (opcode and payload, or a bundle): the prefix
// holds the bytes that follow it plus 4.
inline Bytes framed(const Bytes& body) {
    for (size_t width = 1; width <= 5; ++width) {
        Bytes prefix = varint(body.size() + 4);
        if (prefix.size() == width) return join({prefix, body});
    }
    return {};
}

inline Bytes lz4_block(const Bytes& plain) {
    Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(plain.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// FF FF, the declared size, the compressed block.
inline Bytes bundle_bytes(const Bytes& compressed, uint32_t declared) {
    return join({{0xFF, 0xFF}, le32(declared), compressed});
}

inline Bytes bundle_of(const Bytes& plain) { return bundle_bytes(lz4_block(plain), static_cast<uint32_t>(plain.size())); }

inline ByteView view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// Records frames, arms and inflated blocks as the decoders hand them on.
class Recorder : public SplitObserver {
public:
    void on_frame(ByteView) override {}
    void on_bundle(ByteView, ByteView) override {}
    void on_raw_scan(ByteView) override {}
    void on_dispatch(ByteView frame) override {
        dispatched.emplace_back(frame.begin(), frame.end());
        pending_at_dispatch.push_back(processor ? processor->pending_skill : PendingSkill{});
    }
    void on_arm(std::string_view arm) override { arms.emplace_back(arm); }
    void on_inflated(ByteView block) override { inflated.emplace_back(block.begin(), block.end()); }

    bool ran(std::string_view arm) const {
        for (const auto& a : arms) {
            if (a == arm) return true;
        }
        return false;
    }

    StreamProcessor* processor = nullptr;
    std::vector<Bytes> dispatched;
    std::vector<PendingSkill> pending_at_dispatch;
    std::vector<std::string> arms;
    std::vector<Bytes> inflated;
};

}  // namespace protocol::testing
