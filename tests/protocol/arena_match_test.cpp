/*
 * Builds arena match messages byte by byte and checks which of them parse_arena_match accepts. A
 * Match holds plain field values, bytes() turns it into the wire layout, and the parser sees a
 * view of those bytes. The tests start from the well-formed match of two_teams() and spoil one
 * thing at a time, so the defaults in the structs have to stay acceptable to the parser.
 */
#include "protocol/decoders/arena_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "game_frames.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// Just a name is needed to build a member, since the other fields have defaults the parser
// accepts. Changing a default affects all tests here.
struct MatchMember {
    std::string name;
    int32_t job = 9;
    uint8_t side_mark = 1;
    uint32_t level = 60;
    uint16_t server = 1001;
    uint8_t mode = 2;
};

struct Team {
    uint8_t side = 1;
    std::vector<MatchMember> members;
};

struct Match {
    uint32_t id = 77;
    uint32_t mode = 2;
    uint32_t sub_code = 44;
    std::vector<Team> teams;
    Bytes extra;

    // Each count or name length is written from the real container size, so an edited match still
    // has consistent lengths and is not refused for a wrong count.
    Bytes bytes() const {
        Bytes out = join({varint(id), le32(mode), le32(sub_code), Bytes(8, 0), varint(teams.size())});
        for (const Team& t : teams) {
            out = join({out, {t.side}, Bytes(12, 0), varint(t.members.size())});
            for (const MatchMember& m : t.members) {
                // The fixed block after the name is 32 bytes: 4 + 1 + 4 + 4 + 2 + 8 + 1 + 8. It
                // repeats the match mode for each member.
                Bytes block = join({le32(static_cast<uint32_t>(m.job)), {m.side_mark}, le32(m.level), Bytes(4, 0),
                                    le16(m.server), Bytes(8, 0), {m.mode}, Bytes(8, 0)});
                out = join({out, Bytes(16, 0), varint(m.name.size()), Bytes(m.name.begin(), m.name.end()), block,
                            varint(300), varint(1), varint(0), Bytes(4, 0), varint(5)});
            }
        }
        return join({out, extra});
    }
};

// Names are numbered per team, Red0 and Red1 against Blue0 and Blue1, because a name found in both
// teams is refused.
Match two_teams(size_t per_team = 2) {
    Match m;
    Team a{1, {}}, b{2, {}};
    for (size_t i = 0; i < per_team; ++i) {
        a.members.push_back(MatchMember{"Red" + std::to_string(i)});
        b.members.push_back(MatchMember{"Blue" + std::to_string(i)});
    }
    m.teams = {a, b};
    return m;
}

TEST(ArenaMatch, ReadsBothTeams) {
    const Bytes payload = two_teams().bytes();
    auto match = parse_arena_match(view(payload));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->match_id, 77u);
    ASSERT_EQ(match->teams.size(), 2u);
    EXPECT_EQ(match->teams[1].side, 2);
    EXPECT_EQ(match->teams[1].members[0].name, "Blue0");
    EXPECT_EQ(match->teams[0].members[1].job_code, 9u);
    EXPECT_EQ(match->teams[0].members[1].server_id, 1001);
}

TEST(ArenaMatch, RefusesBrokenMessages) {
    struct Case {
        const char* what;
        std::function<void(Match&)> edit;
    };
    const Case cases[] = {
        {"six members in a five-player mode", [](Match& m) { m = two_teams(6); }},
        {"mode 3 with sub-code 33", [](Match& m) {
             m.mode = 3;
             m.sub_code = 33;
         }},
        {"match id 0", [](Match& m) { m.id = 0; }},
        {"two teams on side 1", [](Match& m) { m.teams[1].side = 1; }},
        {"one team only", [](Match& m) { m.teams.pop_back(); }},
        {"a name in both teams", [](Match& m) { m.teams[1].members[0].name = "Red0"; }},
        {"another mode in a member block", [](Match& m) { m.teams[0].members[0].mode = 3; }},
        {"a byte after the last member", [](Match& m) { m.extra = {0x00}; }},
        {"level 0", [](Match& m) { m.teams[0].members[0].level = 0; }},
        {"level 100", [](Match& m) { m.teams[0].members[0].level = 100; }},
        {"job 4", [](Match& m) { m.teams[0].members[0].job = 4; }},
        {"side mark 3", [](Match& m) { m.teams[0].members[0].side_mark = 3; }},
        {"unknown server", [](Match& m) { m.teams[0].members[0].server = 9999; }},
        {"empty name", [](Match& m) { m.teams[0].members[0].name = ""; }},
        {"control character", [](Match& m) { m.teams[0].members[0].name = "A\x01"; }},
        {"33 characters", [](Match& m) { m.teams[0].members[0].name = std::string(33, 'a'); }},
    };
    for (const auto& c : cases) {
        // Every case edits a fresh match, so one case's damage can't cause the refusal of the
        // next.
        Match m = two_teams();
        c.edit(m);
        const Bytes payload = m.bytes();
        EXPECT_FALSE(parse_arena_match(view(payload))) << c.what;
    }
    // Counterpart of the six-member case: the same builder with five per team is accepted, which
    // pins the limit at five.
    Match five = two_teams(5);
    const Bytes payload = five.bytes();
    EXPECT_TRUE(parse_arena_match(view(payload)));
    // Every cut of a valid message is refused.
    const Bytes whole = two_teams(1).bytes();
    // Stops at size - 1, so the complete message is not among the cuts. Length 0 covers the empty
    // payload.
    for (size_t len = 0; len < whole.size(); ++len) {
        EXPECT_FALSE(parse_arena_match(view(whole).subspan(0, len))) << len;
    }
}

}  // namespace
}  // namespace protocol
