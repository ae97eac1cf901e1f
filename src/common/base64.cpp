/*
 * Converts bytes to Base64 and back through one alphabet, from which the reverse table is built at
 * compile time. Encoding appends to the caller's string; decoding checks each symbol and returns
 * either all the bytes or an error naming the length or offset.
 */
#include "common/base64.h"

#include <array>

#include <fmt/format.h>

namespace common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decode_table() {
    std::array<int8_t, 256> table{};
    // Bytes outside the alphabet, "=" among them, stay at -1, which the decoder reads as invalid.
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto kDecode = decode_table();

}  // namespace

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5 and 46, or
        // "TWFu".
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t n = uint32_t{bytes[i]} << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
}

Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text) {
    // Empty text passes this check and decodes to no bytes.
    if (text.size() % 4 != 0) return fail(fmt::format("Invalid Base64 length {}", text.size()));
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int8_t v[4];
        size_t padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group. Elsewhere "=" is
            // rejected as a symbol or, like any other character after padding, as in "AB=C", as
            // bad padding.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return fail(fmt::format("Invalid Base64 padding at offset {}", i + k));
            v[k] = kDecode[static_cast<uint8_t>(c)];
            if (v[k] < 0) return fail(fmt::format("Invalid Base64 symbol {} at offset {}", int(uint8_t(c)), i + k));
        }
        const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // The low bits that the padding leaves unused must be zero.
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) {
            // "QQ==" gives 0x410000 and decodes to 0x41, but "QR==" gives 0x411000 and fails at
            // offset 1, the "R". Otherwise two texts could stand for the same byte.
            return fail(fmt::format("Invalid Base64 last symbol at offset {}", i + 3 - padding));
        }
        bytes.push_back(static_cast<uint8_t>(n >> 16));
        if (padding < 2) bytes.push_back(static_cast<uint8_t>(n >> 8));
        if (padding < 1) bytes.push_back(static_cast<uint8_t>(n));
    }
    return bytes;
}

}  // namespace common
