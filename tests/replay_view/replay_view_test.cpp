/*
 * Checks how a saved replay becomes the view answer: which replay versions are accepted, how raw
 * frames turn into events, and what JSON text comes out. A test edits the fixture's replay_,
 * save() stores a copy of it in a fight record on disk, and view() builds the view from that
 * record by its id, so changes made after save() do not reach it. The tests of the written text
 * skip the store and hand replay_ straight to the writer through data_text().
 */
#include "replay_view/replay_view.h"

#include <gtest/gtest.h>

#include <random>

#include "common/json.h"
#include "common/json_reader.h"
#include "store/registry.h"

namespace replay_view {
namespace {

namespace fs = std::filesystem;
using common::json::Json;

replay::FrameBytes bytes(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

// A gauge frame of actor 1 whose value is `value` of 100.
std::vector<uint8_t> gauge_frame(uint8_t value) { return {0x12, 0x05, 0xE0, 0x01, 0x03, 0x01, 0x64, 0, 0, 0, value, 0, 0, 0, 0x02}; }

replay::RawFrame frame(int64_t at, std::vector<uint8_t> b, std::string_view direction = replay::kServerFrame) {
    replay::RawFrame f;
    f.at_ms = at;
    f.direction = std::string(direction);
    f.bytes = bytes(std::move(b));
    return f;
}

// Actor 1, maximum 100 and the Open state match what gauge_frame() carries, so a decoded frame
// compares equal to gauge() with the same time and value.
replay::GaugeEvent gauge(int64_t at, uint32_t value) {
    return replay::GaugeEvent{at, 1, value, 100, replay::GaugeState::Open};
}

class ReplayViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name keep test processes that run at the same time out of each
        // other's folder.
        data_ = fs::temp_directory_path() / ("replay_view_test_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(data_);
        history_ = history::open_fight_history(data_);
        // The merge test depends on these bounds: time 5 lies before the start, 10 and 100 lie on
        // the edges, and 101 lies after the end.
        replay_.start_ms = 10;
        replay_.fight_start_ms = 10;
        replay_.end_ms = 100;
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a failed cleanup does not fail the
        // test.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    void save(const std::string& id = "f1") {
        history::FightRecord record;
        record.id = id;
        record.target_id = 1;
        // The record gets its own copy, so the version loop can change replay_ again after each
        // save.
        record.captured_replay = std::make_shared<replay::ReplayData>(replay_);
        ASSERT_TRUE(history::save_fight_record(*history_, record));
    }
    Result<ReplayView> view(const std::string& id = "f1") { return build_replay_view(*history_, id, &npc_); }
    std::string data_text(const replay::ReplayData& data) {
        std::string out;
        write_replay_view_data(data, out);
        return out;
    }

    fs::path data_;
    std::shared_ptr<history::FightHistory> history_;
    replay::ReplayData replay_;
    store::NpcNameTable npc_;
};

TEST_F(ReplayViewTest, OnlyVersionsOneAndTwoAreShown) {
    // Each version is saved under its own id (v0 to v3), so every round reads the record it has
    // just written.
    for (uint32_t version : {0u, 1u, 2u, 3u}) {
        replay_.version = version;
        save("v" + std::to_string(version));
        auto result = view("v" + std::to_string(version));
        if (version == 1 || version == 2) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), kUnsupportedReplayVersion);
        }
    }
    // v1 exists by now, yet an id with a path in it is refused as an id before it counts as a
    // missing record. The rfind with position 0 below is a prefix test, as the rest of the message
    // may vary.
    EXPECT_EQ(view("../v1").error(), "Invalid fight ID");
    EXPECT_EQ(view("none").error().rfind("Read error: ", 0), 0u);
}

TEST_F(ReplayViewTest, GaugeFramesMergeOnceByTheirText) {
    // This saved event equals the first frame below, so that frame must add nothing.
    replay_.events.push_back(gauge(20, 7));
    replay_.frames = {
        frame(20, gauge_frame(7)),            // already saved
        frame(5, gauge_frame(1)),             // before the start: initial
        frame(10, gauge_frame(2)),            // at the start: events
        frame(30, gauge_frame(3)),
        frame(30, gauge_frame(3)),            // the same event twice
        frame(100, gauge_frame(4)),           // at the end
        frame(101, gauge_frame(5)),           // after the end
        frame(40, gauge_frame(6), replay::kServerTcp),
        frame(41, gauge_frame(6), replay::kClientTcp),
        frame(42, {0x01, 0x02}),
    };
    save();
    auto result = view();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->data.initial, (std::vector<replay::Event>{gauge(5, 1)}));
    // The saved event at 20 sits between decoded ones, so the merged list is in time order. The
    // doubled frame at 30 gives one event, both edges count as inside, and the frames at 40, 41
    // and 42 give none.
    EXPECT_EQ(result->data.events, (std::vector<replay::Event>{gauge(10, 2), gauge(20, 7), gauge(30, 3), gauge(100, 4)}));
    EXPECT_TRUE(result->data.frames.empty());
}

TEST_F(ReplayViewTest, DataIsTheGenericObjectWithoutFrames) {
    replay_.available_from_ms = 3;
    replay_.actors = {{1, "Ab", std::nullopt, std::nullopt, 1}, {2, "", 500, 1, 2}};
    replay::HitEvent hit;
    hit.at_ms = 20, hit.actor = 1, hit.target = 2, hit.amount = 5, hit.flags = {true, false, false, false, true};
    replay_.events = {hit, replay::DeathEvent{30, 1}, replay::BossTargetEvent{31, std::nullopt}, replay::HpEvent{32, 1, 10, std::nullopt},
                      replay::SpiritstoneEvent{33, 1, 30}, replay::MapEvent{34, 9}, replay::ReviveEvent{35, 1, replay::ReviveSource::OwnAction}};
    replay_.initial = {gauge(5, 1)};
    replay_.buffs = {replay::BuffRecord{std::nullopt, std::nullopt, 1, 2, 3, 4, 5, 6, true}};
    replay_.heals = {replay::HealRecord{1, 2, 3, 4, 5, 6}};
    replay_.frames = {frame(50, {1, 2, 3})};
    const std::string text = data_text(replay_);
    EXPECT_EQ(text.find("frames"), std::string::npos);
    EXPECT_EQ(text.rfind(R"({"actors":[{"canonicalId":1,"id":1,"mobCode":null,"nickname":"Ab","owner":null})", 0), 0u)
        << text;
    EXPECT_NE(text.find(R"({"actor":1,"amount":5,"atMs":20,"critical":false,)"), std::string::npos);
    // Byte for byte what a generic object with sorted keys gives.
    Json generic = Json::parse(common::json::to_text(replay_));
    // The generic text still holds the frames, so they must go before the two texts can match.
    generic.erase("frames");
    EXPECT_EQ(text, generic.dump());
}

TEST_F(ReplayViewTest, FloatsAreWrittenAsTheirSixtyFourBitValue) {
    replay_.events = {replay::PositionEvent{20, 1, {0.1f, 0.000001f, 2.0f}, std::nullopt, replay::PositionSource::Move},
                      replay::CastEvent{21, 1, 2, 3, 4, {1e20f, -0.5f, 0.0f}, 1.5f}};
    const std::string text = data_text(replay_);
    // 0.1f is not exactly 0.1: widened to 64 bits, its shortest text is 0.10000000149011612. Whole
    // numbers keep their ".0".
    EXPECT_NE(text.find(R"("xyz":[0.10000000149011612,9.999999974752427e-7,2.0])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("aimXyz":[1.0000000200408773e+20,-0.5,0.0])"), std::string::npos) << text;
    std::string event_text;
    event_text += common::json::to_text(replay_.events[0]);
    // The generic writer prints the same floats in their short 32-bit form, so the two writers
    // differ here on purpose of this test.
    EXPECT_NE(event_text.find(R"("xyz":[0.1,0.000001,2.0])"), std::string::npos) << event_text;
}

TEST_F(ReplayViewTest, AnswerHoldsFightDataAndDamageInOrder) {
    save();
    auto answer = load_replay_view(*history_, "f1", nullptr);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->rfind("{\"fight\":{\"id\":\"f1\"", 0), 0u) << *answer;
    EXPECT_NE(answer->find(",\"data\":{\"actors\":[]"), std::string::npos);
    // The first closing brace at the end closes damage and the second closes the whole answer, so
    // this text must be the very end.
    const std::string damage = R"(,"damage":{"hits":[],"addTargets":[],"addNames":[],"matchesHistory":true,"unassignedDamage":0}})";
    // Stops the test on a shorter answer, where the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(answer->size(), damage.size());
    EXPECT_EQ(answer->substr(answer->size() - damage.size()), damage);
}

}  // namespace
}  // namespace replay_view
