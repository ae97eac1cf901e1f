#include "app/packet_log_replay.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "common/json.h"
#include "history/boss_snapshot.h"
#include "history/fight_history.h"
#include "history/snapshot_fixture.h"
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
    EXPECT_EQ(*answer, "\"Replay complete. 4 packets, 2 damage events.\"");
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
    EXPECT_EQ(*answer, "\"Replay complete. 0 packets, 0 damage events.\"");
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

// The replayed boss fight is saved without an upload mark and every entity
// of the store counts as saved, so the save task does not save it again.
TEST(ReplayedFights, SavesTheBossFightsAndMarksEveryEntitySaved) {
    TempFolder folder;
    history::fixture::SnapshotStore f;
    f.boss(5000);
    f.dead(5000);
    f.fight(5000, 1001, 20'000, 60'000, 3000);
    f.fight(6000, 1001, 20'000, 60'000, 100);
    AppState state;
    state.store = f.store;
    state.calculator.value = std::move(f.calc);
    state.history = history::open_fight_history(folder.path());

    save_replayed_fights(state);
    const auto fights = history::list_fights(*state.history);
    ASSERT_EQ(fights.size(), 1u);
    EXPECT_EQ(fights[0].target_id, 5000);
    EXPECT_EQ(fights[0].upload_status, "");
    auto record = history::read_fight_record(*state.history, fights[0].id);
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->is_final);
    const auto& calc = *state.calculator.value;
    EXPECT_TRUE(calc.saved_boss_targets.contains(5000));
    EXPECT_TRUE(calc.saved_boss_targets.contains(6000));
    EXPECT_TRUE(calc.saved_boss_stats.contains(6000));
    EXPECT_TRUE(history::snapshot_boss_fights(*state.calculator.value, true).empty());
}

}  // namespace
}  // namespace app
