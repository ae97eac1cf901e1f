#include "app/packet_log_replay.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <asio/post.hpp>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/fight_save_wiring.h"
#include "app/history_commands.h"
#include "app/invoke_helper.h"
#include "app/setup.h"
#include "app/simulator_support.h"
#include "app/ui_tick_wiring.h"
#include "common/folder_lock.h"
#include "common/json.h"
#include "history/boss_snapshot.h"
#include "history/fight_history.h"
#include "history/fight_save_task.h"
#include "history/snapshot_fixture.h"
#include "logging/logger.h"
#include "store/data_storage.h"

namespace app {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TempFolder;

Bytes varint(uint64_t value) {
    Bytes out;
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
    return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// One damage frame: a single hit of `amount` by actor 1200 on target 5000.
Bytes damage_frame(uint32_t amount) {
    Bytes body{0x04, 0x38, 0x01, 0x00};
    append(body, varint(5000));
    append(body, varint(0x04));
    append(body, varint(0));
    append(body, varint(1200));
    append(body, {0xE0, 0x26, 0xA8, 0x00});  // skill 11,020,000
    body.push_back(0x00);
    append(body, varint(1));
    append(body, Bytes(8, 0));
    append(body, varint(1));
    append(body, varint(amount));
    // The prefix counts the bytes after it plus 4 (one byte here).
    Bytes frame = varint(body.size() + 4);
    append(frame, body);
    return frame;
}

std::string hex(const Bytes& bytes, size_t from = 0, size_t to = SIZE_MAX) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = from; i < std::min(to, bytes.size()); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

class PacketLogReplayTest : public ::testing::Test {
protected:
    PacketLogReplayTest() {
        state->store = store::new_data_storage();
        state->npc_names = std::make_shared<store::NpcNameTable>();
        state->calculator.value = analysis::new_dps_calculator(state->store, nullptr, state->npc_names, nullptr);
        app.manage<AppState>(state);
    }
    Result<std::string> replay(const std::filesystem::path& path) {
        auto invoked = testing::invoke(app, "replay_file", common::json::Json{{"filePath", path.string()}}.dump());
        EXPECT_TRUE(invoked.dispatched);
        return invoked.answer.value_or(fail("no answer"));
    }
    std::filesystem::path log(const std::string& text) {
        const auto path = folder.path() / "packets.log";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(PacketLogReplayTest, FramesSplitOverLinesOfOneKeyDecode) {
    const Bytes whole = damage_frame(100);
    const Bytes split = damage_frame(200);
    const std::string text =
        "# Packet capture started at 2026-01-05T12:34:56+00:00\r\n# Format: TIMESTAMP|STREAMKEY|HEX_DATA\r\n\r\n"
        "2026-01-05T12:34:56.100Z|b|" + hex(split, 0, 5) + "\n"
        "2026-01-05T12:34:56.200Z|a| " + hex(whole) + " \n"
        "2026-01-05T12:34:56.300Z|b|" + hex(split, 5) + "\n"
        "2026-01-05T12:34:56.400Z|a|0A1\n"      // odd digit count: not counted
        "2026-01-05T12:34:56.500Z|a|\n"         // no bytes: counted
        "2026-01-05T12:34:56.600Z|a|00|x\n";    // four fields: ignored
    auto answer = replay(log(text));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "\"Replay complete. 4 packets, 2 damage events. No fight saved.\"");
    EXPECT_FALSE(packet_log_replay_running());
    // The hits carry the times of the lines that completed them.
    const auto& fight = state->store->data.target_fights[5000];
    EXPECT_EQ(fight.first_hit_ms, 1'767'616'496'200);
    EXPECT_EQ(fight.last_hit_ms, 1'767'616'496'300);
}

TEST_F(PacketLogReplayTest, UnreadableFileChangesNothingAndHeaderOnlyResetsLearntNames) {
    state->store->data.nicknames[7] = "Learnt";
    state->store->data.page_nicknames[8] = "Bound";
    auto missing = replay(folder.path() / "none.log");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("Failed to read file: ", 0), 0u) << missing.error();
    EXPECT_TRUE(state->store->data.nicknames.contains(7));

    auto answer = replay(log("# Packet capture started at x\n# Format: TIMESTAMP|STREAMKEY|HEX_DATA\n\n"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "\"Replay complete. 0 packets, 0 damage events. No fight saved.\"");
    EXPECT_FALSE(state->store->data.nicknames.contains(7));
    EXPECT_EQ(state->store->data.nicknames[8], "Bound");
}

// A device or a FIFO has no end (or no writer): refused at once, the replay
// mark free again and nothing reset.
TEST_F(PacketLogReplayTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    const auto fifo = folder.path() / "packets.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    state->store->data.nicknames[7] = "Learnt";
    std::atomic<bool> done{false};
    // Reading for ever would hang the test; end it with a failure instead.
    std::thread watchdog([&done] {
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::fprintf(stderr, "replay_file did not answer for a device or a FIFO\n");
            std::_Exit(1);
        }
    });
    for (const std::filesystem::path& path : {std::filesystem::path("/dev/zero"), fifo}) {
        auto answer = replay(path);
        EXPECT_EQ(answer ? *answer : answer.error(), "Failed to read file: not a regular file") << path;
        EXPECT_FALSE(packet_log_replay_running()) << path;
    }
    done = true;
    watchdog.join();
    EXPECT_TRUE(state->store->data.nicknames.contains(7));
    EXPECT_TRUE(replay(log("# Format: TIMESTAMP|STREAMKEY|HEX_DATA\n")));
}

// A test's clock for the pushes of the replays, put back at the end.
class PushClock {
public:
    explicit PushClock(CaptureClockTicks::SteadyNow clock) { set_replay_push_clock(std::move(clock)); }
    ~PushClock() { set_replay_push_clock({}); }
};

// Far-apart lines cost passes only for the time near them (the clock of
// the pushes is read once a pass); a packet whose time is out of range
// refuses the log by its line, before anything is reset, and the mark is
// free for the next replay.
TEST_F(PacketLogReplayTest, GapsCostNothingAndTimesOutOfRangeAreRefused) {
    uint64_t passes = 0;
    PushClock clock([&passes] {
        ++passes;
        return std::chrono::steady_clock::time_point{};
    });
    auto answer = replay(log("2025-01-05T12:34:56Z|a|" + hex(damage_frame(100)) + "\n2026-01-05T12:34:56Z|a|" +
                             hex(damage_frame(200)) + "\n"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "\"Replay complete. 2 packets, 2 damage events. No fight saved.\"");
    EXPECT_EQ(passes, kCaptureClockQuietMs / 500 + 2);

    state->store->data.nicknames[7] = "Learnt";
    passes = 0;
    for (const std::string second : {"9223372036854775807", "-9223372036854775808", "-1"}) {
        auto refused = replay(log("# header\n1767616496500|a|00\n" + second + "|a|00\n"));
        EXPECT_EQ(refused ? *refused : refused.error(), "Packet log line 3: time " + second + " is out of range");
        EXPECT_FALSE(packet_log_replay_running());
    }
    EXPECT_EQ(passes, 0u);
    EXPECT_TRUE(state->store->data.nicknames.contains(7));
    // A corrupt line's time goes with its data: it moves no clock.
    answer = replay(log("1767616496500|a|00\n9223372036854775807|a|0G\n1767616497500|a|00\n"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "\"Replay complete. 2 packets, 0 damage events. No fight saved.\"");
    EXPECT_EQ(passes, 3u);
}

// Lines 120 s apart that decode nothing keep no window open: past the one
// the first line opens, each costs one pass. A line that decodes a frame
// opens a window again.
TEST_F(PacketLogReplayTest, OnlyLinesThatDecodeSomethingKeepTheTicksRunning) {
    uint64_t passes = 0;
    PushClock clock([&passes] {
        ++passes;
        return std::chrono::steady_clock::time_point{};
    });
    constexpr int64_t kStart = 1'767'616'496'000;
    constexpr int64_t kApart = 120'000;
    constexpr int kLines = 40;
    std::string text = "# Format: TIMESTAMP|STREAMKEY|HEX_DATA\n";
    auto line = [&text](int64_t at, const std::string& bytes) {
        text += std::to_string(at) + "|a|" + bytes + "\n";
    };
    for (int i = 0; i < kLines; ++i) line(kStart + i * kApart, "00");
    auto answer = replay(log(text));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "\"Replay complete. 40 packets, 0 damage events. No fight saved.\"");
    // The first line's pass, the 240 up to the second, two at the third
    // (the window's last tick and its own), then one per line.
    const uint64_t window = kApart / 500;
    EXPECT_EQ(passes, 1 + window + 2 + (kLines - 3));

    passes = 0;
    text = "# Format: TIMESTAMP|STREAMKEY|HEX_DATA\n";
    line(kStart, "00");
    line(kStart + 10 * kApart, hex(damage_frame(100)));
    line(kStart + 11 * kApart, "00");
    line(kStart + 12 * kApart, "00");
    answer = replay(log(text));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "\"Replay complete. 4 packets, 1 damage events. No fight saved.\"");
    // The first line's window runs out before the frame's line, which then
    // keeps the ticks for the next line, and the last costs the two again.
    EXPECT_EQ(passes, 1 + (window + 2) + window + 2);
}

TEST(ReplayedFights, TheTenLargestByTotalEqualTotalsInSnapshotOrder) {
    const int32_t totals[] = {5, 9, 7, 9, 1, 3, 9, 2, 8, 4, 6, 0};
    std::vector<history::FightRecord> records;
    for (size_t i = 0; i < std::size(totals); ++i) {
        history::FightRecord r;
        r.id = "f" + std::to_string(i);
        r.total_damage = totals[i];
        records.push_back(r);
    }
    keep_top_replayed_fights(records);
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f3", "f6", "f8", "f2", "f10", "f0", "f9", "f5", "f7"}));
}

// A replay saves no fight the history held when it began (the same boss
// starting within a second, whatever its id) and ten fights at most, the
// largest new ones when a pass brings more than there is room for; a fight
// it saved once it saves again as often as a pass brings it.
TEST(ReplayedFights, NoneTheHistoryHeldAndTenAtMost) {
    auto summary = [](int32_t target, int32_t mob_code, int64_t start) {
        history::FightSummary s;
        s.id = "held_" + std::to_string(target) + "_" + std::to_string(start);
        s.target_id = target;
        s.mob_code = mob_code;
        s.start_time_ms = start;
        return s;
    };
    auto record = [](std::string id, int32_t target, int32_t mob_code, int64_t start, int32_t total = 1) {
        history::FightRecord r;
        r.id = std::move(id);
        r.target_id = target;
        r.mob_code = mob_code;
        r.start_time_ms = start;
        r.total_damage = total;
        return r;
    };
    constexpr int64_t t = 1'767'616'496'500;
    ReplayedFights fights({summary(5000, 2400001, t), summary(6000, 0, t), summary(7000, 2400009, INT64_MIN)});
    struct Case {
        history::FightRecord record;
        bool saved;
    };
    const Case cases[] = {
        {record("a", 5000, 2400001, t + 1000), false},   // the same fight, another id
        {record("b", 5000, 2400001, t - 1000), false},
        {record("c", 5000, 2400001, t + 1001), true},    // a second later: another fight
        {record("d", 5001, 2400001, t + 10), false},     // the mob code tells the boss
        {record("e", 5000, 2400002, t), true},
        {record("f", 6000, 0, t + 500), false},          // no mob code: the target does
        {record("g", 6000, 2400003, t), false},
        {record("h", 6001, 0, t), true},
        {record("i", 7000, 2400009, INT64_MAX), true},
    };
    for (const auto& c : cases) {
        std::vector<history::FightRecord> records{c.record};
        fights.keep(records);
        EXPECT_EQ(records.size(), c.saved ? 1u : 0u) << c.record.id;
    }
    EXPECT_EQ(fights.ids(), (std::set<std::string>{"c", "e", "h", "i"}));
    EXPECT_EQ(fights.held_ids(), (std::set<std::string>{"held_5000_1767616496500", "held_6000_1767616496500"}));
    // The replay's answer says both.
    EXPECT_EQ(replayed_fights_text(0, 0), "No fight saved.");
    EXPECT_EQ(replayed_fights_text(1, 0), "1 fight saved.");
    EXPECT_EQ(replayed_fights_text(2, 1), "2 fights saved, 1 fight already in History.");
    EXPECT_EQ(replayed_fights_text(0, 3), "No fight saved, 3 fights already in History.");

    // Seven new fights for six places left: the six largest, and the one
    // saved before whatever its size.
    std::vector<history::FightRecord> records{record("c", 5000, 2400001, t + 1001, 1), record("j", 1, 1, t, 7)};
    for (int i = 0; i < 6; ++i) records.push_back(record("k" + std::to_string(i), 2 + i, 2 + i, t, 10 + i));
    fights.keep(records);
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "k5", "k4", "k3", "k2", "k1", "k0"}));
    EXPECT_EQ(fights.ids().size(), kReplayedFightLimit);
    records = {record("l", 9, 9, t, 100), record("e", 5000, 2400002, t)};
    fights.keep(records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, "e");
}

// The replayed boss fight is saved as never sent ("off", as a live fight
// with nowhere to send it says) and every entity
// of the store counts as saved, so the save task does not save it again.
// One whose save failed (another process holding the history) goes to the
// live save task, which saves it once the history is free.
TEST(ReplayedFights, SavesTheBossFightsAndMarksEveryEntitySaved) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "history locked elsewhere" : "history free");
        TempFolder folder;
        history::fixture::SnapshotStore f;
        f.boss(5000);
        f.dead(5000);
        f.fight(5000, 1001, 20'000, 60'000, 3000);
        f.fight(6000, 1001, 20'000, 60'000, 100);
        f.s.damage_generation += 4;  // the hits, as the decoders count them
        HeadlessApp app{folder.path()};
        auto state = std::make_shared<AppState>();
        state->store = f.store;
        state->calculator.value = std::move(f.calc);
        state->history = history::open_fight_history(folder.path());
        state->history->set_lock_wait(std::chrono::milliseconds(0));
        app.manage<AppState>(state);
        auto live = std::make_shared<history::FightSaveTask>();
        app.manage(live);

        std::optional<common::FolderLock> held;
        if (locked) held.emplace(std::move(*common::FolderLock::try_acquire(state->history->folder())));
        ReplayFightSaves saves(app);
        saves.finish();
        if (locked) {
            EXPECT_TRUE(history::list_fights(*state->history).empty());
            held.reset();
            // The live task's next pass, on its thread.
            std::promise<void> passed;
            asio::post(app.runtime().writer(), [&] {
                live->run_pass(*fight_save_inputs(app));
                passed.set_value();
            });
            passed.get_future().wait();
            EXPECT_TRUE(live->unsaved_records().empty());
            EXPECT_TRUE(live->recent_fight_ids().empty());
        }
        const auto fights = history::list_fights(*state->history);
        ASSERT_EQ(fights.size(), 1u);
        EXPECT_EQ(fights[0].target_id, 5000);
        EXPECT_EQ(fights[0].upload_status, "off");
        auto record = history::read_fight_record(*state->history, fights[0].id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_TRUE(record->is_final);
        const auto& calc = *state->calculator.value;
        EXPECT_TRUE(calc.saved_boss_targets.contains(5000));
        EXPECT_TRUE(calc.saved_boss_targets.contains(6000));
        EXPECT_TRUE(calc.saved_boss_stats.contains(6000));
        EXPECT_TRUE(history::snapshot_boss_fights(*state->calculator.value, true).empty());
        EXPECT_EQ(saves.fights().ids(), (std::set<std::string>{fights[0].id}));
    }
}

// With the history locked elsewhere, a replay of four kills tries one save
// and no more: the others wait untried, the answer counts the fights not
// saved and why, and they go to the live task, of which the pages hear and
// which writes them, final and killed, once the lock is free.
TEST(ReplayedFights, WithTheHistoryLockedOneSaveIsTriedAndTheRestWait) {
    TempFolder scratch;
    const auto party = scratch.path() / "party.log";
    ASSERT_TRUE(testing::run_simulator(
        {"party", "--kills", "4", "--respawn-ms", "8000", "--packet-log", party.string()}));
    HeadlessApp core(scratch.path() / "data", nullptr, 2);
    SetupOptions setup;
    setup.data_folder = scratch.path() / "data";
    auto started = setup_app(core, setup);
    ASSERT_TRUE(started) << started.error();
    keep_unwritten_fights(core);
    auto saved = core.state<history::FightHistory>();
    saved->set_lock_wait(std::chrono::milliseconds(0));
    std::optional<common::FolderLock> held = common::FolderLock::try_acquire(saved->folder());
    ASSERT_TRUE(held && held->held());

    logging::LogCapture log(logging::Level::Warn);
    auto invoked = testing::invoke(core, "replay_file", common::json::Json{{"filePath", party.string()}}.dump());
    ASSERT_TRUE(invoked.answer && *invoked.answer) << (invoked.answer ? invoked.answer->error() : "no answer");
    const std::string why =
        "History busy: another process has been writing in " + saved->folder().string() + " for 0 s; nothing saved";
    EXPECT_TRUE(invoked.answer->value().ends_with(" 4 fights not saved (" + why + ").\"")) << invoked.answer->value();
    EXPECT_EQ(log.matching("; tried again on the next pass").size(), 1u);
    std::vector<std::string> told;
    for (const auto& event : core.events()) {
        if (event.name == kHistoryUnsavedEvent) told.push_back(event.payload_json);
    }
    EXPECT_EQ(told, (std::vector<std::string>{common::json::Json{{"reason", why}, {"waiting", 4}}.dump()}));

    held.reset();
    LastFightSaves last(core, false);
    EXPECT_TRUE(last.finish().empty());
    const auto fights = history::list_fights(*saved);
    ASSERT_EQ(fights.size(), 4u);
    for (const auto& fight : fights) {
        auto record = history::read_fight_record(*saved, fight.id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_TRUE(record->is_final) << fight.id;
        EXPECT_TRUE(record->details.boss_killed_ms.has_value()) << fight.id;
    }
}

// While a replay runs the meter follows it: the replay's ticks send the view
// at most once a tick period of the monotonic clock (here one that moves
// 100 ms a pass: every fifth pass), and the fight grows from push to push.
TEST(ReplayedMeter, TheMeterFollowsTheReplay) {
    TempFolder scratch;
    const auto party = scratch.path() / "party.log";
    ASSERT_TRUE(testing::run_simulator({"party", "--packet-log", party.string()}));
    HeadlessApp core(scratch.path() / "data", nullptr, 2);
    SetupOptions setup;
    setup.data_folder = scratch.path() / "data";
    auto started = setup_app(core, setup);
    ASSERT_TRUE(started) << started.error();
    uint64_t passes = 0;
    PushClock clock([&passes] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(100 * passes++); });
    auto invoked = testing::invoke(core, "replay_file", common::json::Json{{"filePath", party.string()}}.dump());
    ASSERT_TRUE(invoked.answer && *invoked.answer) << (invoked.answer ? invoked.answer->error() : "no answer");
    // The party's boss fight saved, and the pages told once it was written.
    EXPECT_TRUE(invoked.answer->value().ends_with(" 1 fight saved.\"")) << invoked.answer->value();
    const auto saved = history::list_fights(*core.state<history::FightHistory>());
    ASSERT_EQ(saved.size(), 1u);
    std::vector<std::string> told;
    for (const auto& event : core.events()) {
        if (event.name == kHistoryChangedEvent) told.push_back(event.payload_json);
    }
    EXPECT_EQ(told, std::vector<std::string>{R"({"change":"save","id":")" + saved[0].id + "\"}"});

    std::vector<common::json::Json> pushes;
    for (const auto& event : core.events()) {
        if (event.name == "dps-update") pushes.push_back(common::json::Json::parse(event.payload_json));
    }
    EXPECT_GT(passes, 100u);
    EXPECT_LE(pushes.size(), (passes + 4) / 5);
    ASSERT_GE(pushes.size(), 10u);
    EXPECT_TRUE(pushes.front()["map"].empty()) << "the first push comes before the first packet";
    // The fight's time on the meter, push by push, for each target shown:
    // the boss's grows from push to push while the fight runs.
    std::map<int64_t, std::vector<int64_t>> battle_times;
    for (const auto& push : pushes) {
        if (!push["map"].empty()) {
            battle_times[push.value("targetId", int64_t{0})].push_back(push.value("battleTime", int64_t{0}));
        }
    }
    const auto boss = std::max_element(battle_times.begin(), battle_times.end(),
                                       [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    ASSERT_NE(boss, battle_times.end());
    EXPECT_GE(boss->second.size(), 10u);
    EXPECT_EQ(std::adjacent_find(boss->second.begin(), boss->second.end(), std::greater_equal<int64_t>()),
              boss->second.end())
        << "the battle time of target " << boss->first << " stood still or went back";

    // Replayed again: the fight is in History already, and said so.
    invoked = testing::invoke(core, "replay_file", common::json::Json{{"filePath", party.string()}}.dump());
    ASSERT_TRUE(invoked.answer && *invoked.answer) << (invoked.answer ? invoked.answer->error() : "no answer");
    EXPECT_TRUE(invoked.answer->value().ends_with(" No fight saved, 1 fight already in History.\""))
        << invoked.answer->value();
}

}  // namespace
}  // namespace app
