// Runs the built meterctl program as a user would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../capture/pcap_writer.h"
#include "app/invoke_helper.h"
#include "test_paths.h"

extern char** environ;

namespace app {
namespace {

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Outcome run_meterctl(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    const std::string program = test_paths::build_dir() + "/tools/meterctl/meterctl";
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const auto out_path = scratch / "stdout";
    const auto err_path = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Outcome run;
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.err = "cannot start " + program;
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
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
        {{"get_dps_snapshot"}, "{\"error\":\"Not implemented: get_dps_snapshot\"}\n"},
        {{"get_app_version", "get_skill_details", R"({"targetId": 1})", "cancel_sapi"},
         "\"1.1.55\"\n{\"error\":\"Not implemented: get_skill_details\"}\nnull\n"},
        {{"bind_local_actor_id", "{}"},
         "{\"error\":\"invalid args `actorId` for command `bind_local_actor_id`: missing required key actorId\"}\n"},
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

}  // namespace
}  // namespace app
