/*
 * Checks the frames that change what is known about an NPC after it has been created. One kind
 * names an entity and makes it the current boss; another only notes an entity as observed on the
 * processor, and a later frame carrying nothing but a code is then applied to that entity, so the
 * order of frames matters. Tests seed the store, send frames to the handler or through the
 * dispatch, and read back the store and the log. The last group covers diagnostic dumps, which
 * depend on the logger's debug file and not on the store.
 */
#include "protocol/decoders/npc_state.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "game_frames.h"
#include "logging/logger.h"
#include "npc_support.h"
#include "protocol/opcode_dispatch.h"
#include "store/bosses.h"
#include "store/data_storage.h"
#include "store/registry.h"

namespace protocol {
namespace {

using namespace protocol::testing;

struct NpcState : ::testing::Test {
    store::StoreHandle store = store::new_data_storage();
    std::shared_ptr<store::NpcNameTable> catalogue = std::make_shared<store::NpcNameTable>();
    std::unique_ptr<StreamProcessor> processor;
    // Bound to the first store for the life of the fixture; tests that replace `store` read and
    // write through `store->data`.
    store::DataStorage& data = store->data;

    NpcState() {
        catalogue->npcs[kGoblin] = {"Goblin", false};
        catalogue->npcs[kBoss] = {"Ogre", true};
        processor = create_stream_processor(store, nullptr, catalogue);
    }
    // Calls the state handler alone, without the dispatch choosing it by opcode. Tests that must
    // prove the routing use `dispatch` instead.
    void handle(const Bytes& frame) { handle_npc_state_frame(*processor, view(frame)); }
    void dispatch(const Bytes& frame) { dispatch_frame(*processor, view(frame)); }
};

Bytes boss_state(uint32_t entity) { return framed(join({{0x05, 0xE0}, varint(entity)})); }

// An arena match message (19 E3) of two teams: (side, members as (name, job code)).
Bytes arena_match(uint32_t id, const std::vector<std::pair<uint8_t, std::vector<std::pair<std::string, uint32_t>>>>& teams) {
    // The counts come before what they count: teams here, then members per team, then the length
    // of each name. They are taken from the argument, so they always agree with the data that
    // follows.
    Bytes out = join({varint(id), le32(2), le32(44), Bytes(8, 0), varint(teams.size())});
    for (const auto& [side, members] : teams) {
        out = join({out, {side}, Bytes(12, 0), varint(members.size())});
        for (const auto& [name, job] : members) {
            // Fixed 32-byte stretch after each name, with the job code in its first four bytes.
            // The parser has to step over the rest and the varints after it exactly, or the next
            // member's name would be read from the wrong place.
            const Bytes block = join({le32(job), {1}, le32(60), Bytes(4, 0), le16(1001), Bytes(8, 0), {2}, Bytes(8, 0)});
            out = join({out, Bytes(16, 0), varint(name.size()), Bytes(name.begin(), name.end()), block, varint(300),
                        varint(1), varint(0), Bytes(4, 0), varint(5)});
        }
    }
    return framed(join({{0x19, 0xE3}, out}));
}

TEST_F(NpcState, ArenaMatchHandsSidesAndJobCodesToTheStore) {
    // Team 2 is sent before team 1 so that sorting would show. The roster, sides and job codes are
    // parallel lists in message order: index 0 is side 2 with Red and Rose and codes 9 and 13.
    handle_arena_match_frame(*processor, view(arena_match(77, {{2, {{"Red", 9}, {"Rose", 13}}}, {1, {{"Blue", 37}}}})));
    ASSERT_TRUE(data.pvp_match);
    EXPECT_EQ(data.pvp_match->key, 77u);
    EXPECT_EQ(data.pvp_match->roster, (std::vector<std::vector<std::string>>{{"Red", "Rose"}, {"Blue"}}));
    EXPECT_EQ(data.pvp_match->sides, (std::vector<uint8_t>{2, 1}));
    EXPECT_EQ(data.pvp_match->job_codes, (std::vector<std::vector<uint32_t>>{{9, 13}, {37}}));
}

TEST_F(NpcState, BossStateAcceptsIdsFrom100To9999999) {
    struct Case {
        uint32_t id;
        bool boss;
    };
    // Both limits are inclusive. The ids differ from case to case, so one store serves all four
    // without a boss mark carrying over.
    for (const Case c : {Case{99, false}, Case{100, true}, Case{9'999'999, true}, Case{10'000'000, false}}) {
        handle(boss_state(c.id));
        EXPECT_EQ(store::is_boss_entity(*store, c.id), c.boss) << c.id;
    }
    // A flag byte between the prefix and the opcode hides it.
    const Bytes flagged = framed(join({{0xF3, 0x05, 0xE0}, varint(5000)}));
    dispatch(flagged);
    EXPECT_FALSE(store::is_boss_entity(*store, 5000));
}

TEST_F(NpcState, DeadBossIsLeftAloneWithoutALine) {
    // The entity is both a known boss and dead. Handling the frame as a new boss would clear the
    // death mark, so it must stop before any change, and before any log line even at trace level.
    data.bosses.insert(5000);
    data.dead.insert(5000);
    logging::LogCapture logs{logging::Level::Trace};
    handle(boss_state(5000));
    EXPECT_TRUE(logs.matching("5000").empty());
    EXPECT_TRUE(store::is_dead(*store, 5000)) << "no eviction revived it";
}

TEST_F(NpcState, FinalisedCodeAndReplayGhostsAreSkipped) {
    const int64_t now = 1'700'000'000'000;
    common::NowOverride clock(now);
    data.mob_codes[5000] = kBoss;
    // Finalised one second before the fixed clock, which is recent enough for the frame to be
    // taken as a leftover of the finished fight.
    data.finalized_mob_codes[kBoss] = now - 1'000;
    logging::LogCapture logs{logging::Level::Info};
    handle(boss_state(5000));
    EXPECT_FALSE(store::is_boss_entity(*store, 5000));
    EXPECT_EQ(logs.matching("[BOSS_E005_SKIP] entity=5000 mob_code=2500000 finalized").size(), 1u);

    // This entity has no code, so the finalised list cannot catch it; the ghost entry, two seconds
    // old, is the sole reason for the skip.
    data.replay_ghosts[5001] = now - 2'000;
    handle(boss_state(5001));
    EXPECT_FALSE(store::is_boss_entity(*store, 5001));
    EXPECT_EQ(logs.matching("[BOSS_E005_SKIP] entity=5001 replay ghost").size(), 1u);
}

TEST_F(NpcState, BossWithCodeBecomesTheCurrentBoss) {
    data.mob_codes[5000] = kBoss;
    logging::LogCapture logs{logging::Level::Info};
    handle(boss_state(5000));
    EXPECT_TRUE(store::is_boss_entity(*store, 5000));
    EXPECT_EQ(logs.matching("[BOSS_E005] entity=5000").size(), 1u);
    // Repeating the frame must leave the count at one, since a boss may be reported again while it
    // is already known.
    handle(boss_state(5000));
    EXPECT_EQ(logs.matching("[BOSS_E005] entity=5000").size(), 1u) << "known bosses are not announced again";
}

TEST_F(NpcState, CodelessBossInheritsARecentWipe) {
    struct Case {
        int64_t wiped_ago_ms;
        bool inherits;
    };
    // The clock is real here, so the ages only bracket the limit: it lies somewhere between 100
    // and 200 seconds, and the few milliseconds a case takes cannot tip the result.
    for (const Case c : {Case{100'000, true}, Case{200'000, false}}) {
        store = store::new_data_storage();
        processor = create_stream_processor(store, nullptr, catalogue);
        // Holds the code of the boss that was last wiped. A boss that appears soon afterwards
        // without a code is assumed to be the same one under a new id.
        store->data.last_wiped_boss = store::WipedBoss{kBoss, common::unix_time_ms() - c.wiped_ago_ms};
        logging::LogCapture logs{logging::Level::Info};
        handle(boss_state(6000));
        EXPECT_TRUE(store::is_boss_entity(*store, 6000)) << "current boss either way";
        // Inheriting affects the code alone. After 200 seconds the entity is still the current
        // boss, just without a code.
        EXPECT_EQ(store::has_mob_code(*store, 6000), c.inherits);
        if (c.inherits) {
            EXPECT_EQ(store::mob_code_of(*store, 6000), kBoss);
            EXPECT_EQ(logs.matching("[BOSS_INHERIT] entity=6000 inherited mob_code=2500000").size(), 1u);
        } else {
            EXPECT_EQ(logs.matching("[BOSS_E005_NOMOB] entity=6000 registered as boss without mob_code").size(), 1u);
        }
    }
}

TEST_F(NpcState, ObservedNpcTakesTheCodeOfLaterStateFrames) {
    // This frame carries an id but no code; it only sets the processor's observed NPC, to which
    // the next code is applied.
    dispatch(framed(join({{0x46, 0x36}, varint(5000)})));
    EXPECT_EQ(processor->observed_npc, 5000u);
    // In 21 36 the code starts after four further bytes, whereas in 01 40 and 02 40 it follows the
    // opcode directly.
    dispatch(framed(join({{0x21, 0x36}, Bytes(4, 0), le32(kGoblin)})));
    EXPECT_EQ(store::mob_code_of(*store, 5000), kGoblin);
    EXPECT_FALSE(store::is_boss_entity(*store, 5000));

    // A boss code also makes it the current boss with that code.
    dispatch(framed(join({{0x45, 0x36}, varint(5001)})));
    logging::LogCapture logs{logging::Level::Info};
    dispatch(framed(join({{0x01, 0x40}, le32(kBoss)})));
    EXPECT_EQ(store::mob_code_of(*store, 5001), kBoss);
    EXPECT_TRUE(store::is_boss_entity(*store, 5001));
    EXPECT_EQ(store::registered_boss_code_of(*store, 5001), kBoss);
    EXPECT_EQ(logs.matching("[MOB_BOSS_STATE] entity=5001 mob_code=2500000").size(), 1u);
}

TEST_F(NpcState, EveryStateOpcodeTakesTheCodeThroughTheDispatch) {
    struct Case {
        const char* name;
        Bytes body;
    };
    // The codes differ per opcode, so a code applied to the wrong entity would be noticed. None of
    // the three is in the catalogue, which shows that a state frame needs only a code in range,
    // not a listed one.
    const std::vector<Case> cases = {
        {"01 40", join({{0x01, 0x40}, le32(kGoblin + 1)})},
        {"02 40", join({{0x02, 0x40}, le32(kGoblin + 2)})},
        {"21 36", join({{0x21, 0x36}, Bytes(4, 0), le32(kGoblin + 3)})},
    };
    uint32_t entity = 6000;
    for (const Case& c : cases) {
        ++entity;
        dispatch(framed(join({{0x45, 0x36}, varint(entity)})));
        dispatch(framed(c.body));
        // The entity number gives the expected code: 6001 takes kGoblin + 1, 6002 kGoblin + 2 and
        // 6003 kGoblin + 3.
        EXPECT_EQ(store::mob_code_of(*store, entity), kGoblin + (entity - 6000)) << c.name;
    }
}

TEST_F(NpcState, StateFramesNeedAnObservedNpcAndRoomForTheCode) {
    // Nothing observed yet.
    handle(framed(join({{0x02, 0x40}, le32(kGoblin)})));
    EXPECT_TRUE(data.mob_codes.empty());

    // From here on an NPC is observed, so the refusals below are due to the frames themselves.
    handle(framed(join({{0x46, 0x36}, varint(5000)})));
    struct Case {
        const char* name;
        Bytes body;
    };
    // The two short bodies hold the three low bytes of kGoblin. Its fourth byte is zero, so a
    // reader that filled in the missing byte would get a valid code; the frames need 10 and 6
    // bytes.
    const std::vector<Case> cases = {
        {"21 36 of 9 bytes", join({{0x21, 0x36}, Bytes(4, 0), {0x20, 0x0B, 0x20}})},
        {"01 40 of 5 bytes", join({{0x01, 0x40}, {0x20, 0x0B, 0x20}})},
        {"code out of range", join({{0x21, 0x36}, Bytes(4, 0), le32(1'999'999)})},
        {"other opcode", join({{0x03, 0x40}, le32(kGoblin)})},
    };
    for (const Case& c : cases) {
        handle(framed(c.body));
        EXPECT_TRUE(data.mob_codes.empty()) << c.name;
    }
}

TEST_F(NpcState, TruncatedFramesChangeNothing) {
    const std::vector<Bytes> frames = {
        join({{0x05, 0xE0}, varint(5000)}),
        join({{0x21, 0x36}, Bytes(4, 0), le32(kBoss)}),
    };
    for (const Bytes& body : frames) {
        // Stops one short of the full body, which would be valid. The cut after three bytes of the
        // first frame leaves 0x88 of the id 5000, a varint whose next byte is missing.
        for (size_t cut = 0; cut < body.size(); ++cut) {
            store = store::new_data_storage();
            processor = create_stream_processor(store, nullptr, catalogue);
            // Gives the cut state frames an entity to apply a code to; without it they would
            // change nothing for a different reason.
            processor->observed_npc = 7000;
            const Bytes frame = framed(Bytes(body.begin(), body.begin() + static_cast<long>(cut)));
            handle_npc_state_frame(*processor, view(frame));
            EXPECT_TRUE(store->data.bosses.empty()) << cut;
            EXPECT_TRUE(store->data.mob_codes.empty()) << cut;
        }
    }
}

TEST_F(NpcState, FirstBossIdAtTheCandidatePositions) {
    data.bosses.insert(300);
    // After a one-byte length prefix, position 3 holds the zero and position 4 the id. Position 3
    // decodes to 0, which is no boss, so the search has to go on to the second candidate and find
    // 300, two bytes wide (AC 02).
    const Bytes frame = framed(join({{0x77, 0x77}, {0x00}, varint(300)}));
    const std::array<int64_t, 2> positions{3, 4};
    const auto found = first_boss_id_at(*processor, positions, view(frame));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->entity, 300u);
    EXPECT_EQ(found->width, 2);

    // Positions beyond the frame are passed over, so callers may offer candidates without checking
    // the length first.
    const std::array<int64_t, 2> past_end{40, 50};
    EXPECT_FALSE(first_boss_id_at(*processor, past_end, view(frame)));
    const Bytes cut = framed({0x77, 0x77, 0xAC});  // varint cut short
    EXPECT_FALSE(first_boss_id_at(*processor, positions, view(cut)));
}

// The dumps run only while the debug log file is open.
struct NpcStateDumps : NpcState {
    std::filesystem::path folder;
    void SetUp() override {
        // Has to be a writable array, because mkdtemp replaces the X characters in place with the
        // name it created.
        char pattern[] = "/tmp/npc_state_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    // Closes the file before deleting its folder. The debug file belongs to the logger and not to
    // the fixture, so left open it would still be on for the next test, which expects it closed.
    void TearDown() override {
        (void)logging::start_debug_log_file(false, folder, folder);
        std::filesystem::remove_all(folder);
    }
    void debug_file(bool on) {
        auto started = logging::start_debug_log_file(on, folder, folder);
        // A fatal assertion in a helper leaves only the helper; the calling test carries on and
        // then fails at its own checks as well.
        ASSERT_TRUE(started) << started.error();
    }
};

TEST_F(NpcStateDumps, GearScoreScanListsPlausibleValues) {
    Bytes body(600, 0);
    const Bytes v3000 = le32(3'000);
    const Bytes v8001 = le32(8'001);
    // The value 3,000 is B8 0B 00 00. Read one byte early it would be 768,000 and one byte late
    // 11, so its neighbours do not look like further scores.
    std::copy(v3000.begin(), v3000.end(), body.begin() + 10);
    std::copy(v8001.begin(), v8001.end(), body.begin() + 20);
    const Bytes frame = framed(join({{0x77, 0x55}, body}));

    logging::LogCapture logs{logging::Level::Trace};
    handle(frame);
    EXPECT_TRUE(logs.matching("[GS_SCAN]").empty()) << "debug file closed";

    debug_file(true);
    handle(frame);
    const auto lines = logs.matching("[GS_SCAN] op=7755 body=600 hits=");
    ASSERT_EQ(lines.size(), 1u);
    // Offsets count from the byte after the opcode. The 8,001 at +20 is too high to be listed,
    // hence one hit and not two.
    EXPECT_NE(lines[0].find("hits=1: +10:3000"), std::string::npos) << lines[0];
}

TEST_F(NpcStateDumps, TheDispatchHandsEveryFrameToTheDumps) {
    // Neither opcode carries NPC state: the dumps alone want these frames.
    Bytes body(600, 0);
    const Bytes v3000 = le32(3'000);
    std::copy(v3000.begin(), v3000.end(), body.begin() + 10);
    const Bytes gear = framed(join({{0x77, 0x55}, body}));
    const Bytes live = framed(join({{0x01, 0x97}, Bytes(100, 0x11)}));
    logging::LogCapture logs{logging::Level::Trace};
    debug_file(true);
    dispatch(gear);
    dispatch(live);
    EXPECT_EQ(logs.matching("[GS_SCAN] op=7755 body=600 hits=1: +10:3000").size(), 1u);
    // The length leaves out the prefix: two opcode bytes and 100 of content make 102.
    EXPECT_EQ(logs.matching("[LIVESTATUS_PKT] op=0197 pkt_len=102").size(), 1u);
}

TEST_F(NpcStateDumps, BossDumpAndLiveStatusHexOnlyWithTheDebugFile) {
    const Bytes bb03 = framed(join({{0xBB, 0x03}, Bytes(200, 0xAB)}));
    const Bytes live = framed(join({{0x01, 0x97}, Bytes(100, 0x11)}));
    logging::LogCapture logs{logging::Level::Trace};
    handle(bb03);
    log_live_status_packet(view(live));
    EXPECT_TRUE(logs.matching("[BB03_DUMP]").empty());
    EXPECT_TRUE(logs.matching("[LIVESTATUS_PKT]").empty());

    debug_file(true);
    handle(bb03);
    log_live_status_packet(view(live));
    EXPECT_EQ(logs.matching("[BB03_DUMP] +0: AB").size(), 1u);
    // The 200 bytes do not fit on the first line, so a line starting at +128 must follow. Offset 0
    // is the first AB, after the opcode.
    EXPECT_EQ(logs.matching("[BB03_DUMP] +128: AB").size(), 1u);
    const auto status = logs.matching("[LIVESTATUS_PKT] op=0197 pkt_len=102 hex=01 97 11");
    ASSERT_EQ(status.size(), 1u);
    // The 102-byte packet is cut to 80 bytes of hex, opcode included: 80 * 3 - 1 is 239
    // characters, as no space follows the last byte.
    EXPECT_EQ(status[0].substr(status[0].find("hex=") + 4).size(), 80u * 3 - 1);
}

}  // namespace
}  // namespace protocol
