// Runs the built meterctl program as a user would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../capture/pcap_writer.h"
#include "app/file_support.h"
#include "app/invoke_helper.h"
#include "app/simulator_support.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "gamedata/field_boss.h"
#include "history/fight_history.h"
#include "session_encoder.h"
#include "store/local_identity.h"
#include "test_paths.h"

extern char** environ;

namespace app {
namespace {

using testing::read_file;
using testing::run_simulator;

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

bool write_bytes(int fd, const capture::testing::Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Runs meterctl, killing it after 60 s. `standard_input`, when given, is
// written to a pipe on its standard input by a second thread; otherwise
// standard input is /dev/null.
Outcome run_meterctl(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                     const capture::testing::Bytes* standard_input = nullptr, std::string program = "") {
    if (program.empty()) program = test_paths::build_dir() + "/tools/meterctl/meterctl";
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const auto out_path = scratch / "stdout";
    const auto err_path = scratch / "stderr";
    int input[2] = {-1, -1};
    if (standard_input && ::pipe2(input, O_CLOEXEC) != 0) return {-1, "", "no pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standard_input) {
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Outcome run;
    pid_t pid = 0;
    // What it saves into the temporary folder goes with the scratch folder.
    std::string tmpdir = "TMPDIR=" + scratch.string();
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("TMPDIR=")) env.push_back(*entry);
    }
    env.push_back(tmpdir.data());
    env.push_back(nullptr);
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    std::thread writer;
    if (standard_input) {
        ::close(input[0]);
        writer = std::thread([fd = input[1], standard_input] {
            ::signal(SIGPIPE, SIG_IGN);  // the program may stop reading early
            (void)write_bytes(fd, *standard_input);
            ::close(fd);
        });
    }
    if (spawned != 0) {
        if (writer.joinable()) writer.join();
        run.err = "cannot start " + program;
        return run;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timed_out = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (writer.joinable()) writer.join();
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    if (timed_out) run.err += "\n(killed after 60 s)";
    return run;
}

class MeterctlTest : public ::testing::Test {
protected:
    testing::TempFolder scratch_;
    std::string data_ = (scratch_.path() / "data").string();
};

TEST_F(MeterctlTest, PrintsOneJsonLinePerCommandInOrder) {
    struct Case {
        std::vector<std::string> commands;
        std::string out;
    };
    const Case cases[] = {
        {{"get_app_version"}, "\"1.1.55\"\n"},
        {{"get_dps_snapshot"},
         R"({"map":{},"targetName":"","targetMode":"lastHitByMe","pvpActivityMs":null,"targetId":0,"battleTime":0,)"
         R"("localPlayerId":null,"allTargetIds":[],"bossHp":-1,"bossMaxHp":0,"bossDead":false,"worldBoss":false,)"
         R"("soloAuto":false,"rdpsApproximate":false,"worldBossGroups":[]})"
         "\n"},
        {{"get_app_version", "get_skill_details", R"({"targetId": 1})", "cancel_sapi"},
         "\"1.1.55\"\n{\"targetId\":1,\"maxHp\":0,\"totalTargetDamage\":0,\"battleTime\":0,\"startTime\":0,"
         "\"skills\":[],\"pingHistory\":[],\"buffTimeline\":[],\"healTimeline\":[],\"bossKilledMs\":null}\nnull\n"},
        {{"bind_local_actor_id", "{}"},
         "{\"error\":\"invalid args `actorId` for command `bind_local_actor_id`: missing required key actorId\"}\n"},
        // A fresh folder: no cache, nothing to send, no web service address.
        {{"boss_names_get", "boss_names_submit", "boss_names_refresh"},
         "{\"updatedAt\":null,\"names\":{},\"fetchedMs\":0}\n{\"error\":\"nothing_to_send\"}\n"
         "{\"error\":\"Web service address is not set\"}\n"},
        // Desktop services without windows: checks that come before the
        // window, no window, no link started, no path outside the cache.
        {{"cancel_sapi", "copy_dps_text", R"({"text":" "})", "copy_dps_text", R"({"text":"x"})",
          "capture_screenshot_to_file", R"({"x":0,"y":0,"width":1,"height":1,"folder":"D","filename":"a.png"})",
          "open_url", R"({"url":"file:///x"})", "read_cached_icon", R"({"key":"../x"})"},
         "null\n{\"error\":\"No DPS results to copy\"}\n{\"error\":\"Meter window unavailable\"}\nfalse\nnull\nnull\n"},
        // No game here; switching the mini-map off needs no window.
        {{"test_auto_hide", "set_pet_map_overlay", R"({"enabled":false})"},
         "{\"aion2_foreground\":false,\"aion2_title\":null}\nnull\n"},
        // Nothing runs after the program was asked to end.
        {{"quit_app", "get_app_version"}, "null\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--data-dir", data_};
        args.insert(args.end(), c.commands.begin(), c.commands.end());
        Outcome run = run_meterctl(args, scratch_.path());
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    struct stat info {};
    ASSERT_EQ(stat(data_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A saved fight with its replay: one player's two hits on the boss, the
// record's skill row matching them.
// The debug log a diagnostic recording switched on goes with that recording
// across restarts: its stop in a later run closes it, and a run that starts
// with the recording over does not open it again; one the player switched on
// stays on.
TEST_F(MeterctlTest, TheDebugLogARecordingOpenedGoesWithItAcrossRestarts) {
    // The two switches of the diagnostic status after each command, one run.
    auto switches = [this](const std::vector<std::string>& commands) {
        std::vector<std::string> args{"--data-dir", data_};
        args.insert(args.end(), commands.begin(), commands.end());
        args.push_back("get_diagnostic_status");
        Outcome run = run_meterctl(args, scratch_.path());
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::string last;
        std::istringstream out(run.out);
        for (std::string line; std::getline(out, line);) last = line;
        const auto status = nlohmann::json::parse(last, nullptr, false);
        if (!status.is_object()) return std::string("no status: ") + run.out;
        return std::string(status.value("enabled", false) ? "recording" : "-") + "," +
               (status.value("debugEnabled", false) ? "debug" : "-");
    };
    const std::string on = R"({"enabled":true})";
    const std::string off = R"({"enabled":false})";
    EXPECT_EQ(switches({"set_diagnostic_recording", on}), "recording,debug");
    EXPECT_EQ(switches({}), "recording,debug") << "both come back with the next start";
    EXPECT_EQ(switches({"set_diagnostic_recording", off}), "-,-");
    EXPECT_EQ(switches({}), "-,-");

    // Stopped by the packet switch alone: the next start leaves the log shut.
    EXPECT_EQ(switches({"set_diagnostic_recording", on, "set_packet_logging", off}), "-,debug");
    EXPECT_EQ(switches({}), "-,-");

    // Switched on by the player first: the recording's stop leaves it on.
    EXPECT_EQ(switches({"set_debug_logging", on, "set_diagnostic_recording", on}), "recording,debug");
    EXPECT_EQ(switches({"set_diagnostic_recording", off}), "-,debug");
    EXPECT_EQ(switches({}), "-,debug");
    EXPECT_EQ(switches({"set_debug_logging", off}), "-,-");
}

TEST_F(MeterctlTest, HistoryCommandsAnswerFromTheDataFolder) {
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    auto store = history::open_fight_history(data_);
    history::FightRecord record;
    record.id = "f1";
    record.boss_name = "Boss";
    record.target_id = 900;
    record.start_time_ms = 1000;
    analysis::DetailsActorSummary actor;
    actor.actor_id = 10;
    actor.nickname = "Ab";
    actor.job = "J";
    actor.server_tag = "S";
    actor.deaths = 1;
    record.actors.push_back(actor);
    analysis::DetailSkillEntry row;
    row.actor_id = 10;
    row.dmg = 30;
    record.details.skills.push_back(row);
    record.spiritstone_events = std::vector<history::SpiritstoneEvent>{{10, 1500, std::nullopt}};
    auto data = std::make_shared<replay::ReplayData>();
    data->start_ms = 1000;
    data->fight_start_ms = 1000;
    data->end_ms = 2000;
    data->actors.push_back({10, "Ab", std::nullopt, std::nullopt, 10});
    for (int64_t amount : {10, 20}) {
        replay::HitEvent hit;
        hit.at_ms = 1000 + amount;
        hit.actor = 10;
        hit.target = 900;
        hit.amount = amount;
        data->events.push_back(hit);
    }
    record.captured_replay = data;
    ASSERT_TRUE(history::save_fight_record(*store, record));

    Outcome run = run_meterctl({"--data-dir", data_, "get_fight_history", "get_replay_fights", "get_fight_run_stats",
                                R"({"ids":["f1","f1","nope"]})", "get_fight_run_stats", R"({"ids":[1]})", "load_fight",
                                R"({"id":"../f1"})", "load_fight", R"({"id":"f1"})", "load_fight_replay",
                                R"({"id":"f1"})", "load_replay_view", R"({"id":"f1"})"},
                               scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u) << run.out;
    EXPECT_EQ(lines[0].rfind(R"([{"id":"f1","bossName":"Boss")", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], R"([{"id":"f1","deaths":1,"spiritstones":1,"players":[{"actorId":10,"nickname":"Ab","job":"J","serverTag":"S","deaths":1,"spiritstones":1}]}])");
    EXPECT_EQ(lines[3].rfind(R"({"error":"invalid args `ids` for command `get_fight_run_stats`)", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], R"({"error":"Invalid fight ID"})");
    EXPECT_EQ(lines[5].rfind(R"({"id":"f1","bossName":"Boss")", 0), 0u) << lines[5];
    EXPECT_NE(lines[6].find(R"("frames":[])"), std::string::npos) << lines[6];
    EXPECT_NE(lines[7].find(R"("damage":{"hits":[{"atMs":1010,"actor":10,"source":10,"target":900,"amount":10,"add":false},)"
                            R"({"atMs":1020,"actor":10,"source":10,"target":900,"amount":20,"add":false}],)"
                            R"("addTargets":[],"addNames":[],"matchesHistory":true,"unassignedDamage":0}})"),
              std::string::npos)
        << lines[7];
}

TEST_F(MeterctlTest, RefusesABadCommandLineBeforeRunningAnything) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--data-dir", data_, "get_app_version", "no_such_command"}, "unknown command \"no_such_command\""},
        {{"--data-dir", data_, "GET_APP_VERSION"}, "unknown command \"GET_APP_VERSION\""},
        {{"get_app_version"}, "--data-dir is required"},
        {{"--data-dir"}, "--data-dir needs a folder"},
        {{"--data-dir", data_}, "no command given"},
        {{"--verbose", "--data-dir", data_, "get_app_version"}, "unknown option \"--verbose\""},
        {{"--data-dir", data_, "get_skill_details", "{\"targetId\":"},
         "arguments of get_skill_details are not valid JSON"},
        {{"--data-dir", data_, "get_app_version", "[true]"}, "arguments of get_app_version must be a JSON object"},
        {{"--data-dir", data_, "get_app_version", "[true"}, "arguments of get_app_version are not valid JSON"},
        {{"--data-dir", data_, "get_app_version", "5"}, "arguments of get_app_version must be a JSON object"},
        {{"--data-dir", data_, "--pcap", "-", "--pcap", "-", "get_app_version"},
         "standard input (\"-\") can be read once"},
        {{"--data-dir", data_, "--target-mode", "bosses", "get_app_version"}, "--target-mode needs a mode name"},
        {{"--data-dir", data_, "--target-mode"}, "--target-mode needs a mode name"},
        {{"--data-dir", data_, "--boss-adds", "true", "get_app_version"}, "--boss-adds needs off or on"},
        {{"--data-dir", data_, "--boss-adds"}, "--boss-adds needs off or on"},
    };
    for (const auto& c : cases) {
        Outcome run = run_meterctl(c.args, scratch_.path());
        EXPECT_NE(run.exit_code, 0) << c.message;
        EXPECT_NE(run.exit_code, -1) << c.message;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// A client's handshake with a server and two packets of the server's data;
// the bare acknowledgement carries no segment the capture uses.
std::vector<capture::testing::PcapRecord> short_exchange() {
    struct Step {
        bool from_server;
        uint8_t flags;
        capture::testing::Bytes payload;
    };
    const Step steps[] = {{false, 0x02, {}}, {true, 0x12, {}}, {false, 0x10, {}}, {true, 0x18, {1, 2, 3, 4}}};
    std::vector<capture::testing::PcapRecord> records;
    int64_t us = 0;
    for (const Step& step : steps) {
        capture::testing::TcpPacket p;  // 10.0.0.5:50000 -> 1.2.3.4:7777
        if (step.from_server) {
            std::swap(p.src, p.dst);
            std::swap(p.src_port, p.dst_port);
        }
        p.flags = step.flags;
        p.payload = step.payload;
        records.push_back({1'700'000'000, us, capture::testing::ipv4_tcp(p), {}});
        us += 1'000;
    }
    return records;
}

// The lines of the "history-changed" events meterctl printed, in order.
std::vector<std::string> history_events(const std::string& err) {
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("event history-changed ")) found.push_back(line);
    }
    return found;
}

// The simulated party's boss fight, fed as a capture and saved by one pass
// of the fight save task: listed final, with its replay file. The program
// runs from a copy beside a reference-data folder whose NPC names know the
// simulated boss as a boss.
TEST_F(MeterctlTest, FinaliseSavesTheSimulatedBossFight) {
    const auto bin = scratch_.path() / "bin";
    std::filesystem::create_directories(bin / "data" / "i18n" / "skills");
    std::filesystem::create_directories(bin / "data" / "i18n" / "npcs");
    std::ofstream(bin / "data" / "i18n" / "skills" / "en.json") << "{}";
    std::ofstream(bin / "data" / "i18n" / "npcs" / "en.json")
        << R"({"2400001": {"name": "Vorgath the Ashen", "isBoss": true}, "2100001": {"name": "Ashen Hound"}})";
    std::filesystem::copy_file(test_paths::build_dir() + "/tools/meterctl/meterctl", bin / "meterctl");

    const auto pcap = scratch_.path() / "session.pcap";
    const auto packet_log = scratch_.path() / "session.log";
    ASSERT_TRUE(run_simulator({"party", "--pcap", pcap.string(), "--packet-log", packet_log.string()}));

    // A history that cannot be written: the fight is named as not saved and
    // the run fails, once its commands have answered.
    const auto unwritable = scratch_.path() / "unwritable";
    std::filesystem::create_directories(unwritable);
    std::ofstream(unwritable / "history") << "not a folder";
    Outcome refused = run_meterctl({"--data-dir", unwritable.string(), "--pcap", pcap.string(), "--finalise",
                                    "get_app_version"},
                                   scratch_.path(), nullptr, (bin / "meterctl").string());
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(refused.out, "\"1.1.55\"\n");
    EXPECT_NE(refused.err.find("meterctl: fight "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(" not saved: History folder "), std::string::npos) << refused.err;

    Outcome run = run_meterctl({"--data-dir", data_, "--pcap", pcap.string(), "--finalise", "get_fight_history"},
                               scratch_.path(), nullptr, (bin / "meterctl").string());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto list = common::json::parse_strict(run.out.substr(0, run.out.find('\n')));
    ASSERT_TRUE(list) << run.out;
    ASSERT_TRUE(list->is_array()) << run.out;
    ASSERT_EQ(list->size(), 1u) << run.out;
    const auto& fight = (*list)[0];
    EXPECT_EQ(fight.value("isLive", true), false) << run.out;
    EXPECT_EQ(fight.value("bossName", ""), "Vorgath the Ashen");
    const std::string id = fight.value("id", "");
    auto store = history::open_fight_history(data_);
    auto record = history::read_fight_record(*store, id);
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->is_final);
    EXPECT_GT(record->total_damage, 0);
    ASSERT_TRUE(record->replay);
    EXPECT_TRUE(history::read_fight_replay(*store, id)) << run.err;
    // The pages hear of the save once it is written, and of its upload
    // status (no service set: "off").
    const std::string saved_event = R"(event history-changed {"change":"save","id":")" + id + "\"}";
    EXPECT_EQ(history_events(run.err),
              (std::vector<std::string>{saved_event, R"(event history-changed {"change":"upload","id":")" + id + "\"}"}));

    // The upload document of the saved fight, as an upload would send it.
    Outcome exported = run_meterctl({"--data-dir", data_, "debug_export_upload_payload", R"({"id":")" + id + "\"}"},
                                    scratch_.path());
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const auto payload_path = std::filesystem::path(data_) / "debug_upload_payload.json";
    EXPECT_EQ(exported.out, common::json::Json(payload_path.string()).dump() + "\n");
    auto payload = common::json::parse_strict(read_file(payload_path));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->value("bossName", ""), "Vorgath the Ashen");
    EXPECT_FALSE((*payload)["actors"].empty());

    // The saved fight opens in the replay view: the hits rebuilt from its
    // replay (the boss and the adds fought during it) sum to each saved
    // player's damage, and to the fight's total.
    Outcome view = run_meterctl({"--data-dir", data_, "load_replay_view", common::json::Json{{"id", id}}.dump()},
                                scratch_.path(), nullptr, (bin / "meterctl").string());
    ASSERT_EQ(view.exit_code, 0) << view.err;
    auto opened = common::json::parse_strict(view.out.substr(0, view.out.find('\n')));
    ASSERT_TRUE(opened && opened->is_object() && opened->contains("damage")) << view.out.substr(0, 300);
    const auto& damage = (*opened)["damage"];
    EXPECT_EQ(damage.value("matchesHistory", false), true);
    EXPECT_EQ(damage.value("unassignedDamage", -1), 0);
    std::map<int64_t, int64_t> by_actor;
    int64_t rebuilt_total = 0;
    int64_t on_adds = 0;
    for (const auto& hit : damage["hits"]) {
        if (hit.value("add", false)) on_adds += hit.value("amount", int64_t{0});
        by_actor[hit.value("actor", int64_t{0})] += hit.value("amount", int64_t{0});
        rebuilt_total += hit.value("amount", int64_t{0});
    }
    EXPECT_EQ(rebuilt_total, record->total_damage);
    EXPECT_GT(on_adds, 0) << "the adds fall inside the boss's fight";
    std::map<int64_t, int64_t> saved;
    for (const auto& row : record->details.skills) saved[row.actor_id] += row.dmg;
    EXPECT_EQ(by_actor, saved);

    // The same session as a raw packet log, replayed into another data
    // folder: the same fight with the same totals, never handed to an upload.
    const std::string other = (scratch_.path() / "replayed").string();
    Outcome replayed = run_meterctl({"--data-dir", other, "replay_file",
                                     common::json::Json{{"filePath", packet_log.string()}}.dump(), "get_fight_history"},
                                    scratch_.path(), nullptr, (bin / "meterctl").string());
    ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
    std::istringstream lines(replayed.out);
    std::string answer, listed;
    std::getline(lines, answer);
    std::getline(lines, listed);
    EXPECT_EQ(answer.rfind("\"Replay complete. ", 0), 0u) << answer;
    auto replayed_list = common::json::parse_strict(listed);
    ASSERT_TRUE(replayed_list && replayed_list->is_array() && replayed_list->size() == 1u) << replayed.out;
    const auto& again = (*replayed_list)[0];
    EXPECT_EQ(again.value("id", ""), id);
    EXPECT_EQ(again.value("totalDamage", 0), fight.value("totalDamage", -1));
    EXPECT_EQ(again.value("durationMs", 0), fight.value("durationMs", -1));
    EXPECT_EQ(again.value("isLive", true), false);
    // Never sent: "off", as a live fight with nowhere to send it says.
    EXPECT_EQ(again.value("uploadStatus", "x"), "off");
    EXPECT_EQ(history_events(replayed.err), std::vector<std::string>{saved_event});

    // A record handed in by a page, then deleted: one event each.
    const std::string handed = (scratch_.path() / "handed").string();
    Outcome handed_in = run_meterctl({"--data-dir", handed, "save_fight",
                                      common::json::Json{{"record", *common::json::parse_strict(read_file(
                                                             std::filesystem::path(data_) / "history" / (id + ".json")))}}
                                          .dump(),
                                      "delete_fight", common::json::Json{{"id", id}}.dump()},
                                     scratch_.path());
    ASSERT_EQ(handed_in.exit_code, 0) << handed_in.err;
    EXPECT_EQ(handed_in.out, "\"" + id + "\"\nnull\n");
    EXPECT_EQ(history_events(handed_in.err),
              (std::vector<std::string>{saved_event, R"(event history-changed {"change":"delete","id":")" + id + "\"}"}));
}

// The meter that watched the party fight live shows the member who died
// and came back with one death: the capture's own tick passes keep it, where
// a single pass after the whole capture would clear it as the first switch
// to the boss.
// A packet-log replay whose fight cannot be saved says so in its answer;
// once the commands have run the fight is named on standard error and the
// run fails, as with --finalise.
TEST_F(MeterctlTest, AReplayedFightThatCannotBeSavedFailsTheRun) {
    const auto packet_log = scratch_.path() / "party.log";
    ASSERT_TRUE(run_simulator({"party", "--packet-log", packet_log.string()}));
    std::filesystem::create_directories(data_);
    std::ofstream(std::filesystem::path(data_) / "history") << "not a folder";
    const common::json::Json args = {{"filePath", packet_log.string()}};
    Outcome run = run_meterctl({"--data-dir", data_, "replay_file", args.dump(), "get_history_unsaved"},
                               scratch_.path());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::string why = "History folder " + data_ +
                            "/history cannot be locked against other processes (Not a directory); nothing saved";
    const auto first_line = run.out.substr(0, run.out.find('\n'));
    EXPECT_TRUE(first_line.ends_with(" 1 fight not saved (" + why + ").\"")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n" + common::json::Json{{"reason", why}, {"waiting", 1}}.dump() + "\n")) << run.out;
    EXPECT_NE(run.err.find("meterctl: fight auto_"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" not saved: " + why + "\n"), std::string::npos) << run.err;
}

TEST_F(MeterctlTest, ACaptureIsAnsweredAsTheLiveMeterShowsItAtItsEnd) {
    const auto pcap = scratch_.path() / "party.pcap";
    ASSERT_TRUE(run_simulator({"party", "--pcap", pcap.string()}));

    Outcome run = run_meterctl({"--data-dir", data_, "--pcap", pcap.string(), "get_dps_snapshot"}, scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto snapshot = common::json::parse_strict(run.out.substr(0, run.out.find('\n')));
    ASSERT_TRUE(snapshot && snapshot->contains("map")) << run.out.substr(0, 300);
    EXPECT_EQ(snapshot->value("bossDead", false), true);
    std::map<std::string, int> deaths;
    for (const auto& [id, row] : (*snapshot)["map"].items()) deaths[row.value("nickname", id)] = row.value("deaths", -1);
    const std::map<std::string, int> expected{{"Leader", 0}, {"Aster", 0}, {"Brisa", 0},
                                              {"Corin", 0},  {"Dario", 1}, {"Elowen", 0}};
    EXPECT_EQ(deaths, expected) << run.out.substr(0, 300);
}

// The mode set before the capture is the one its tick passes ran in: the
// boss mode shows the boss, all targets show every target hit. Each shows
// the whole party: the automatic mode too, since the game listed the party's
// members, so it is not a player fighting alone.
TEST_F(MeterctlTest, TheTargetModeIsSetBeforeTheCaptureIsFed) {
    const auto pcap = scratch_.path() / "party.pcap";
    ASSERT_TRUE(run_simulator({"party", "--pcap", pcap.string()}));
    const std::set<std::string> party{"Leader", "Aster", "Brisa", "Corin", "Dario", "Elowen"};
    for (const std::string mode : {"bossTargets", "allTargets", "autoTargets"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all(data_);
        Outcome run = run_meterctl({"--data-dir", data_, "--target-mode", mode, "--pcap", pcap.string(),
                                    "get_dps_snapshot"},
                                   scratch_.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        auto snapshot = common::json::parse_strict(run.out.substr(0, run.out.find('\n')));
        ASSERT_TRUE(snapshot && snapshot->contains("map")) << run.out.substr(0, 300);
        if (mode != "autoTargets") {
            EXPECT_EQ(snapshot->value("targetMode", ""), mode);
        }
        EXPECT_EQ(snapshot->value("soloAuto", true), false);
        std::set<std::string> shown;
        for (const auto& [id, row] : (*snapshot)["map"].items()) shown.insert(row.value("nickname", id));
        EXPECT_EQ(shown, party);
    }
}

// A classic capture file cut in two at `at_ms`: the packets before it, and
// the others, each file with the whole file's header.
void split_capture(const std::filesystem::path& whole, int64_t at_ms, const std::filesystem::path& before,
                   const std::filesystem::path& after) {
    const std::string bytes = read_file(whole);
    std::string first = bytes.substr(0, 24);
    std::string second = first;
    for (size_t at = 24; at + 16 <= bytes.size();) {
        uint32_t head[4];
        std::memcpy(head, bytes.data() + at, sizeof head);
        const int64_t ms = int64_t{head[0]} * 1000 + head[1] / 1000;
        (ms < at_ms ? first : second).append(bytes, at, 16 + head[2]);
        at += 16 + head[2];
    }
    std::ofstream(before, std::ios::binary) << first;
    std::ofstream(after, std::ios::binary) << second;
}

// The answer of one command after the capture files, or the run's error.
common::json::Json answer_after(std::vector<std::string> args, const std::filesystem::path& data,
                                const std::filesystem::path& scratch) {
    std::filesystem::remove_all(data);
    args.insert(args.begin(), {"--data-dir", data.string()});
    Outcome run = run_meterctl(args, scratch);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto answer = common::json::parse_strict(run.out.substr(0, run.out.find('\n')));
    return answer ? *answer : common::json::Json{{"unreadable", run.out.substr(0, 300)}};
}

// A mode chosen during the fight shows at the kill, and at the end of the
// next pull, what it shows when chosen before the pull; each switch is made
// between two files of the capture, as a player makes it between two
// packets. The meter's passes and the fight saves run as the live program's.
TEST_F(MeterctlTest, AModeSwitchedDuringTheFightAnswersAsWhenChosenBeforeThePull) {
    const auto pcap = scratch_.path() / "kills.pcap";
    ASSERT_TRUE(run_simulator({"party", "--kills", "2", "--respawn-ms", "20000", "--pcap", pcap.string()}));
    // A few seconds before the first pull's kill, and into the second pull.
    const int64_t start = 1'700'000'000'000;
    const auto data = scratch_.path() / "data";
    std::map<std::string, common::json::Json> chosen;
    for (const std::string mode : {"autoTargets", "bossTargets", "lastHitByMe"}) {
        chosen[mode] = answer_after({"--target-mode", mode, "--pcap", pcap.string(), "--finalise", "get_dps_snapshot"},
                                    data, scratch_.path());
    }
    const auto& boss = chosen["bossTargets"];
    EXPECT_EQ(boss.value("targetId", 0), 50000) << boss.dump().substr(0, 300);
    EXPECT_EQ(boss.value("bossDead", false), true);
    ASSERT_TRUE(boss.contains("map"));
    EXPECT_EQ(boss["map"].size(), 6u);
    for (const int64_t cut : {start + 78'000, start + 130'000}) {
        const auto first = scratch_.path() / "first.pcap";
        const auto second = scratch_.path() / "second.pcap";
        split_capture(pcap, cut, first, second);
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"autoTargets", "bossTargets"}, {"bossTargets", "autoTargets"}, {"autoTargets", "lastHitByMe"}}) {
            SCOPED_TRACE(::testing::Message() << from << " -> " << to << " at " << cut - start);
            const auto switched = answer_after({"--target-mode", from, "--pcap", first.string(), "--target-mode",
                                                       to, "--pcap", second.string(), "--finalise", "get_dps_snapshot"},
                                               data, scratch_.path());
            EXPECT_EQ(switched, chosen[to]) << switched.dump().substr(0, 300);
        }
    }
}

// A boss pulled again 20 s after its kill, under the same id and standing
// at full HP, is fought anew: the pull is saved as a fight of its own, and
// the meter shows it, not the two pulls as one fight of twice the boss's HP.
TEST_F(MeterctlTest, APullSoonAfterAKillOfTheSameBossIsAFightOfItsOwn) {
    const auto pcap = scratch_.path() / "kills.pcap";
    ASSERT_TRUE(run_simulator({"party", "--kills", "2", "--respawn-ms", "20000", "--pcap", pcap.string()}));
    constexpr int64_t kBossMaxHp = 3'000'000;
    const auto data = scratch_.path() / "data";
    // Every mode shows the second pull alone at the end.
    for (const std::string mode : {"autoTargets", "bossTargets", "lastHitByMe"}) {
        SCOPED_TRACE(mode);
        const auto snapshot = answer_after({"--target-mode", mode, "--pcap", pcap.string(), "get_dps_snapshot"},
                                           data, scratch_.path());
        ASSERT_TRUE(snapshot.contains("map")) << snapshot.dump().substr(0, 300);
        EXPECT_EQ(snapshot.value("targetId", 0), 50000);
        EXPECT_EQ(snapshot.value("bossDead", false), true);
        EXPECT_FALSE(snapshot["map"].empty());
        double shown = 0;
        for (const auto& [id, row] : snapshot["map"].items()) shown += row.value("amount", 0.0);
        EXPECT_GT(shown, 0.0);
        EXPECT_LE(shown, static_cast<double>(kBossMaxHp) * 1.01);
        // A battle of the second pull's length, not of both pulls.
        EXPECT_LT(snapshot.value("battleTime", int64_t{0}), 85'000);
    }

    const auto history = answer_after({"--pcap", pcap.string(), "--finalise", "get_fight_history"}, data,
                                      scratch_.path());
    ASSERT_TRUE(history.is_array() && history.size() == 2u) << history.dump().substr(0, 600);
    std::set<std::string> ids;
    std::vector<int64_t> starts;
    for (const auto& fight : history) {
        ids.insert(fight.value("id", ""));
        starts.push_back(fight.value("startTimeMs", int64_t{0}));
        EXPECT_EQ(fight.value("targetId", 0), 50000);
        EXPECT_GT(fight.value("bossKilledMs", int64_t{0}), 0) << fight.dump().substr(0, 300);
        // The first pull's record holds its adds too (3 x 120,000 HP).
        EXPECT_GE(fight.value("totalDamage", int64_t{0}), kBossMaxHp);
        EXPECT_LT(fight.value("totalDamage", int64_t{0}), kBossMaxHp + 500'000);
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_GT(std::max(starts[0], starts[1]) - std::min(starts[0], starts[1]), 80'000);
}

// "Count boss adds" set before the capture is what the saved fight keeps:
// its skill rows add up to its total (the boss alone with the switch off,
// less than with it on), it says which it counted, and its replay rebuilds
// those same numbers per player.
TEST_F(MeterctlTest, ASavedFightKeepsWhatTheBossAddsSwitchCounted) {
    const auto pcap = scratch_.path() / "party.pcap";
    ASSERT_TRUE(run_simulator({"party", "--pcap", pcap.string()}));
    const auto data = scratch_.path() / "data";
    std::map<std::string, int64_t> totals;
    for (const std::string adds : {"off", "on"}) {
        SCOPED_TRACE(adds);
        const auto list = answer_after({"--boss-adds", adds, "--pcap", pcap.string(), "--finalise",
                                        "get_fight_history"},
                                       data, scratch_.path());
        ASSERT_TRUE(list.is_array() && list.size() == 1u) << list.dump().substr(0, 300);
        const std::string id = list[0].value("id", "");
        const std::string args = common::json::Json{{"id", id}}.dump();
        Outcome run = run_meterctl({"--data-dir", data.string(), "load_fight", args, "load_replay_view", args},
                                   scratch_.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::istringstream lines(run.out);
        std::string fight_line, view_line;
        std::getline(lines, fight_line);
        std::getline(lines, view_line);
        auto fight = common::json::parse_strict(fight_line);
        auto view = common::json::parse_strict(view_line);
        ASSERT_TRUE(fight && fight->contains("details")) << fight_line.substr(0, 300);
        ASSERT_TRUE(view && view->contains("damage")) << view_line.substr(0, 300);

        EXPECT_EQ(fight->value("bossAdds", adds == "off"), adds == "on");
        const int64_t total = fight->value("totalDamage", int64_t{0});
        EXPECT_EQ(list[0].value("totalDamage", int64_t{-1}), total);
        std::map<int64_t, int64_t> saved;
        int64_t rows = 0;
        for (const auto& row : (*fight)["details"]["skills"]) {
            saved[row.value("actorId", int64_t{0})] += row.value("dmg", int64_t{0});
            rows += row.value("dmg", int64_t{0});
        }
        EXPECT_EQ(rows, total);
        totals[adds] = total;

        const auto& damage = (*view)["damage"];
        EXPECT_EQ(damage.value("matchesHistory", false), true);
        EXPECT_EQ(damage["addTargets"].empty(), adds == "off") << damage["addTargets"].dump();
        std::map<int64_t, int64_t> rebuilt;
        for (const auto& hit : damage["hits"]) {
            rebuilt[hit.value("actor", int64_t{0})] += hit.value("amount", int64_t{0});
        }
        EXPECT_EQ(rebuilt, saved);
    }
    EXPECT_GT(totals["off"], 0);
    EXPECT_LT(totals["off"], totals["on"]);
}

// "Count boss adds" switched once the fight is over, no damage since: the
// meter's next view counts what the details count, boss and adds alike.
TEST_F(MeterctlTest, TheBossAddsSwitchedAfterTheFightChangesTheNextView) {
    const auto pcap = scratch_.path() / "party.pcap";
    ASSERT_TRUE(run_simulator({"party", "--pcap", pcap.string()}));
    const std::string off = R"({"enabled":false})";
    const std::string on = R"({"enabled":true})";
    Outcome run = run_meterctl({"--data-dir", data_, "--target-mode", "bossTargets", "--pcap", pcap.string(),
                                "get_dps_snapshot", "set_boss_adds_enabled", off, "get_dps_snapshot",
                                "get_details_context", "set_boss_adds_enabled", on, "get_dps_snapshot",
                                "get_details_context"},
                               scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<common::json::Json> answers;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        auto answer = common::json::parse_strict(line);
        ASSERT_TRUE(answer) << line.substr(0, 300);
        answers.push_back(*answer);
    }
    ASSERT_EQ(answers.size(), 7u);
    const struct {
        size_t view, context;
        bool adds;
    } cases[] = {{2, 3, false}, {5, 6, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adds);
        const auto& view = answers[c.view];
        const auto& context = answers[c.context];
        const int64_t boss = context.value("currentTargetId", int64_t{0});
        const common::json::Json* target = nullptr;
        for (const auto& t : context["targets"]) {
            if (t.value("targetId", int64_t{0}) == boss) target = &t;
        }
        ASSERT_NE(target, nullptr) << context.dump().substr(0, 300);
        std::vector<int64_t> counted{boss};
        for (const auto& add : (*target)["addTargetIds"]) counted.push_back(add.get<int64_t>());
        EXPECT_EQ(counted.size() > 1, c.adds);
        EXPECT_EQ(view["allTargetIds"].get<std::vector<int64_t>>(), counted);
        double shown = 0;
        for (const auto& [id, row] : view["map"].items()) shown += row.value("amount", 0.0);
        EXPECT_EQ(static_cast<int64_t>(shown), (*target).value("totalDamage", int64_t{-1}));
    }
}

TEST_F(MeterctlTest, FeedsCaptureFilesBeforeAnsweringAndSummarisesThemOnStandardError) {
    const auto first = scratch_.path() / "first.pcap";
    const auto second = scratch_.path() / "second.pcap";
    capture::testing::write_pcap_file(first, capture::testing::kPcapLinkRaw, short_exchange());
    capture::testing::write_pcap_file(second, capture::testing::kPcapLinkIpv4, {});

    Outcome run = run_meterctl(
        {"--data-dir", data_, "--pcap", first.string(), "--pcap", second.string(), "get_app_version"}, scratch_.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "\"1.1.55\"\n");
    const std::string first_line = "[PCAP] " + first.string() + ": packets=4 segments=3 skipped=1\n";
    const std::string second_line = "[PCAP] " + second.string() + ": packets=0 segments=0 skipped=0\n";
    const size_t at = run.err.find(first_line);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(second_line, at), std::string::npos) << run.err;
}

// Each capture is opened once and read as a stream: FIFOs and pipes give
// their data once, and a FIFO's reader waits for its writer.
TEST_F(MeterctlTest, ReadsCapturesFromFifosAndPipes) {
    const auto bytes = capture::testing::pcap_file_bytes(capture::testing::kPcapLinkRaw, short_exchange());
    const auto fifo = scratch_.path() / "capture.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string summary = ": packets=4 segments=3 skipped=1\n";

    // A writer that comes after the reader opened the FIFO, as a capture
    // program started beside meterctl does.
    std::thread writer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int fd = -1;
        while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, 0);
        ::signal(SIGPIPE, SIG_IGN);
        (void)write_bytes(fd, bytes);
        ::close(fd);
    });
    Outcome from_fifo = run_meterctl({"--data-dir", data_, "--pcap", fifo.string(), "get_app_version"},
                                     scratch_.path());
    writer.join();
    EXPECT_EQ(from_fifo.exit_code, 0) << from_fifo.err;
    EXPECT_EQ(from_fifo.out, "\"1.1.55\"\n");
    EXPECT_NE(from_fifo.err.find("[PCAP] " + fifo.string() + summary), std::string::npos) << from_fifo.err;

    for (const std::string name : {"-", "/dev/stdin"}) {
        Outcome run = run_meterctl({"--data-dir", data_, "--pcap", name, "get_app_version"}, scratch_.path(), &bytes);
        EXPECT_EQ(run.exit_code, 0) << name << "\n" << run.err;
        EXPECT_EQ(run.out, "\"1.1.55\"\n") << name;
        EXPECT_NE(run.err.find("[PCAP] " + name + summary), std::string::npos) << run.err;
    }
}

// Whatever the umask, the data folder, the parents meterctl makes for it and
// everything written there stay private.
TEST_F(MeterctlTest, TheDataFolderAndItsNewParentsArePrivateUnderUmask000) {
    const auto parent = scratch_.path() / "made";
    const auto data = parent / "by" / "meterctl";
    const mode_t saved = ::umask(0);
    Outcome run = run_meterctl({"--data-dir", data.string(), "get_app_version"}, scratch_.path());
    ::umask(saved);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode;
    };
    for (const auto& folder : {parent, parent / "by", data}) EXPECT_EQ(mode_of(folder) & 07777, 0700u) << folder;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        const mode_t mode = mode_of(entry.path());
        EXPECT_EQ(mode & 07777, S_ISDIR(mode) ? 0700u : 0600u) << entry.path();
        files += S_ISREG(mode) ? 1 : 0;
    }
    EXPECT_GT(files, 0u);  // the settings at least
}

TEST_F(MeterctlTest, ACaptureFileThatCannotBeReadEndsTheProgramWithoutAnswers) {
    const auto missing = scratch_.path() / "missing.pcap";
    const auto cut = scratch_.path() / "cut.pcap";
    auto bytes = capture::testing::pcap_file_bytes(capture::testing::kPcapLinkRaw, short_exchange());
    bytes.resize(bytes.size() - 3);  // the last record is cut
    capture::testing::write_file_bytes(cut, bytes);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const Case cases[] = {
        {{"--data-dir", data_, "--pcap", missing.string(), "get_app_version"}, 2, missing.string()},
        {{"--data-dir", data_, "--pcap"}, 2, "--pcap needs a file"},
        {{"--data-dir", data_, "--pcap", cut.string(), "get_app_version"}, 1, cut.string()},
    };
    for (const auto& c : cases) {
        Outcome run = run_meterctl(c.args, scratch_.path());
        EXPECT_EQ(run.exit_code, c.exit_code) << c.message << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// What a hostile page or a careless user hands in is answered with an error
// line: a record nested 60,000 deep, a device as the packet log, a fight id
// that names the history's own index.
TEST_F(MeterctlTest, HostileArgumentsAreAnsweredWithErrors) {
    const std::string deep = R"({"record":{"id":"r2","x":)" + std::string(60000, '[') + std::string(60000, ']') + "}}";
    const std::string kept =
        R"({"record":{"id":"kept","bossName":"A","targetId":-1,"startTimeMs":5,"durationMs":6,"totalDamage":7,)"
        R"("jobs":[],"details":{"targetId":1,"totalTargetDamage":0,"battleTime":0,"skills":[]},"actors":[]}})";
    const auto started = std::chrono::steady_clock::now();
    Outcome run = run_meterctl({"--data-dir", data_, "export_fight_json", deep, "save_fight", deep,  //
                                "replay_file", R"({"filePath":"/dev/zero"})",                       //
                                "save_fight", kept, "delete_fight", R"({"id":"index"})", "get_fight_history"},
                               scratch_.path());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> answers;
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    ASSERT_EQ(answers.size(), 6u) << run.out;
    for (const char* command : {"export_fight_json", "save_fight"}) {
        const int at = std::string(command) == "save_fight";
        EXPECT_EQ(answers[at], std::string(R"({"error":"invalid args `record` for command `)") + command +
                                   "`: arrays and objects nest deeper than 64 levels\"}");
    }
    EXPECT_EQ(answers[2], R"({"error":"Failed to read file: not a regular file"})");
    EXPECT_EQ(answers[3], R"("kept")");
    EXPECT_EQ(answers[4], R"({"error":"Invalid fight ID"})");
    EXPECT_NE(answers[5].find(R"("id":"kept")"), std::string::npos) << answers[5];
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_) / "history" / "index.json"));
}


// Two processes on one data folder at once: every change each answered as
// saved is in the file at the end.
TEST_F(MeterctlTest, TwoWritersOnOneDataFolderKeepEveryChange) {
    constexpr int kChanges = 200;
    const std::string writers[] = {"first", "second"};
    std::vector<Outcome> outcomes(2);
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        const auto scratch = scratch_.path() / writers[w];
        std::filesystem::create_directories(scratch);
        std::vector<std::string> args = {"--data-dir", data_};
        for (int i = 0; i < kChanges; ++i) {
            args.push_back("update_settings");
            args.push_back(R"({"key":"assist.)" + writers[w] + std::to_string(i) + R"(","value":"v)" +
                           std::to_string(i) + R"("})");
        }
        threads.emplace_back([&outcomes, w, args, scratch] { outcomes[w] = run_meterctl(args, scratch); });
    }
    for (auto& thread : threads) thread.join();
    std::map<std::string, std::string> expected;
    for (int w = 0; w < 2; ++w) {
        ASSERT_EQ(outcomes[w].exit_code, 0) << outcomes[w].err;
        EXPECT_EQ(outcomes[w].out.find("error"), std::string::npos) << outcomes[w].out;
        for (int i = 0; i < kChanges; ++i) {
            expected["assist." + writers[w] + std::to_string(i)] = "v" + std::to_string(i);
        }
    }
    auto saved = common::json::parse_strict(read_file(std::filesystem::path(data_) / "settings.json"));
    ASSERT_TRUE(saved) << saved.error();
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : saved->items()) {
        if (key.starts_with("assist.")) kept[key] = value.get<std::string>();
    }
    EXPECT_EQ(kept.size(), expected.size());
    EXPECT_EQ(kept, expected);
}

// Runs `processes` meterctl processes at once, each importing `imports`
// records with the id "shared" into `data`, each a fight of its own (as
// several players' exports of one fight); `through` (a program and its
// first arguments) runs them as another user, who owns their scratch
// folders.
std::vector<Outcome> run_importers(const std::string& data, const std::filesystem::path& scratch_root, int processes,
                                   int imports, const std::vector<std::string>& through = {},
                                   std::optional<uid_t> owner = std::nullopt) {
    const auto record = [](int damage) {
        return R"({"record":{"id":"shared","bossName":"A","targetId":-1,"startTimeMs":5,"durationMs":6,"totalDamage":)" +
               std::to_string(damage) +
               R"(,"jobs":[],"details":{"targetId":1,"totalTargetDamage":0,"battleTime":0,"skills":[]},"actors":[]}})";
    };
    std::vector<Outcome> outcomes(processes);
    std::vector<std::thread> threads;
    for (int p = 0; p < processes; ++p) {
        const auto scratch = scratch_root / ("importer" + std::to_string(p));
        std::filesystem::create_directories(scratch);
        if (owner && ::chown(scratch.c_str(), *owner, *owner) != 0) ADD_FAILURE() << "chown " << scratch;
        std::vector<std::string> args(through.empty() ? through.begin() : through.begin() + 1, through.end());
        args.insert(args.end(), {"--data-dir", data});
        for (int i = 0; i < imports; ++i) args.insert(args.end(), {"save_fight", record(p * imports + i + 1)});
        const std::string program = through.empty() ? "" : through.front();
        threads.emplace_back([&outcomes, p, args, scratch, program] {
            outcomes[p] = run_meterctl(args, scratch, nullptr, program);
        });
    }
    for (auto& thread : threads) thread.join();
    return outcomes;
}

// Imports of one record from several processes at once on one data folder:
// every import answered with an id has an id of its own, its record file and
// its index entry.
TEST_F(MeterctlTest, ImportsFromSeveralProcessesKeepEveryFight) {
    constexpr int kProcesses = 4;
    constexpr int kImports = 6;
    const std::vector<Outcome> outcomes = run_importers(data_, scratch_.path(), kProcesses, kImports);
    std::set<std::string> answered;
    for (const auto& run : outcomes) {
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            ASSERT_TRUE(line.starts_with("\"shared")) << line;
            answered.insert(line);
        }
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kProcesses * kImports));
    const auto folder = std::filesystem::path(data_) / "history";
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "index.json") files.insert(name);
    }
    EXPECT_EQ(files.size(), static_cast<std::size_t>(kProcesses * kImports)) << ::testing::PrintToString(files);
    auto listed = common::json::parse_strict(read_file(folder / "index.json"));
    ASSERT_TRUE(listed) << listed.error();
    std::set<std::string> ids;
    for (const auto& entry : *listed) ids.insert("\"" + entry.at("id").get<std::string>() + "\"");
    EXPECT_EQ(ids, answered);
}

// A history folder the user may write but not read cannot be locked: every
// import from several processes at once is refused with the reason, and
// none is written without the lock (each would take the same free id).
TEST_F(MeterctlTest, AHistoryFolderThatCannotBeLockedRefusesEveryImport) {
    constexpr int kProcesses = 8;
    const auto history = std::filesystem::path(data_) / "history";
    std::filesystem::create_directories(history);
    std::vector<std::string> through;
    std::optional<uid_t> owner;
    if (::geteuid() == 0) {
        // Root reads any folder: the importers run as an unprivileged user.
        owner = 65534;
        for (const auto& path : {scratch_.path(), std::filesystem::path(data_), history}) {
            ASSERT_EQ(::chown(path.c_str(), *owner, *owner), 0) << path;
        }
        through = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   test_paths::build_dir() + "/tools/meterctl/meterctl"};
    }
    ASSERT_EQ(::chmod(history.c_str(), 0300), 0);
    const std::vector<Outcome> outcomes = run_importers(data_, scratch_.path(), kProcesses, 1, through, owner);
    ::chmod(history.c_str(), 0700);
    const std::string refusal = R"({"error":"History folder )" + history.string() +
                                R"( cannot be locked against other processes (Permission denied); nothing saved"})" "\n";
    for (const auto& run : outcomes) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, refusal);
    }
    for (const auto& entry : std::filesystem::directory_iterator(history)) {
        EXPECT_EQ(entry.path().filename(), "index.json") << entry.path();
    }
}

// A process holding the settings lock (stopped mid-save, say) holds a
// save of meterctl up for a bounded while: the change is answered as not
// saved, and what runs after it still runs. Still held at the end, the
// change is named as not written and the exit code says so; a run that
// changes nothing is not troubled by it.
TEST_F(MeterctlTest, ASettingsLockHeldElsewhereFailsTheSaveInTime) {
    std::filesystem::create_directories(data_);
    const auto hold = [&] {
        const int folder = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(folder, 0);
        EXPECT_EQ(::flock(folder, LOCK_EX), 0);
        return folder;
    };
    // On a fresh folder only the load's own repair goes unwritten: no
    // change of the run is lost.
    int folder = hold();
    Outcome reading = run_meterctl({"--data-dir", data_, "get_app_version"}, scratch_.path());
    ::close(folder);
    EXPECT_EQ(reading.exit_code, 0) << reading.err;
    EXPECT_EQ(reading.out, "\"1.1.55\"\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data_) / "settings.json"));

    ASSERT_EQ(run_meterctl({"--data-dir", data_, "get_app_version"}, scratch_.path()).exit_code, 0);
    folder = hold();
    Outcome run = run_meterctl({"--data-dir", data_, "update_settings", R"({"key":"assist.enabled","value":"true"})",
                                "get_app_version"},
                               scratch_.path());
    ::close(folder);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_TRUE(run.out.starts_with(R"({"error":"Settings not saved yet: another process holds the lock on )"))
        << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with("\n\"1.1.55\"\n")) << run.out;
    EXPECT_NE(run.err.find("meterctl: Settings changes not written (another process holds the lock on " +
                           data_ + "): assist.enabled\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(std::filesystem::path(data_) / "settings.json").find("assist.enabled"), std::string::npos);
}

TEST_F(MeterctlTest, UploadCommandsRefuseFightIdsOutsideTheHistory) {
    Outcome run = run_meterctl({"--data-dir", data_, "debug_export_upload_payload", R"({"id":"../x"})",
                                "report_upload_result", R"({"fightId":"../x","status":"ok"})"},
                               scratch_.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"error\":\"Invalid fight ID\"}\n{\"error\":\"Invalid fight ID\"}\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data_) / "debug_upload_payload.json"));
}

// The fight history commands on the data folder's history: a record handed in
// with a repeated key keeps the last value (as the dispatcher reads it, so
// meterctl must not refuse it first).
TEST_F(MeterctlTest, FightHistoryCommandsWorkOnTheDataFolder) {
    auto record = [](const std::string& id, const std::string& extra) {
        return R"({"record":{"id":")" + id + R"(","bossName":"A","targetId":-1,"startTimeMs":5,"durationMs":6,)" +
               R"("totalDamage":7,"jobs":[],"details":{"targetId":1,"totalTargetDamage":0,"battleTime":0,)" +
               R"("skills":[]},"actors":[])" + extra + "}}";
    };
    const std::string compact =
        R"({"id":"f2","bossName":"A","targetId":-1,"startTimeMs":5,"durationMs":6,"totalDamage":7,"jobs":[],)"
        R"("jobIds":[],"details":{"targetId":1,"maxHp":0,"totalTargetDamage":0,"battleTime":0,"startTime":0,)"
        R"("skills":[],"pingHistory":[],"buffTimeline":[],"healTimeline":[],"bossKilledMs":null},"actors":[],)"
        R"("isTrain":false,"appVersion":"","mobCode":0,"isFinal":false,"serverId":0,"region":"","uploadStatus":""})";
    std::string exported;
    common::json::append_string(exported, compact);

    Outcome run = run_meterctl({"--data-dir", data_,                                   //
                                "save_fight", record("f1", R"(,"bossName":"Last")"),    //
                                "save_fight", record("f2", ""),                         //
                                "export_fight_json", record("f2", R"(,"isLive":true)"),  //
                                "delete_fight", R"({"id":"f1"})",                       //
                                "delete_fight", R"({"id":"f1"})",                       //
                                "save_fight", record("..", ""),                         //
                                "delete_all_fights"},
                               scratch_.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> answers;
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    ASSERT_EQ(answers.size(), 7u) << run.out;
    EXPECT_EQ(answers[0], R"("f1")");
    EXPECT_EQ(answers[1], R"("f2")");
    EXPECT_EQ(answers[2], exported);
    EXPECT_EQ(answers[3], "null");
    EXPECT_TRUE(answers[4].starts_with(R"({"error":"Delete error: )")) << answers[4];
    EXPECT_EQ(answers[5], R"({"error":"Invalid fight ID"})");
    EXPECT_EQ(answers[6], "1");
    const auto history = std::filesystem::path(data_) / "history";
    EXPECT_EQ(read_file(history / "index.json"), "[]");
    EXPECT_FALSE(std::filesystem::exists(history / "f2.json"));

    // The repeated key's last value is what the record file holds.
    run = run_meterctl({"--data-dir", data_, "save_fight", record("f3", R"(,"bossName":"Last")")}, scratch_.path());
    EXPECT_EQ(run.out, "\"f3\"\n") << run.err;
    EXPECT_NE(read_file(history / "f3.json").find(R"("bossName": "Last")"), std::string::npos);
    // Elsewhere a repeated key is refused before anything runs.
    run = run_meterctl({"--data-dir", data_, "delete_fight", R"({"id":"f3","id":"f4"})"}, scratch_.path());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(std::filesystem::exists(history / "f3.json"));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The simulated party session as a capture file.
bool write_party_capture(const std::filesystem::path& pcap) { return run_simulator({"party", "--pcap", pcap.string()}); }

TEST_F(MeterctlTest, AssistCommandsOnAFreshFolderAndTheSimulatedParty) {
    Outcome run = run_meterctl({"--data-dir", data_, "get_clock_offset_ms", "get_ping", "combat_assist_presets",
                                R"({"action":"save","name":"P1"})", "combat_assist_presets", R"({"action":"list"})"},
                               scratch_.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "0\nnull\n"
              "{\"profiles\":{\"P1\":{}},\"bindings\":{},\"active\":\"P1\"}\n"
              "{\"profiles\":{\"P1\":{}},\"bindings\":{},\"active\":\"P1\"}\n");

    // The own character's skill uses reach its cooldown panel.
    const auto pcap = scratch_.path() / "party.pcap";
    ASSERT_TRUE(write_party_capture(pcap));
    const std::string fresh = (scratch_.path() / "party-data").string();
    run = run_meterctl({"--data-dir", fresh, "--pcap", pcap.string(), "get_combat_assist", R"({"panel":"cooldown"})"},
                       scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto snapshot = common::json::Json::parse(run.out);
    EXPECT_EQ(snapshot["localId"], 1001);
    std::set<uint32_t> codes;
    for (const auto& item : snapshot["cooldowns"]) {
        codes.insert(item["skillCode"].get<uint32_t>());
        EXPECT_EQ(item["casterId"], 1001);
        EXPECT_GE(item["remainingMs"].get<int64_t>(), 0);
        EXPECT_LE(item["remainingMs"].get<int64_t>(), item["durationMs"].get<int64_t>());
    }
    EXPECT_EQ(codes, (std::set<uint32_t>{11'020'000, 11'020'010, 11'020'020, 11'020'030}));
}

// The toast list as a page sees it, and panel commands without windows.
TEST_F(MeterctlTest, NotifyToastsAndPanelCommandsWithoutWindows) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Outcome run = run_meterctl({"--data-dir", data_, "get_notify_toasts", "push_notify_toast",
                                R"({"text":"hi","tone":""})", "get_notify_toasts", "set_combat_assist_size",
                                R"({"panel":"nope","width":10,"height":10})", "push_notify_toast",
                                R"({"text":"x","tone":"warn","ttlMs":1.5})"},
                               scratch_.path());
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> answers;
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    ASSERT_EQ(answers.size(), 5u) << run.out;
    EXPECT_EQ(answers[0], "[]");
    EXPECT_EQ(answers[1], "null");
    const auto toasts = common::json::Json::parse(answers[2]);
    ASSERT_EQ(toasts.size(), 1u);
    const std::string prefix = R"([{"id":1,"text":"hi","tone":"info","ttlMs":5000,"atMs":)";
    EXPECT_EQ(answers[2].substr(0, prefix.size()), prefix);
    const auto at = toasts[0]["atMs"].get<int64_t>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_EQ(answers[3], "null");
    // A fractional display time is refused by the argument check.
    EXPECT_NE(answers[4].find("\"error\""), std::string::npos) << answers[4];
}

// The merchant commands on a fresh data folder, called as "main".
TEST_F(MeterctlTest, MerchantCommandsOnAFreshFolder) {
    Outcome run = run_meterctl({"--data-dir", data_, "get_merchant_card_state", "merchant_cards_ready",
                                "retry_cloud_merchant_background", "get_cloud_merchant_offers"},
                               scratch_.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "null\n"
              "{\"error\":\"Not the merchant card window\"}\n"
              "null\n"
              "{\"scope\":null,\"skinsKnown\":false,\"petsKnown\":false,\"stockKnown\":false,\"offers\":[],"
              "\"stockSignature\":null,\"revision\":1,\"tabs\":[],\"nextRefreshAtMs\":null,\"serverOffsetMs\":0,"
              "\"uncomparedOffers\":[],\"stockComplete\":false,\"backgroundState\":\"preparing\"}\n");
}

// The tool windows and the update area on a fresh folder, without windows
// and without any update address.
TEST_F(MeterctlTest, ToolWindowAndUpdateCommandsOnAFreshFolder) {
    Outcome run = run_meterctl({"--data-dir", data_, "tool_panel_status", "open_tool_panel", R"({"kind":"Bosses"})",
                                "check_for_update", "download_and_install_update",
                                R"({"url":"https://x/a.exe","sha256":"12"})", "update_dialog_ready"},
                               scratch_.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "{\"settings\":false,\"history\":false,\"pets\":false,\"checklist\":false,\"bosses\":false,"
              "\"party\":false,\"details\":false,\"dock\":true,\"miniChecklist\":false,\"activities\":false,"
              "\"replay\":false,\"merchant\":false,\"cubes\":false,\"pvp\":false,\"minimap\":false,\"meter\":true}\n"
              "{\"error\":\"Unknown tool window\"}\n"
              "null\n"
              "{\"error\":\"the release manifest has no valid SHA-256 checksum\"}\n"
              "{\"error\":\"Update dialog required\"}\n");
}

// The character commands on an empty folder, then the own character's
// counters read from a capture land on its checklist record and its file.
TEST_F(MeterctlTest, CharacterChecklistFromACapture) {
    Outcome empty = run_meterctl({"--data-dir", data_, "get_party_room", "merge_checklist_renamed_character",
                                  R"({"oldKey":"A","newKey":"A"})"},
                                 scratch_.path());
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "null\n{\"error\":\"Choose the old and new character names\"}\n");

    const auto capture = scratch_.path() / "counters.pcap";
    {
        std::ofstream out(capture, std::ios::binary);
        session_encoder::write_pcap(out, session_encoder::checklist_counters());
    }
    Outcome run = run_meterctl({"--data-dir", data_, "--pcap", capture.string(), "get_character_checklist"},
                               scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto answer = common::json::parse_strict(run.out);
    ASSERT_TRUE(answer) << run.out;
    EXPECT_EQ((*answer)["activeKey"], "NAE:2101:LEADER");
    ASSERT_EQ((*answer)["characters"].size(), 1u);
    const auto& leader = (*answer)["characters"][0];
    EXPECT_EQ(leader["key"], "NAE:2101:LEADER");
    EXPECT_EQ(leader["nickname"], "Leader");
    EXPECT_EQ(leader["level"], 45);
    const auto& readings = leader["readings"];
    EXPECT_EQ(readings["abyss_points_week"]["value"], 1200);
    EXPECT_EQ(readings["abyss_points_week"]["cap"], 5000);
    EXPECT_EQ(readings["pvp_week_1_wins"]["value"], 4);
    EXPECT_EQ(readings["arena_1_rating"]["value"], 1550);
    EXPECT_NE(read_file(std::filesystem::path(data_) / "character_checklist_v1.json").find("NAE:2101:LEADER"),
              std::string::npos);
}

// The own character is the program's, not the meter's rows: it stays
// through a reset and in a mode whose meter shows nobody, and after a restart
// the stored name answers until the game names a character.
TEST_F(MeterctlTest, TheOwnCharacterOutlivesAResetAnEmptyModeAndARestart) {
    const auto pcap = scratch_.path() / "party.pcap";
    ASSERT_TRUE(run_simulator({"party", "--pcap", pcap.string()}));
    auto lines = [](const std::string& out) {
        std::vector<common::json::Json> answers;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            auto parsed = common::json::parse_strict(line);
            answers.push_back(parsed ? *parsed : common::json::Json());
        }
        return answers;
    };

    Outcome reset = run_meterctl({"--data-dir", data_, "--pcap", pcap.string(), "get_own_character", "reset_combat",
                                  "get_dps_snapshot", "get_own_character"},
                                 scratch_.path());
    ASSERT_EQ(reset.exit_code, 0) << reset.err;
    auto answers = lines(reset.out);
    ASSERT_EQ(answers.size(), 4u) << reset.out.substr(0, 300);
    const auto bound = answers[0];
    EXPECT_EQ(bound["nickname"], "Leader") << bound.dump();
    EXPECT_TRUE(bound["actorId"].is_number_integer()) << bound.dump();
    EXPECT_TRUE(bound["serverId"].is_number_integer()) << bound.dump();
    EXPECT_EQ(bound["stored"], false);
    EXPECT_TRUE(answers[2]["map"].empty()) << "the reset meter shows nobody";
    EXPECT_EQ(answers[3], bound);

    const std::string other_data = (scratch_.path() / "pvp-data").string();
    Outcome empty_mode = run_meterctl({"--data-dir", other_data, "--target-mode", "pvpTargets", "--pcap", pcap.string(),
                                       "get_dps_snapshot", "get_own_character"},
                                      scratch_.path());
    ASSERT_EQ(empty_mode.exit_code, 0) << empty_mode.err;
    answers = lines(empty_mode.out);
    ASSERT_EQ(answers.size(), 2u) << empty_mode.out.substr(0, 300);
    EXPECT_TRUE(answers[0]["map"].empty()) << "a PvP meter on a boss fight shows nobody";
    EXPECT_EQ(answers[1], bound);

    Outcome restart = run_meterctl({"--data-dir", data_, "get_own_character"}, scratch_.path());
    ASSERT_EQ(restart.exit_code, 0) << restart.err;
    answers = lines(restart.out);
    ASSERT_EQ(answers.size(), 1u) << restart.out;
    common::json::Json stored = bound;
    stored["actorId"] = nullptr;
    stored["stored"] = true;
    EXPECT_EQ(answers[0], stored);
}

TEST_F(MeterctlTest, FieldBossAndWorldEventCommands) {
    Outcome fresh = run_meterctl({"--data-dir", data_, "get_field_boss_roster", "get_field_boss_schedule",
                                  "get_world_event_schedule"},
                                 scratch_.path());
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
    std::istringstream lines(fresh.out);
    std::string line;
    std::vector<common::json::Json> answers;
    while (std::getline(lines, line)) {
        auto parsed = common::json::parse_strict(line);
        ASSERT_TRUE(parsed) << line;
        answers.push_back(std::move(*parsed));
    }
    ASSERT_EQ(answers.size(), 3u);
    const auto& roster = answers[0];
    ASSERT_EQ(roster.size(), 85u);
    EXPECT_EQ(roster[0]["code"], 2600068);
    EXPECT_EQ(roster[84]["code"], gamedata::load_field_boss_catalogue().bosses.back().code);
    std::set<int32_t> scheduled;
    for (size_t i = 0; i < roster.size(); ++i) {
        const auto& row = roster[i];
        EXPECT_EQ(row["code"], gamedata::load_field_boss_catalogue().bosses[i].code);
        // The NPC name when the reference data ships one, else "#" and the code.
        ASSERT_TRUE(row["name"].is_string());
        EXPECT_FALSE(row["name"].get<std::string>().empty());
        EXPECT_TRUE(row["source"].is_null());
        if (!row["spawnAtMs"].is_null()) scheduled.insert(row["code"].get<int32_t>());
    }
    EXPECT_EQ(scheduled.size(), 12u);
    const auto& schedule = answers[1];
    ASSERT_EQ(schedule.size(), 12u);
    for (size_t i = 0; i < schedule.size(); ++i) {
        EXPECT_TRUE(scheduled.contains(schedule[i]["code"].get<int32_t>()));
        if (i > 0) {
            EXPECT_LE(schedule[i - 1]["spawnAtMs"].get<int64_t>(), schedule[i]["spawnAtMs"].get<int64_t>());
        }
    }
    const auto& events = answers[2];
    ASSERT_GE(events.size(), 5u);
    bool merchant = false;
    for (size_t i = 0; i < events.size(); ++i) {
        merchant = merchant || events[i]["kind"] == "blackCloudMerchant";
        if (i > 0) {
            EXPECT_LE(events[i - 1]["startsAtMs"].get<int64_t>(), events[i]["startsAtMs"].get<int64_t>());
        }
    }
    EXPECT_TRUE(merchant);

    // The simulated game on Verteron, one minute ago: its timer table.
    const int64_t start = common::unix_time_ms() - 60'000;
    const auto capture = scratch_.path() / "field-bosses.pcap";
    {
        std::ofstream out(capture, std::ios::binary);
        session_encoder::write_pcap(out, session_encoder::field_boss_timer_session(start));
    }
    const auto other = (scratch_.path() / "data-bosses").string();
    Outcome run = run_meterctl({"--data-dir", other, "--pcap", capture.string(), "get_field_boss_roster"},
                               scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto timed = common::json::parse_strict(run.out);
    ASSERT_TRUE(timed) << run.out;
    std::map<int32_t, common::json::Json> rows;
    for (const auto& row : *timed) rows[row["code"].get<int32_t>()] = row;
    const int64_t table_at = start + 1'000;
    struct Case {
        int32_t code;
        common::json::Json spawn;
        common::json::Json source;
        bool up;
    };
    const Case cases[] = {
        {2100003, table_at, "local", true},
        {2100040, table_at + 2'400'000, "local", false},
        {2100050, table_at + 10'800'000, "local", false},
        {2100076, nullptr, "local", false},
        {2100077, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        const auto& row = rows[c.code];
        EXPECT_EQ(row["spawnAtMs"], c.spawn) << c.code;
        EXPECT_EQ(row["source"], c.source) << c.code;
        EXPECT_EQ(row["isSpawned"], c.up) << c.code;
        EXPECT_EQ(row["currentLocation"], true) << c.code;
        EXPECT_EQ(row["homeLocation"], true) << c.code;
    }
    EXPECT_EQ(rows[2400017]["currentLocation"], false);
    EXPECT_EQ(rows[2400017]["homeLocation"], false);
}

// The pet collection and the cube tracker on an empty folder, then on a
// capture in which the own character enters a map and cubes come into view
// around it (stamped now, so that its position is fresh).
TEST_F(MeterctlTest, PetCollectionAndHiddenCubeTracker) {
    Outcome empty = run_meterctl({"--data-dir", data_, "get_hidden_cube_tracker", "get_pet_collection"},
                                 scratch_.path());
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out,
              "{\"ready\":false,\"cubes\":[],\"appearanceGeneration\":0}\n"
              "{\"identity\":null,\"petCount\":0,\"ownedPets\":null,\"petSouls\":null,\"farmingPetIds\":[],"
              "\"pendingIdentity\":false,\"position\":null}\n");

    const auto capture = scratch_.path() / "cubes.pcap";
    {
        std::ofstream out(capture, std::ios::binary);
        session_encoder::write_pcap(out, session_encoder::hidden_cubes(common::current_time_ms() - 2'000));
    }
    const std::string fresh = (scratch_.path() / "cubes-data").string();
    Outcome run = run_meterctl({"--data-dir", fresh, "--pcap", capture.string(), "get_hidden_cube_tracker",
                                "get_pet_collection"},
                               scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto newline = run.out.find('\n');
    auto tracker = common::json::parse_strict(run.out.substr(0, newline));
    auto pets = common::json::parse_strict(run.out.substr(newline + 1));
    ASSERT_TRUE(tracker && pets) << run.out;
    EXPECT_EQ((*tracker)["ready"], true);
    EXPECT_EQ((*tracker)["appearanceGeneration"], 3);
    // Nearest first; the object that is no cube is not listed.
    const auto& cubes = (*tracker)["cubes"];
    ASSERT_EQ(cubes.size(), 3u) << run.out;
    const struct {
        uint32_t entity;
        const char* color;
        uint32_t distance;
        double bearing;
    } expected[] = {{70'001, "red", 5, 0.0}, {70'002, "gold", 15, 90.0}, {70'003, "gold", 40, 180.0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cubes[i]["entity"], expected[i].entity);
        EXPECT_EQ(cubes[i]["color"], expected[i].color);
        EXPECT_EQ(cubes[i]["mapId"], session_encoder::kCubesMap);
        EXPECT_EQ(cubes[i]["distance"], expected[i].distance);
        EXPECT_NEAR(cubes[i]["bearingDegrees"].get<double>(), expected[i].bearing, 1e-3);
    }
    EXPECT_EQ((*pets)["identity"]["nickname"], "Leader");
    EXPECT_EQ((*pets)["pendingIdentity"], false);
    EXPECT_EQ((*pets)["position"]["mapId"], session_encoder::kCubesMap);
    EXPECT_EQ((*pets)["position"]["x"], 10000.0);
    EXPECT_EQ((*pets)["ownedPets"], nullptr);
}

}  // namespace
}  // namespace app
