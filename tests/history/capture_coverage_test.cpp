/*
 * Checks what export_capture_coverage makes of a replay recorder and a store snapshot for one
 * fight. A case fills the recorder and the store through the Export helper, then runs the export.
 * The result comes back through the fight record: a captured_replay with initial state, events,
 * frames and actors, plus received-damage totals on the record's own actors. The capture loss log
 * is shared between cases, so building an Export clears it.
 */
#include "history/capture_coverage.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_continuity.h"
#include "capture/captured_segment.h"
#include "snapshot_fixture.h"

namespace history {
namespace {

using fixture::SnapshotStore;

// The window opens 5,000 ms before the first hit at kFight and closes 60,000 ms after it.
constexpr int64_t kStart = 1'000'000;
constexpr int64_t kFight = 1'005'000;
constexpr int64_t kEnd = 1'065'000;

// Members are initialised in declaration order, so f must stay above recorder, which binds to the
// recorder inside f.
struct Export {
    SnapshotStore f;
    FightRecord record;
    replay::ReplayRecorder& recorder = f.s.replay_recorder;

    Export() {
        capture::reset_capture_loss_log();
        record.start_time_ms = kFight;
        record.capture_window = CaptureWindow{kStart, kEnd};
        recorder.first_frame_ms = kStart - 1000;
    }
    void event(replay::Event e) { recorder.event_ring.push_back(std::move(e)); }
    void frame(int64_t at, std::vector<uint8_t> bytes = {1, 2, 3}) {
        replay::record_replay_frame(recorder, bytes, at, replay::FrameDirection::ServerFrame);
    }
    // The fixed addresses, ports and seq/ack values reappear in the expected serverTcp frame as
    // endpoints, flow and tcp, so both places change together.
    void segment(int64_t at, std::vector<uint8_t> bytes) {
        capture::CapturedSegment segment;
        segment.src_ip = capture::parse_ipv4("10.0.0.1");
        segment.dst_ip = capture::parse_ipv4("10.0.0.2");
        segment.src_port = 7000;
        segment.dst_port = 51000;
        segment.seq = 11;
        segment.ack = 22;
        segment.captured_at_ms = at;
        segment.payload = std::move(bytes);
        replay::record_replay_segment(recorder, segment, replay::FrameDirection::ServerTcp);
    }
    // The returned reference points into record, so it is valid only while this Export lives and
    // captured_replay is not replaced.
    const replay::ReplayData& run() {
        export_capture_coverage(*f.store, record);
        EXPECT_TRUE(record.captured_replay);
        return *record.captured_replay;
    }
};

std::vector<int64_t> times(const std::vector<replay::Event>& events) {
    std::vector<int64_t> out;
    for (const auto& e : events) out.push_back(replay::event_time_ms(e));
    return out;
}

TEST(CaptureCoverage, Gates) {
    {
        Export x;
        x.recorder.disabled = true;
        // This actor and the hit below would pass the damage rules, so a 7 that stays 7 shows that
        // a disabled recorder stops the totals as well as the replay.
        x.record.actors.push_back({.actor_id = 1, .nickname = "Aa", .damage_received = 7});
        x.event(replay::HitEvent{.at_ms = kFight, .actor = 9, .target = 1, .skill = 2000000, .amount = 5});
        export_capture_coverage(*x.f.store, x.record);
        EXPECT_FALSE(x.record.captured_replay);
        EXPECT_EQ(x.record.actors[0].damage_received, 7);
    }
    {
        Export x;
        x.record.capture_window.reset();
        export_capture_coverage(*x.f.store, x.record);
        EXPECT_FALSE(x.record.captured_replay);
    }
}

// Events before kStart collapse into the latest one per slot, and the initial list carries them as
// the state at the window's start. HP and maximum HP are separate slots, so the events at 20 and
// 30 both survive, while position keeps 40 over 10 and map keeps 60 over 50. Both window ends are
// inclusive.
TEST(CaptureCoverage, InitialSlotsEventsAndFrames) {
    Export x;
    x.event(replay::PositionEvent{.at_ms = 10, .actor = 1});
    x.event(replay::HpEvent{.at_ms = 20, .actor = 1, .hp = 50, .max_hp = 100});
    x.event(replay::HpEvent{.at_ms = 30, .actor = 1, .max_hp = 200});  // its own slot
    x.event(replay::HpEvent{.at_ms = 35, .actor = 2});                 // neither value: ignored
    x.event(replay::PositionEvent{.at_ms = 40, .actor = 1});           // replaces the one at 10
    x.event(replay::DeathEvent{.at_ms = 45, .actor = 1});              // never initial
    x.event(replay::MapEvent{.at_ms = 50, .map_id = 1});
    x.event(replay::MapEvent{.at_ms = 60, .map_id = 2});
    x.event(replay::BossTargetEvent{.at_ms = 70, .target = 3});
    x.event(replay::GaugeEvent{.at_ms = 80, .actor = 3});
    x.event(replay::PositionEvent{.at_ms = kStart, .actor = 1});  // at the start: an event
    x.event(replay::DeathEvent{.at_ms = kEnd, .actor = 1});
    x.event(replay::DeathEvent{.at_ms = kEnd + 1, .actor = 1});
    // Ring order, not time order: the frame at kStart + 5 comes after the one at kEnd.
    x.frame(kStart - 1);
    x.segment(kStart, {4, 5});
    x.frame(kEnd, {6});
    x.frame(kEnd + 1);
    x.frame(kStart + 5, {});
    const auto& d = x.run();
    EXPECT_EQ(times(d.initial), (std::vector<int64_t>{20, 30, 40, 60, 70, 80}));
    EXPECT_EQ(std::get<replay::MapEvent>(d.initial[3]).map_id, 2u);
    EXPECT_EQ(times(d.events), (std::vector<int64_t>{kStart, kEnd}));
    ASSERT_EQ(d.frames.size(), 3u);
    // The five recorded items are numbered 1 to 5 in recording order, and the export keeps those
    // numbers: 1 and 4 fall outside the window, leaving 2, 3 and 5.
    replay::RawFrame segment{.at_ms = kStart, .sequence = 2, .direction = "serverTcp"};
    segment.flow = std::array<uint16_t, 2>{7000, 51000};
    segment.tcp = std::array<uint32_t, 2>{11, 22};
    // These are new shared objects, so the comparison below can hold only if RawFrame equality
    // looks at the contents and not at the pointers.
    segment.endpoints = std::make_shared<const replay::Endpoints>(replay::Endpoints{"10.0.0.1", "10.0.0.2"});
    segment.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{4, 5});
    EXPECT_EQ(d.frames[0], segment);
    replay::RawFrame last{.at_ms = kEnd, .sequence = 3, .direction = "serverFrame"};
    last.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{6});
    EXPECT_EQ(d.frames[1], last);
    EXPECT_EQ(d.frames[2], (replay::RawFrame{.at_ms = kStart + 5, .sequence = 5, .direction = "serverFrame"}));
    EXPECT_EQ(d.version, 2u);
    EXPECT_EQ(d.start_ms, kStart);
    EXPECT_EQ(d.fight_start_ms, kFight);
    EXPECT_EQ(d.end_ms, kEnd);
}

// Actors are gathered from several store tables: a name, a mob code, an owner link or an alias is
// enough to bring an id into the replay.
TEST(CaptureCoverage, ActorsUnion) {
    Export x;
    x.f.name(1, "Aa");
    x.f.mob(2, 777);
    x.f.owner(3, 1);
    x.f.s.self_aliases[4] = 1;
    x.f.name(static_cast<store::EntityId>(-1), "Neg");
    const auto& d = x.run();
    std::map<int32_t, replay::Actor> by_id;
    for (const auto& a : d.actors) by_id[a.id] = a;
    // Checked before the lookups because operator[] would quietly add a default actor for a
    // missing id.
    ASSERT_EQ(by_id.size(), 5u);
    EXPECT_EQ(by_id[1].nickname, "Aa");
    EXPECT_EQ(by_id[1].canonical_id, 1);
    EXPECT_EQ(by_id[2].mob_code, 777);
    EXPECT_EQ(by_id[3].owner, 1);
    EXPECT_EQ(by_id[4].canonical_id, 1);
    EXPECT_TRUE(by_id.contains(-1));
}

// The saved replay lists its actors in id order, not in the order of the
// set they are gathered in: that order follows the set's seed, which moves
// with every table made before it.
TEST(CaptureCoverage, ActorsInIdOrderWhateverTheSeeds) {
    std::set<std::vector<int32_t>> seen;
    for (uint64_t skipped : {0, 1, 2, 3, 5, 8, 13, 21}) {
        SCOPED_TRACE(std::to_string(skipped) + " seeds skipped");
        // Must run before the Export is built, since a table takes its seed when it is made.
        store::skip_hash_seeds(skipped);
        Export x;
        for (store::EntityId id = 10; id < 18; ++id) x.f.name(id, "P" + std::to_string(id));
        for (store::EntityId id = 100; id < 108; ++id) x.f.mob(id, 777);
        x.f.owner(50, 10);
        x.f.s.self_aliases[60] = 10;
        std::vector<int32_t> ids;
        for (const auto& a : x.run().actors) ids.push_back(a.id);
        // Eight names, eight mobs, the owned id 50 and the alias 60 make 18.
        ASSERT_EQ(ids.size(), 18u);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        seen.insert(ids);
    }
    EXPECT_EQ(seen.size(), 1u);
}

TEST(CaptureCoverage, CompleteAndAvailableFrom) {
    struct Case {
        const char* what;
        std::optional<int64_t> first_frame;
        std::optional<int64_t> available;
        bool loss;
        bool complete;
        std::optional<int64_t> available_from;
    };
    // In these cases available_from is the eviction time when there is one, otherwise the first
    // frame time. A recording that begins exactly at kFight is still complete, but an eviction
    // time of kFight is not: it has to be earlier than the first hit. A loss inside the window
    // makes the replay incomplete without moving available_from.
    const Case cases[] = {
        {"whole window", kStart - 1000, std::nullopt, false, true, kStart - 1000},
        {"recording began at the start", kStart, std::nullopt, false, true, kStart},
        {"recording began in the lead-in", kStart + 1, std::nullopt, false, true, kStart + 1},
        {"recording began at the first hit", kFight, std::nullopt, false, true, kFight},
        {"recording began after the first hit", kFight + 1, std::nullopt, false, false, kFight + 1},
        {"no recording start", std::nullopt, std::nullopt, false, false, std::nullopt},
        {"evicted before the start", kStart - 1000, kStart - 1, false, true, kStart - 1},
        {"evicted in the lead-in", kStart - 1000, kFight - 1, false, true, kFight - 1},
        {"evicted at the first hit", kStart - 1000, kFight, false, false, kFight},
        {"capture loss in the window", kStart - 1000, std::nullopt, true, false, kStart - 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Export x;
        x.recorder.first_frame_ms = c.first_frame;
        x.recorder.available_from_ms = c.available;
        if (c.loss) capture::record_capture_loss(kFight, capture::kLossTcpSequenceGap, 100, 0);
        const auto& d = x.run();
        EXPECT_EQ(d.complete, c.complete);
        EXPECT_EQ(d.available_from_ms, c.available_from);
        EXPECT_EQ(d.capture_loss_count, c.loss ? 1u : 0u);
    }
    // The last case leaves a loss in the shared log, which would outlive this test.
    capture::reset_capture_loss_log();
}

// A hit adds to a named actor's totals when it lands from kFight on, its target resolves to that
// actor, its attacker is outside the party, its skill lies in 1,000,000 to 9,999,999 and its
// amount is positive plain damage. Most rejected hits carry 1000, so one counted by mistake would
// stand out against the expected 30 and 40.
TEST(CaptureCoverage, DamageReceived) {
    Export x;
    // 1 "Aa" and 2 "#12" are named; 3 "123" is digits only; 4 keeps its
    // values; 20 is 1's summon; 30 a boss; 5 an alias of 1.
    x.record.actors = {
        {.actor_id = 1, .nickname = "Aa"},
        {.actor_id = 2, .nickname = "#12"},
        {.actor_id = 3, .nickname = "123"},
        {.actor_id = 4, .nickname = "Dd", .damage_received = 99, .hits_received = 9},
    };
    x.f.owner(20, 1);
    x.f.s.self_aliases[5] = 1;
    const auto hit = [&](int64_t at, int32_t actor, int32_t target, int32_t skill, int64_t amount) {
        x.event(replay::HitEvent{.at_ms = at, .actor = actor, .target = target, .skill = skill, .amount = amount});
    };
    hit(kFight, 30, 1, 1000000, 10);        // counts (lower skill bound)
    hit(kFight + 1, 30, 5, 9999999, 20);    // counts on the canonical id
    hit(kFight + 2, 30, 1, 999999, 1000);   // skill below the range
    hit(kFight + 3, 30, 1, 10000000, 1000); // skill above the range
    hit(kFight + 4, 2, 1, 2000000, 1000);   // a party member
    hit(kFight + 5, 20, 2, 2000000, 1000);  // a party summon
    hit(kFight + 6, 30, 20, 2000000, 1000); // the summon is not named
    hit(kFight + 7, 30, 2, 2000000, 40);    // "#12" is a name
    hit(kFight + 8, 30, 3, 2000000, 1000);  // digits only
    hit(kFight - 1, 30, 1, 2000000, 1000);  // in the window, before the fight
    hit(kFight + 9, 30, 1, 2000000, 0);     // no amount
    x.event(replay::HitEvent{.at_ms = kFight, .actor = 30, .target = 1, .skill = 2000000, .amount = 5, .heal = true});
    x.event(
        replay::HitEvent{.at_ms = kFight, .actor = 30, .target = 1, .skill = 2000000, .amount = 5, .resource_kind = 1});
    x.run();
    EXPECT_EQ(x.record.actors[0].damage_received, 30);
    EXPECT_EQ(x.record.actors[0].hits_received, 2);
    EXPECT_EQ(x.record.actors[1].damage_received, 40);
    EXPECT_EQ(x.record.actors[1].hits_received, 1);
    EXPECT_EQ(x.record.actors[2].damage_received, 0);
    EXPECT_EQ(x.record.actors[3].damage_received, 99);
    EXPECT_EQ(x.record.actors[3].hits_received, 9);
}

// Half of the int64 maximum rounds down, so two hits sum to max - 1 and the third would overflow.
// The sum stops at max instead, while the hit count still goes up to 3.
TEST(CaptureCoverage, ReceivedSumsSaturate) {
    Export x;
    x.record.actors = {{.actor_id = 1, .nickname = "Aa"}};
    for (int i = 0; i < 3; ++i)
        x.event(replay::HitEvent{.at_ms = kFight + i, .actor = 30, .target = 1, .skill = 2000000,
                                 .amount = std::numeric_limits<int64_t>::max() / 2});
    x.run();
    EXPECT_EQ(x.record.actors[0].damage_received, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(x.record.actors[0].hits_received, 3);
}

}  // namespace
}  // namespace history
