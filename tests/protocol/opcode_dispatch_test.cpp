/*
 * Drives dispatch_frame() with hand-built frames and checks which routing arms ran, in what order
 * and with what side effects. A Recorder set as the processor's split_observer collects the arm
 * names, and much of the expected behaviour is read from routing_table() itself, so a new row with
 * listed opcodes is covered without a new case. The fixture works without a store; the tests for
 * the replay ring, the store generation and the packet times create a store and a processor of
 * their own. routed() clears the recorder before it dispatches, so a lookup in recorder.arms after
 * it sees that one frame.
 */
#include "protocol/opcode_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game_frames.h"
#include "logging/logger.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// The first row with the name decides. An arm that is in no row counts as not prelude, so routed()
// keeps it and the table order test can report it through its index of -1.
bool is_prelude(const std::string& arm) {
    for (const RouteEntry& entry : routing_table()) {
        if (entry.arm == arm) return entry.select == RouteSelect::Prelude;
    }
    return false;
}

// The three null arguments leave the processor without a store, so these tests see routing alone.
// Arms are reported through split_observer, which points at the fixture's own recorder.
struct DispatchTest : ::testing::Test {
    void SetUp() override {
        processor = create_stream_processor(nullptr, nullptr, nullptr);
        processor->split_observer = &recorder;
    }

    // The routing arms (prelude left out) that ran for one frame.
    std::vector<std::string> routed(const Bytes& frame) {
        // The recorder appends across frames, so arms of an earlier frame would be counted again
        // without this. After the call it still holds the unfiltered list, prelude included, which
        // several tests read directly.
        recorder.arms.clear();
        dispatch_frame(*processor, view(frame));
        std::vector<std::string> out;
        for (const auto& arm : recorder.arms) {
            if (!is_prelude(arm)) out.push_back(arm);
        }
        return out;
    }

    // The routing arms that select on opcodes, as they ran for one frame.
    std::vector<std::string> opcode_arms(const Bytes& frame) {
        // Removes seven arms by name. A new row that selects on something other than the opcode
        // and runs for the frames under test has to be added to this condition, or it turns up in
        // the exact lists the callers compare.
        std::vector<std::string> out;
        for (const auto& arm : routed(frame)) {
            if (arm != "frame_names" && arm != "player_spawn" && arm != "live_status" && arm != "npc_state" &&
                arm != "packet_times" && arm != "timer_discovery" && arm != "field_boss_timer") {
                out.push_back(arm);
            }
        }
        return out;
    }

    std::unique_ptr<StreamProcessor> processor;
    Recorder recorder;
};

// The body is the opcode pair and zero bytes, and framed() puts the length in front. The default
// payload of 8 gives 11 bytes: one length byte, two opcode bytes, eight zeros. The opcode is then
// at indexes 1 and 2, where the failure messages read it. A payload of 596 needs a second length
// byte and gives 600.
Bytes frame_of(uint8_t first, uint8_t second, size_t payload = 8) {
    Bytes body = {first, second};
    body.resize(2 + payload, 0x00);
    return framed(body);
}

// Gives the position of the first row with this name, or -1 when the table has none.
int table_index(std::string_view arm) {
    const auto table = routing_table();
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].arm == arm) return static_cast<int>(i);
    }
    return -1;
}

// Takes its cases from the table. A row with an empty opcode list adds none here; families chosen
// by range have their own test below.
TEST_F(DispatchTest, EveryListedOpcodeReachesItsArmsInTableOrder) {
    for (const RouteEntry& entry : routing_table()) {
        for (const OpcodePair& op : entry.opcodes) {
            const auto arms = routed(frame_of(op.first, op.second));
            EXPECT_NE(std::find(arms.begin(), arms.end(), entry.arm), arms.end())
                << entry.arm << " for " << int(op.first) << " " << int(op.second);
            // Starting at -1 lets index 0 pass. The comparison is strict, so an arm that ran twice
            // for one frame fails just like one that ran too early.
            int last = -1;
            for (const auto& arm : arms) {
                const int index = table_index(arm);
                ASSERT_GE(index, 0) << arm;
                EXPECT_GT(index, last) << arm << " out of order";
                last = index;
            }
            // With a flag byte in front, only the arms that allow one take it.
            const Bytes flagged = framed({0xF3, op.first, op.second, 0, 0, 0, 0, 0, 0, 0, 0});
            // Here 0xF3 sits between the length and the opcode, which moves the opcode one byte
            // further back.
            const auto flagged_arms = routed(flagged);
            const bool reached =
                std::find(flagged_arms.begin(), flagged_arms.end(), entry.arm) != flagged_arms.end();
            // Equality tests both directions: a row that allows the flag byte must run, and a row
            // that does not must stay out.
            EXPECT_EQ(reached, entry.flag_allowed) << entry.arm << " behind a flag byte";
        }
    }
}

TEST_F(DispatchTest, OpcodesWithSeveralArmsRunThemInTheirOrder) {
    struct Case {
        Bytes frame;
        std::vector<std::string> arms;
    };
    // The lists are compared whole, so a missing arm, an extra one or a swapped pair fails. The
    // payload is eight zero bytes: the test shows which arms ran, not that they decoded anything.
    const std::vector<Case> cases = {
        {frame_of(0x04, 0x8D), {"player_metadata_048d"}},
        {frame_of(0x41, 0x36), {"npc_create", "death_event", "positions"}},
        {frame_of(0x02, 0x38), {"skill_aim", "skills"}},
        {frame_of(0x45, 0x36), {"spawn_name_scan", "npc_create"}},
        {frame_of(0x02, 0x97), {"party_member_summary"}},
        {frame_of(0x1B, 0x56), {"currency"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(opcode_arms(c.frame), c.arms) << int(c.frame[1]) << " " << int(c.frame[2]);
    }
    // The summon link of the prelude comes before the 04 8D names arm.
    routed(frame_of(0x04, 0x8D));
    // Searches the recorder and not the result of routed(), which drops prelude arms. If
    // summon_link had not run, link would be the end iterator, which is not less than names, so
    // the check fails in that case too.
    const auto link = std::find(recorder.arms.begin(), recorder.arms.end(), "summon_link");
    const auto names = std::find(recorder.arms.begin(), recorder.arms.end(), "player_metadata_048d");
    EXPECT_LT(link, names);
}

TEST_F(DispatchTest, PreludeRowsLeadTheTableAndRunFirstOnEveryFrame) {
    std::vector<std::string> prelude;
    bool past_prelude = false;
    for (const RouteEntry& entry : routing_table()) {
        const bool is_prelude_row = entry.select == RouteSelect::Prelude;
        // past_prelude turns true at the first row of another kind and stays true, so a prelude
        // row further down is reported.
        EXPECT_FALSE(is_prelude_row && past_prelude) << entry.arm << " after the other rows";
        past_prelude = past_prelude || !is_prelude_row;
        // Rows with a condition in `when` may be skipped for a frame, so the expected list holds
        // just the unconditional ones.
        if (is_prelude_row && entry.when == nullptr) prelude.emplace_back(entry.arm);
    }
    // The damage arm, the compact fallback and the party family are rows.
    for (const char* arm : {"damage", "compact_damage_fallback", "dispatch_party_family", "frame_arrival"}) {
        EXPECT_NE(std::find(prelude.begin(), prelude.end(), arm), prelude.end()) << arm;
    }
    for (const Bytes& frame : {frame_of(0x04, 0x38), frame_of(0x41, 0x36), frame_of(0x02, 0x97), frame_of(0x12, 0x34)}) {
        routed(frame);
        // Keeps the iterator range below inside recorder.arms when fewer arms ran than expected.
        ASSERT_GE(recorder.arms.size(), prelude.size());
        // Compares the start of the recording with the unconditional rows. A conditional prelude
        // row that ran between them for one of these four frames would shift the list and fail
        // here.
        EXPECT_EQ(std::vector<std::string>(recorder.arms.begin(), recorder.arms.begin() + prelude.size()), prelude)
            << int(frame[1]) << " " << int(frame[2]);
    }
}

TEST_F(DispatchTest, OtherCharacterStatusWithANameRecordIsDecodedInThePrelude) {
    // Entity 300, four bytes, flag 01, name "Alice", then four more bytes.
    const Bytes with_record =
        framed(join({{0x45, 0x36}, varint(300), {1, 2, 3, 4, 0x01, 5, 'A', 'l', 'i', 'c', 'e', 9, 9, 9, 9}}));
    const auto early = routed(with_record);
    // Asked of the recorder, because routed() filters prelude arms out of `early`.
    EXPECT_TRUE(recorder.ran("player_spawn_early"));
    // A spawn decoded in the prelude keeps the player_spawn row from running, so the frame is not
    // decoded twice.
    EXPECT_EQ(std::count(early.begin(), early.end(), "player_spawn"), 0);
    EXPECT_EQ(std::count(early.begin(), early.end(), "frame_names"), 0);

    // Three bytes after the record are not enough: the spawn decoder runs in
    // its row, and the name scan skips 45 36 anyway.
    const Bytes short_tail =
        framed(join({{0x45, 0x36}, varint(300), {1, 2, 3, 4, 0x01, 5, 'A', 'l', 'i', 'c', 'e', 9, 9, 9}}));
    const auto late = routed(short_tail);
    EXPECT_FALSE(recorder.ran("player_spawn_early"));
    EXPECT_EQ(std::count(late.begin(), late.end(), "player_spawn"), 1);
    EXPECT_EQ(std::count(late.begin(), late.end(), "frame_names"), 0);
}

TEST_F(DispatchTest, FamiliesSelectedByRange) {
    struct Case {
        uint8_t first, second;
        const char* arm;
        bool reached;
    };
    // The values sit on the edges of the ranges. For second byte 96, force takes first bytes 02
    // and 2E but not 01 or 2F; for second byte 36, npc_create takes 40 and 4F but not 50.
    const Case cases[] = {
        {0x02, 0x96, "force", true},       {0x2E, 0x96, "force", true},       {0x01, 0x96, "force", false},
        {0x2F, 0x96, "force", false},      {0x40, 0x36, "npc_create", true},  {0x4F, 0x36, "npc_create", true},
        {0x50, 0x36, "npc_create", false}, {0x33, 0x36, "frame_names", false}, {0x12, 0x34, "frame_names", true},
    };
    for (const Case& c : cases) {
        const auto arms = routed(frame_of(c.first, c.second));
        EXPECT_EQ(std::find(arms.begin(), arms.end(), c.arm) != arms.end(), c.reached)
            << c.arm << " " << int(c.first) << " " << int(c.second);
    }
    // Behind a flag byte a family is taken only by a row that allows one.
    const Case flagged_cases[] = {
        {0x02, 0x96, "force", true},
        {0x2F, 0x96, "force", false},
        {0x40, 0x36, "npc_create", false},
    };
    // The range still holds behind the flag byte: force accepts 02 96 and refuses 2F 96.
    // npc_create refuses 40 36, which it takes when no flag byte is there.
    for (const Case& c : flagged_cases) {
        const auto arms = routed(framed({0xF3, c.first, c.second, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(std::find(arms.begin(), arms.end(), c.arm) != arms.end(), c.reached)
            << c.arm << " behind a flag byte " << int(c.first) << " " << int(c.second);
    }
}

TEST_F(DispatchTest, TwoByteFramesAreIgnored) {
    // Passed without framed(): one length byte and one more leave no room for a two-byte opcode.
    // Such a frame must leave no trace in the recorder or the counter.
    dispatch_frame(*processor, view(Bytes{0x06, 0x49}));
    EXPECT_TRUE(recorder.dispatched.empty());
    EXPECT_TRUE(recorder.arms.empty());
    EXPECT_EQ(processor->useful_frames, 0u);
}

// The counter belongs to the processor and adds up over frames, so the second check expects it to
// stay at 1.
TEST_F(DispatchTest, NamedOpcodesCountAsUsefulUnnamedDoNot) {
    dispatch_frame(*processor, view(frame_of(0x49, 0x36)));  // named, no arm
    EXPECT_EQ(processor->useful_frames, 1u);
    dispatch_frame(*processor, view(frame_of(0x12, 0x34)));
    EXPECT_EQ(processor->useful_frames, 1u);
}

TEST_F(DispatchTest, UnknownOpcodesAreLoggedThreeTimesEach) {
    // The capture has to exist before the first dispatch, and at Trace level so that it holds the
    // lines of these frames.
    logging::LogCapture logs{logging::Level::Trace};
    for (int i = 0; i < 5; ++i) dispatch_frame(*processor, view(frame_of(0x12, 0x34, 37)));  // 40 bytes
    dispatch_frame(*processor, view(frame_of(0x13, 0x34, 596)));                             // 600 bytes
    dispatch_frame(*processor, view(frame_of(0x14, 0x34, 2)));                               // 5 bytes
    dispatch_frame(*processor, view(frame_of(0x49, 0x36, 3)));                               // named
    for (int i = 0; i < 3; ++i) dispatch_frame(*processor, view(frame_of(0x04, 0x38, 8)));   // known

    // total_size counts the length byte, 1 + 2 + 37 = 40, while the hex dump starts at the opcode.
    // Five equal frames leave three lines.
    const auto small = logs.matching("[UNKPKT] op=12 34 total_size=40 : 12 34 00");
    EXPECT_EQ(small.size(), 3u);
    const auto big = logs.matching("[UNKPKT_BIG]");
    ASSERT_EQ(big.size(), 1u);
    EXPECT_NE(big[0].find("op=13 34 total_size=600 (hex withheld)"), std::string::npos);
    EXPECT_TRUE(logs.matching("op=14 34").empty());
    // A name does not stop the logging: 49 36 is named but not known, so its six-byte frame is
    // logged with the name added. 04 38 is known and leaves no line.
    EXPECT_EQ(logs.matching("[UNKPKT] op=49 36 (character-stats-snapshot) total_size=6 : 49 36 00 00 00").size(), 1u);
    EXPECT_TRUE(logs.matching("op=04 38").empty());
}

// Being named and being known are separate questions: 49 36 has a name in the log test above and
// is still not known. The byte order matters too, as 56 36 has a name and 36 56 has none.
TEST_F(DispatchTest, OpcodeNames) {
    EXPECT_EQ(opcode_name(0x04, 0x8D), "player-metadata-048D");
    EXPECT_EQ(opcode_name(0x56, 0x36), "own-combat-power");
    EXPECT_EQ(opcode_name(0x36, 0x56), std::nullopt);
    EXPECT_TRUE(is_known_opcode(0xBB, 0x03));
    EXPECT_FALSE(is_known_opcode(0x49, 0x36));
}

TEST_F(DispatchTest, EmbeddedPartyScanFindsTheFramesOwnOpcode) {
    // A 02 97 frame: the scan finds the opcode right after the frame's own
    // prefix; with no room parsed it offers the rest to the member summary.
    const Bytes frame = frame_of(0x02, 0x97, 20);
    // The scan is called directly, without routed(), so the recorder is cleared by hand.
    recorder.arms.clear();
    scan_embedded_party_frames(*processor, view(frame));
    EXPECT_EQ(std::count(recorder.arms.begin(), recorder.arms.end(), "embedded_party_member_summary"), 1);

    // Fewer than 14 bytes from the opcode on: nothing is offered.
    recorder.arms.clear();
    // Two opcode bytes and 11 payload bytes make 13, one short of the 14 needed.
    scan_embedded_party_frames(*processor, view(frame_of(0x02, 0x97, 11)));
    EXPECT_TRUE(recorder.arms.empty());
}

TEST(DispatchOnStore, EveryDispatchedFrameIsOfferedToTheReplay) {
    store::StoreHandle store = store::new_data_storage();
    auto processor = create_stream_processor(store, nullptr, nullptr);
    const Bytes frame = frame_of(0x12, 0x34);
    dispatch_frame(*processor, view(frame));
    dispatch_frame(*processor, view(Bytes{0x06, 0x49}));  // too short to dispatch
    // A reference to the ring in the store, so the size check at the end sees the current state.
    const auto& frames = store->data.replay_recorder.frame_ring;
    ASSERT_EQ(frames.size(), 1u);
    const replay::RawFrame held = replay::raw_frame_of(store->data.replay_recorder, frames.front());
    // The stored bytes are the whole frame, length prefix included.
    EXPECT_EQ(*held.bytes, frame);
    EXPECT_EQ(held.sequence, 1u);
    EXPECT_EQ(held.direction, replay::kServerFrame);

    // With the recorder disabled the frame is still dispatched, but the ring keeps its one entry.
    store->data.replay_recorder.disabled = true;
    dispatch_frame(*processor, view(frame));
    EXPECT_EQ(frames.size(), 1u);
}

// The processor remembers the generation it last saw. When the store's number differs at the next
// dispatch, it takes over the new number and drops state it had gathered, here observed_npc.
TEST(DispatchOnStore, FollowsTheStoreGeneration) {
    store::StoreHandle store = store::new_data_storage();
    auto processor = create_stream_processor(store, nullptr, nullptr);
    processor->observed_npc = 9;
    dispatch_frame(*processor, view(frame_of(0x12, 0x34)));
    EXPECT_EQ(processor->observed_npc, 9u);  // same generation: state kept

    store->data.store_generation += 1;
    dispatch_frame(*processor, view(frame_of(0x12, 0x34)));
    EXPECT_EQ(processor->store_generation_seen, store->data.store_generation);
    EXPECT_EQ(processor->observed_npc, 0u);
}

// The packet times are noted in the prelude; the packet_times row only runs
// for an observer. Damage frames (the common case) and unnamed ones alike.
TEST(DispatchOnStore, NotesPacketTimesWithAndWithoutAnObserver) {
    constexpr int64_t kT0 = 1'700'000'000'000;
    for (const bool observed : {false, true}) {
        store::StoreHandle store = store::new_data_storage();
        auto processor = create_stream_processor(store, nullptr, nullptr);
        Recorder recorder;
        if (observed) processor->split_observer = &recorder;
        // replay_now stands for the clock, so the times in the store are exact.
        const auto dispatch_at = [&](int64_t at_ms, const Bytes& frame) {
            processor->replay_now = at_ms;
            dispatch_frame(*processor, view(frame));
        };
        dispatch_at(kT0 + 50, frame_of(0x04, 0x38));
        dispatch_at(kT0, frame_of(0x12, 0x34));  // earlier: neither time moves
        // first_frame_ms is the time of the first frame dispatched, not the smallest time: the
        // later frame stamped kT0 does not pull it back.
        EXPECT_EQ(store->data.first_frame_ms, kT0 + 50) << observed;
        EXPECT_EQ(store->data.last_frame_ms, kT0 + 50) << observed;
        dispatch_at(kT0 + 90, frame_of(0x12, 0x34));
        EXPECT_EQ(store->data.first_frame_ms, kT0 + 50) << observed;
        EXPECT_EQ(store->data.last_frame_ms, kT0 + 90) << observed;
        dispatch_at(kT0 + 95, Bytes{0x06, 0x49});  // too short to dispatch
        EXPECT_EQ(store->data.last_frame_ms, kT0 + 90) << observed;
        // Nothing clears this recorder, so the arm may come from any of the frames before.
        if (observed) {
            EXPECT_NE(std::find(recorder.arms.begin(), recorder.arms.end(), "packet_times"), recorder.arms.end());
        }
    }
}

}  // namespace
}  // namespace protocol
