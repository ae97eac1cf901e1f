#include "app/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include "app/invoke_helper.h"
#include "test_paths.h"

namespace app {
namespace {

using common::json::Json;

std::string type_name(ArgType type) {
    switch (type) {
        case ArgType::String: return "string";
        case ArgType::Boolean: return "bool";
        case ArgType::Int32: return "i32";
        case ArgType::Int64: return "i64";
        case ArgType::Number: return "number";
        case ArgType::Object: return "object";
        case ArgType::Any: return "any";
        case ArgType::Int32Array: return "i32[]";
        case ArgType::StringArray: return "string[]";
    }
    return "?";
}

// "name mode key:type key?:type ..." as in command_names.txt.
std::string signature(const CommandSpec& spec) {
    std::string line(spec.name);
    line += spec.mode == RunMode::Sync ? " sync" : " async";
    for (const auto& arg : spec.args) {
        line += " " + std::string(arg.key) + (arg.optional ? "?" : "") + ":" + type_name(arg.type);
    }
    return line;
}

Json sample_value(ArgType type) {
    switch (type) {
        case ArgType::String: return "x";
        case ArgType::Boolean: return true;
        case ArgType::Int32: return 7;
        case ArgType::Int64: return 7;
        case ArgType::Number: return 1.5;
        case ArgType::Object: return Json::object();
        case ArgType::Any: return Json{{"a", 1}};
        case ArgType::Int32Array: return Json::array({1, 2});
        case ArgType::StringArray: return Json::array({"a"});
    }
    return nullptr;
}

TEST(CommandTable, MatchesTheCheckedInListOfNamesModesAndArguments) {
    std::ifstream file(test_paths::folder_dir() + "/command_names.txt");
    ASSERT_TRUE(file) << "command_names.txt not found";
    std::vector<std::string> expected;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) expected.push_back(line);
    }
    std::vector<std::string> registered;
    for (const auto& spec : command_table()) registered.push_back(signature(spec));
    std::sort(expected.begin(), expected.end());
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, expected);

    std::set<std::string_view> names;
    std::size_t async = 0;
    std::vector<std::string_view> ordered;
    for (const auto& spec : command_table()) {
        EXPECT_TRUE(names.insert(spec.name).second) << "registered twice: " << spec.name;
        EXPECT_GE(spec.name.size(), 8u) << spec.name;
        EXPECT_LE(spec.name.size(), 33u) << spec.name;
        EXPECT_TRUE(std::all_of(spec.name.begin(), spec.name.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }))
            << spec.name;
        EXPECT_EQ(find_command(spec.name), &spec);
        if (spec.mode != RunMode::Sync) ++async;
        if (spec.mode == RunMode::Ordered) ordered.emplace_back(spec.name);
    }
    EXPECT_EQ(names.size(), 134u);
    // set_hotkeys waits up to 500 ms, the history's writes for another
    // process's: off the main thread, the writes on the writer thread.
    EXPECT_EQ(async, 39u);
    for (const char* write : {"save_fight", "delete_fight", "delete_all_fights", "report_upload_result"}) {
        EXPECT_EQ(find_command(write)->mode, RunMode::Write) << write;
    }
    // A tool opened or toggled by a click: in the order clicked.
    EXPECT_EQ(ordered, (std::vector<std::string_view>{"open_tool_panel", "toggle_tool_panel"}));
}

// Every name reaches its body with arguments of its declared types (and an
// undeclared member, which is ignored), and is answered.
// TMPDIR set to a folder while it lives.
class TemporaryFolderIs {
public:
    explicit TemporaryFolderIs(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderIs() {
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TemporaryFolderIs(const TemporaryFolderIs&) = delete;
    TemporaryFolderIs& operator=(const TemporaryFolderIs&) = delete;

private:
    std::optional<std::string> previous_;
};

TEST(CommandTable, EveryCommandReachesItsBody) {
    testing::TempFolder folder;
    // What the commands save into the temporary folder goes with the test's.
    const TemporaryFolderIs tmpdir(folder.path());
    HeadlessApp core(folder.path());
    for (const auto& spec : command_table()) {
        Json payload = {{"undeclaredExtra", 1}};
        for (const auto& arg : spec.args) payload[std::string(arg.key)] = sample_value(arg.type);
        for (const auto& arg : spec.args) {
            EXPECT_TRUE(decode_argument(spec.name, arg, payload)) << spec.name << " " << arg.key;
        }
        auto invoked = testing::invoke(core, std::string(spec.name), payload.dump());
        ASSERT_TRUE(invoked.dispatched) << spec.name;
        ASSERT_TRUE(invoked.answer.has_value()) << spec.name;
        if (!*invoked.answer && invoked.answer->error().starts_with("Not implemented: ")) {
            EXPECT_EQ(invoked.answer->error(), "Not implemented: " + std::string(spec.name));
        }
    }
}

TEST(CommandTable, JsonAnswerReportsAValueThatCannotBeWritten) {
    EXPECT_EQ(json_answer(Json{{"b", 1}, {"a", "é"}}), std::string(R"({"a":"é","b":1})"));
    auto broken = json_answer(Json(std::string("\xff")));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("UTF-8"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace app
