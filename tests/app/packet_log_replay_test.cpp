#include "app/packet_log_replay.h"

#include <gtest/gtest.h>

#include <fstream>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "common/json.h"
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

}  // namespace
}  // namespace app
