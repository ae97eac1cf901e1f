/*
 * Decodes an arena match message in one forward pass and returns it only if every check holds. The
 * mode and sub-code at the start fix the largest allowed team, which then bounds both member
 * counts. Each member's fixed block is read through a cursor of its own and checked against the
 * mode and the server table. Names are collected across both teams, so a repeated one rejects the
 * message.
 */
#include "protocol/decoders/arena_match.h"

#include <set>
#include <string_view>

#include "common/unicode_text.h"
#include "gamedata/game_servers.h"
#include "protocol/byte_util.h"

namespace protocol {
namespace {

// One side byte, twelve skipped bytes and at least one byte for the member count.
constexpr uint32_t kTeamMinBytes = 14;
constexpr uint32_t kMemberMinBytes = 36;

// The largest team of a (mode, sub-code) pair; 0 for an unknown pair.
uint32_t largest_team(uint32_t mode, uint32_t sub_code) {
    if (mode == 1 && (sub_code == 11 || sub_code == 22)) return 1;
    if (mode == 2 && (sub_code == 33 || sub_code == 44)) return 5;
    if (mode == 3 && sub_code == 55) return 10;
    return 0;
}

// Seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. The fifth byte has room for
// only four more bits, so a value above 15 is refused, which also refuses a continuation bit
// there.
std::optional<uint32_t> read_varint32(PayloadCursor& c) {
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        auto byte = c.read_u8();
        if (!byte) return std::nullopt;
        if (i == 4) return *byte > 15 ? std::nullopt : std::optional<uint32_t>(value | uint32_t{*byte} << 28);
        value |= uint32_t{static_cast<uint8_t>(*byte & 0x7F)} << (7 * i);
        if (!(*byte & 0x80)) return value;
    }
    return std::nullopt;
}

// 1..32 characters, none of them a control character (below 32 or 127..159).
bool plausible_name(std::string_view name) {
    size_t chars = 0;
    for (int64_t at = 0; at < static_cast<int64_t>(name.size());) {
        // next_code_point moves at forward, which is why the loop has no step of its own. The
        // limit therefore counts characters, not bytes.
        const int32_t cp = common::next_code_point(name, at);
        if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
        ++chars;
    }
    return chars >= 1 && chars <= kMaxNameChars;
}

}  // namespace

std::optional<ArenaMatch> parse_arena_match(ByteView payload) {
    PayloadCursor c(payload);
    const auto match_id = read_varint32(c);
    // The 16 bytes cover mode, sub-code and the eight skipped bytes, so the reads below can be
    // dereferenced unchecked.
    if (!match_id || c.remaining() < 16) return std::nullopt;
    const uint32_t mode = *c.read_u32_le();
    const uint32_t sub_code = *c.read_u32_le();
    c.skip(8);
    const uint32_t team_limit = largest_team(mode, sub_code);
    if (team_limit == 0 || *match_id == 0) return std::nullopt;

    const CountRead teams = cursor_read_count(c, kTeamMinBytes);
    if (!teams.ok || teams.count != 2) return std::nullopt;
    ArenaMatch match;
    match.match_id = *match_id;
    std::set<std::string, std::less<>> names;
    for (int t = 0; t < 2; ++t) {
        ArenaTeam team;
        const auto side = c.read_u8();
        if (!side || (*side != 1 && *side != 2)) return std::nullopt;
        // With exactly two teams and sides limited to 1 and 2, this leaves one team per side, in
        // either order.
        for (const ArenaTeam& other : match.teams) {
            if (other.side == *side) return std::nullopt;
        }
        if (!c.skip(12)) return std::nullopt;
        team.side = *side;
        const CountRead members = cursor_read_count(c, kMemberMinBytes);
        // The limit is a maximum: mode 2 with sub-code 33 accepts 1 to 5 members.
        if (!members.ok || members.count < 1 || members.count > team_limit) return std::nullopt;
        for (uint32_t m = 0; m < members.count; ++m) {
            if (!c.skip(16)) return std::nullopt;
            const auto name = cursor_read_string(c);
            if (!name) return std::nullopt;
            const auto block = c.read_bytes(32);
            if (!block) return std::nullopt;
            for (int k = 0; k < 3; ++k) {
                if (!cursor_skip_varint(c)) return std::nullopt;
            }
            if (!c.skip(4) || !cursor_skip_varint(c)) return std::nullopt;

            // The fields below take 24 of the block's 32 bytes, so none of these reads can run
            // out; the last eight are ignored.
            PayloadCursor b(*block);
            const auto job = static_cast<int32_t>(*b.read_u32_le());
            const uint8_t side_mark = *b.read_u8();
            const uint32_t level = *b.read_u32_le();
            b.skip(4);
            const uint16_t server = *b.read_u16_le();
            b.skip(8);
            const uint8_t block_mode = *b.read_u8();
            // The job was made signed, so a value with the top bit set is negative and fails the
            // lower bound.
            if (job < 5 || job > 48 || (side_mark != 1 && side_mark != 2) || level < 1 || level > 99) {
                return std::nullopt;
            }
            if (block_mode != mode || !gamedata::server_name_by_id(server)) return std::nullopt;
            if (!plausible_name(*name) || !names.emplace(*name).second) return std::nullopt;
            team.members.push_back(ArenaMember{std::string(*name), static_cast<uint32_t>(job), server});
        }
        match.teams.push_back(std::move(team));
    }
    if (!c.at_end()) return std::nullopt;
    return match;
}

}  // namespace protocol
