// Recorded sessions through meterctl, as a user replays them: the packet log
// and the capture file of one fight give the same meter, and a boss killed
// twice in one session is saved as two fights.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"

// Makes the simulator write fights to files, then checks what meterctl answers when it reads them
// in. Each test starts in an empty folder, where one simulator run must come first because its
// packet log and capture feed the later meterctl calls. A data folder's name carries state between
// calls: reusing a name shows the next call what earlier ones saved there, while a new name starts
// with nothing. Answers come back as lines of JSON and are compared as whole text or field by
// field.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using namespace e2e;

class RecordedSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        folder_ = fs::path(::testing::TempDir()) / ("e2e-recorded-session-" + std::to_string(::getpid()));
        // Process ids are reused, so a folder left by a run that never reached TearDown is emptied
        // first; old saved fights would change the counts.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs a tool to its end; its standard output and error are in `log`.
    void run(const std::vector<std::string>& args, const std::string& log) {
        const fs::path path = folder_ / log;
        const pid_t pid = spawn(args, {}, path);
        ASSERT_GT(pid, 0);
        // The log goes into the failure message because TearDown deletes the file. A failed
        // assertion leaves only this function, so meterctl() still goes on to read its output
        // file.
        ASSERT_EQ(wait_exit(pid, 120'000), 0) << read_file(path);
    }
    // meterctl's answers, one line each, in a data folder of its own.
    std::vector<std::string> meterctl(const std::string& data, std::vector<std::string> args) {
        const fs::path out = folder_ / (data + ".out");
        // exec puts meterctl in the shell's place, so the exit status waited for is its own.
        std::string line = "exec \"$0\" --data-dir \"$1\"";
        std::vector<std::string> argv{"/bin/sh", "-c", "", kMeterctl, (folder_ / data).string(), out.string()};
        for (size_t i = 0; i < args.size(); ++i) {
            // $0 is the program, $1 the data folder and $2 the output file, so args[0] becomes $3.
            // Two args give: exec "$0" --data-dir "$1" "$3" "$4" >"$2". Quoted parameters keep
            // JSON and paths intact. A shell reads $10 as $1 followed by 0, so this form carries
            // at most seven args.
            line += " \"$" + std::to_string(i + 3) + "\"";
            argv.push_back(args[i]);
        }
        argv[2] = line + " >\"$2\"";
        run(argv, data + ".log");
        std::vector<std::string> lines;
        std::string text = read_file(out);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            // Without a closing newline, end is npos and substr stops at the end of the text, so
            // the last line is still kept.
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    fs::path folder_;
};

TEST_F(RecordedSession, APacketLogReplaysAsItsCaptureWithTheDeathsIn) {
    const fs::path log = folder_ / "party.log";
    const fs::path pcap = folder_ / "party.pcap";
    run({kSimulator, "party", "--packet-log", log.string(), "--pcap", pcap.string()}, "simulator.log");

    const auto replayed = meterctl("replayed", {"replay_file", json{{"filePath", log.string()}}.dump(),
                                                "get_dps_snapshot"});
    const auto captured = meterctl("captured", {"--pcap", pcap.string(), "get_dps_snapshot"});
    ASSERT_EQ(replayed.size(), 2u);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_TRUE(json::parse(replayed[0]).get<std::string>().starts_with("Replay complete.")) << replayed[0];
    EXPECT_EQ(replayed[1], captured[0]);
    // Dario falls once in the fight.
    const json snapshot = json::parse(replayed[1]);
    int deaths = 0;
    for (const auto& [id, row] : snapshot.at("map").items()) deaths += row.value("deaths", 0);
    EXPECT_EQ(deaths, 1) << replayed[1];
}

TEST_F(RecordedSession, ABossKilledTwiceIsSavedAsTwoFights) {
    const fs::path pcap = folder_ / "kills.pcap";
    const fs::path log = folder_ / "kills.log";
    run({kSimulator, "party", "--kills", "2", "--pcap", pcap.string(), "--packet-log", log.string()}, "simulator.log");

    // The data folder "saved" is used again at the end of the test, where load_fight_replay looks
    // up these fights by id.
    const auto answers = meterctl("saved", {"--pcap", pcap.string(), "--finalise", "get_fight_history"});
    ASSERT_EQ(answers.size(), 1u);
    const json history = json::parse(answers[0]);
    ASSERT_EQ(history.size(), 2u) << answers[0];
    // A set drops duplicates, so a size of two means the ids differ.
    std::set<std::string> ids;
    for (const json& fight : history) {
        ids.insert(fight.at("id").get<std::string>());
        EXPECT_EQ(fight.at("targetId"), 50000);
        EXPECT_GT(fight.at("bossKilledMs").get<int64_t>(), 0) << fight.dump();
        EXPECT_GE(fight.at("totalDamage").get<int64_t>(), 3'000'000) << fight.dump();
    }
    EXPECT_EQ(ids.size(), 2u);
    // The first pull has the adds and Dario's death; the second neither.
    EXPECT_NE(history[0].at("totalDamage"), history[1].at("totalDamage"));
    EXPECT_NE(history[0].at("startTimeMs"), history[1].at("startTimeMs"));

    // The session's packet log, replayed into a data folder of its own, saves
    // the same fights; replayed there again, it adds none.
    auto fights = [](const json& list) {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const json& fight : list) out.emplace_back(fight.at("id"), fight.at("totalDamage"));
        return out;
    };
    const std::vector<std::string> replay_calls{"replay_file", json{{"filePath", log.string()}}.dump(),
                                                "get_fight_history"};
    const auto replayed = meterctl("replayed", replay_calls);
    ASSERT_EQ(replayed.size(), 2u);
    EXPECT_TRUE(json::parse(replayed[0]).get<std::string>().starts_with("Replay complete.")) << replayed[0];
    // Ids, damage and order must all match, though the two lists come from separate data folders.
    EXPECT_EQ(fights(json::parse(replayed[1])), fights(history)) << replayed[1];
    const auto again = meterctl("replayed", replay_calls);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1], replayed[1]);

    // Boss mode follows the second pull while it runs: the capture cut
    // 30 s into it.
    const int64_t second_start =
        std::max(history[0].at("startTimeMs").get<int64_t>(), history[1].at("startTimeMs").get<int64_t>());
    const fs::path cut = folder_ / "kills-cut.pcap";
    {
        const std::string bytes = read_file(pcap);
        // A pcap file opens with a 24-byte header, which the cut file needs too.
        std::string kept = bytes.substr(0, 24);
        for (size_t at = 24; at + 16 <= bytes.size();) {
            uint32_t head[4];
            std::memcpy(head, bytes.data() + at, sizeof head);
            // head[0] is the packet's whole seconds. With a start at 100,500 ms the limit is
            // 130,500, so second 130 stays and 131 ends the copy. What is kept thus ends less than
            // 31 s into the pull, the bound checked on battleTime.
            if (int64_t{head[0]} * 1000 >= second_start + 30'000) break;
            // head[2] is the stored packet length after the 16-byte record header: 60 bytes of
            // data move on by 76.
            kept.append(bytes, at, 16 + head[2]);
            at += 16 + head[2];
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // meterctl opens it.
        std::ofstream(cut, std::ios::binary) << kept;
    }
    const auto running = meterctl("running", {"--target-mode", "bossTargets", "--pcap", cut.string(), "get_dps_snapshot"});
    ASSERT_EQ(running.size(), 1u);
    const json snapshot = json::parse(running[0]);
    EXPECT_EQ(snapshot.value("targetId", 0), 50000) << running[0];
    // The default is true so that an answer lacking the field fails.
    EXPECT_EQ(snapshot.value("bossDead", true), false) << running[0];
    EXPECT_EQ(snapshot.at("map").size(), 6u) << running[0];
    EXPECT_LT(snapshot.value("battleTime", 0), 31'000) << running[0];

    // Each fight's replay is its own.
    for (const json& fight : history) {
        const std::string id = fight.at("id").get<std::string>();
        const auto replay = meterctl("saved", {"load_fight_replay", json{{"id", id}}.dump()});
        ASSERT_EQ(replay.size(), 1u);
        const json data = json::parse(replay[0]);
        EXPECT_EQ(data.at("fightStartMs"), fight.at("startTimeMs")) << id;
        EXPECT_LE(data.at("endMs").get<int64_t>(),
                  fight.at("startTimeMs").get<int64_t>() + fight.at("durationMs").get<int64_t>() + 60'000);
    }
}

}  // namespace
