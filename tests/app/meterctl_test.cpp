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

#include "app/invoke_helper.h"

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
    const std::string program = MOVRIX_BINARY_DIR "/tools/meterctl/meterctl";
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

}  // namespace
}  // namespace app
