#include "protocol/decoders/damage.h"

#include <algorithm>

#include "protocol/stream_processor.h"

namespace protocol {

bool decode_damage(StreamProcessor&, ByteView, bool, bool) { return false; }

std::string hex_dump(ByteView frame, int64_t from, int64_t to) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto n = static_cast<int64_t>(frame.size());
    to = std::clamp<int64_t>(to, 0, n);
    from = std::clamp<int64_t>(from, 0, to);
    std::string out;
    out.reserve(static_cast<size_t>(to - from) * 3);
    for (int64_t i = from; i < to; ++i) {
        if (i > from) out.push_back(' ');
        const uint8_t byte = frame[static_cast<size_t>(i)];
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

// The skill-name table lands with localisation; until then no code is named.
std::string skill_name_by_code(const i18n::SkillNameTable*, uint32_t) { return {}; }

namespace {

constexpr uint32_t kMaxSkillCode = 299'999'999;

bool is_kept_as_is(uint32_t code) { return code >= 30'000'000 && code <= 30'999'999; }

}  // namespace

uint32_t normalize_skill_code(const StreamProcessor& processor, uint32_t code) {
    if (is_kept_as_is(code)) return code;
    const auto signed_code = static_cast<int32_t>(code);
    const auto base = static_cast<uint32_t>(signed_code / 10'000 * 10'000);
    const std::string base_name = skill_name_by_code(processor.skill_name_table.get(), base);
    if (base_name.empty()) return code;
    const std::string code_name = skill_name_by_code(processor.skill_name_table.get(), code);
    return code_name.empty() || code_name == base_name ? base : code;
}

bool is_valid_skill_code(const StreamProcessor& processor, uint32_t code) {
    if (code < 1 || code > kMaxSkillCode) return false;
    const uint32_t normalized = normalize_skill_code(processor, code);
    if (normalized < 1 || normalized > kMaxSkillCode) return false;
    if (is_kept_as_is(normalized)) return true;
    const auto* table = processor.skill_name_table.get();
    return !skill_name_by_code(table, normalized).empty() || !skill_name_by_code(table, code).empty();
}

}  // namespace protocol
