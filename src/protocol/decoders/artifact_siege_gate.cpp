/*
 * Checks a whole siege message, a faction list followed by an artifact list, and returns only the
 * entry of faction 1001. The artifacts serve purely as validation: their ids, uniqueness and total
 * length must fit, but nothing of them is kept.
 */
#include "protocol/decoders/artifact_siege_gate.h"

#include <array>

namespace protocol {
namespace {

constexpr uint32_t kOwnFaction = 1001;
constexpr uint32_t kOtherFaction = 2001;
constexpr std::array<uint32_t, 6> kArtifactIds{1001, 1002, 1003, 2001, 2002, 2003};

}  // namespace

std::optional<store::ArtifactSiegeGate> read_artifact_siege_gate(ByteView payload) {
    PayloadCursor c(payload);
    const auto z0 = c.read_u8();
    const auto z1 = c.read_u8();
    if (!z0 || !z1 || *z0 != 0 || *z1 != 0) return std::nullopt;

    // 15 bytes is an entry without a time: 1 + 4 + 1 + 1 + 8. A time adds eight.
    const CountRead factions = cursor_read_count(c, 15);
    if (!factions.ok || factions.count < 1 || factions.count > 2) return std::nullopt;
    std::optional<store::ArtifactSiegeGate> own;
    uint32_t seen_faction = 0;
    for (uint32_t i = 0; i < factions.count; ++i) {
        const auto has_time = c.read_u8();
        const auto faction = c.read_u32_le();
        const auto phase = c.read_u8();
        const auto state = c.read_u8();
        if (!has_time || !faction || !phase || !state || *has_time > 1 || *state > 2) return std::nullopt;
        // seen_faction starts at 0, which is no accepted faction, and with at most two entries
        // remembering the last one is enough to catch a repeat.
        if ((*faction != kOwnFaction && *faction != kOtherFaction) || *faction == seen_faction) return std::nullopt;
        seen_faction = *faction;
        if (!c.skip(8)) return std::nullopt;
        int64_t start = 0;
        if (*has_time == 1) {
            const auto t = c.read_i64_le();
            if (!t) return std::nullopt;
            start = *t;
        }
        // Without a time, start stays 0 and the first field is false.
        if (*faction == kOwnFaction) own = store::ArtifactSiegeGate{*has_time == 1, start, *phase};
    }

    const CountRead artifacts = cursor_read_count(c, 17);
    if (!artifacts.ok || artifacts.count > kArtifactIds.size()) return std::nullopt;
    std::array<bool, kArtifactIds.size()> seen{};
    for (uint32_t i = 0; i < artifacts.count; ++i) {
        const auto entry = c.read_bytes(17);
        if (!entry) return std::nullopt;
        const uint32_t id = peek_u32_le(*entry, 0);
        // An index equal to the array size means the id wasn't found; it must be tested before
        // seen is indexed.
        size_t index = kArtifactIds.size();
        for (size_t k = 0; k < kArtifactIds.size(); ++k) {
            if (kArtifactIds[k] == id) index = k;
        }
        if (index == kArtifactIds.size() || seen[index] || (*entry)[8] > 2) return std::nullopt;
        seen[index] = true;
    }
    if (!c.at_end()) return std::nullopt;
    // Empty as well when a valid message lists only the other faction.
    return own;
}

}  // namespace protocol
