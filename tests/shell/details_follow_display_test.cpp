// Fight details under a real X display, opened before the simulated party
// fight and never clicked: the program's state is fed the fight's capture at
// the capture's clock, the meter's pushes go out as the fight goes on, and
// at the end the window shows the boss with the totals meterctl answers for
// the same capture (get_details_context), each player's hits counting the
// boss's adds as the row's damage does (get_skill_details of the boss and
// its adds). Screenshot: build/details_follow.png.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk_pump.h"
#include "temp_support.h"
#include "web_view_probe.h"
#include "analysis/dps_calculator.h"
#include "analysis/snapshot_json.h"
#include "app/app_state.h"
#include "app/flow_wiring.h"
#include "app/setup.h"
#include "app/ui_tick_wiring.h"
#include "capture/pcap_file.h"
#include "common/json.h"
#include "shell/window_shell.h"
#include "stream/capture_file_feed.h"
#include "test_paths.h"

extern char** environ;

namespace shell {
namespace {

using common::json::Json;
using shell_test::page_value;
using shell_test::pump_for;
using shell_test::pump_until;
using shell_test::save_snapshot;
using shell_test::temp_path;

// Runs a program to its end, its output to `out`; its exit code, or -1.
int run_to_file(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<Json> answer_lines(const std::filesystem::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(Json::parse(line));
    }
    return lines;
}

// A number as the page writes a whole count ("3,363,946").
std::string grouped(int64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

TEST(DetailsFollowDisplay, OpenedBeforeTheFightItShowsTheBossAndItsTotalsAtTheEndWithoutAClick) {
    const std::string build = test_paths::build_dir();
    const std::string simulator = build + "/tools/session_simulator/session_simulator";
    const std::string meterctl = build + "/tools/meterctl/meterctl";
    for (const auto& exe : {simulator, meterctl}) ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
    const auto temp = shell_test::temp_root();
    for (const auto& [variable, name] : {std::pair{"XDG_DATA_HOME", "details-follow-xdg-data"},
                                         std::pair{"XDG_CACHE_HOME", "details-follow-xdg-cache"}}) {
        std::filesystem::create_directories(temp / name);
        ::setenv(variable, (temp / name).c_str(), 1);
    }

    // The fight's capture, and meterctl's answers for it.
    const auto pcap = temp_path("details-follow-party.pcap");
    ASSERT_EQ(run_to_file({simulator, "party", "--pcap", pcap.string()}, temp_path("details-follow-sim.out")), 0);
    const auto offline = temp_path("details-follow-offline");
    std::filesystem::remove_all(offline);
    const auto first_answers = temp_path("details-follow-context.out");
    ASSERT_EQ(run_to_file({meterctl, "--data-dir", offline.string(), "--pcap", pcap.string(), "get_details_context",
                           "{}"},
                          first_answers),
              0);
    const Json context = answer_lines(first_answers).at(0);
    const int64_t boss_id = context.at("currentTargetId").get<int64_t>();
    Json boss;
    for (const Json& t : context.at("targets")) {
        if (t.at("targetId").get<int64_t>() == boss_id) boss = t;
    }
    ASSERT_TRUE(boss.is_object()) << context.dump();
    ASSERT_FALSE(boss.at("addTargetIds").empty()) << "the party fight's boss has adds";
    std::vector<std::string> detail_calls = {meterctl, "--data-dir", (offline.string() + "-details"), "--pcap",
                                             pcap.string()};
    std::vector<int64_t> scope = {boss_id};
    for (const Json& add : boss.at("addTargetIds")) scope.push_back(add.get<int64_t>());
    for (int64_t id : scope) {
        detail_calls.push_back("get_skill_details");
        detail_calls.push_back(Json{{"targetId", id}}.dump());
    }
    const auto detail_answers = temp_path("details-follow-skills.out");
    ASSERT_EQ(run_to_file(detail_calls, detail_answers), 0);
    std::map<std::string, int64_t> hits;  // actor id -> hits on the boss and its adds
    for (const Json& details : answer_lines(detail_answers)) {
        for (const Json& skill : details.at("skills")) {
            hits[std::to_string(skill.at("actorId").get<int64_t>())] += skill.at("time").get<int64_t>();
        }
    }

    bool opened = init_gtk();
    for (int attempt = 0; !opened && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        opened = init_gtk();
    }
    ASSERT_TRUE(opened) << "needs an X display (run under xvfb-run)";
    const auto data = temp_path("details-follow-data");
    std::filesystem::remove_all(data);
    GtkShell shell(data);
    app::SetupOptions setup;
    setup.data_folder = data;
    // The reference data meterctl reads, found from its folder.
    setup.resource_folder = std::filesystem::path(meterctl).parent_path();
    auto started = app::setup_app(shell, setup);
    ASSERT_TRUE(started) << started.error();
    const app::AppState& state = *started->state;

    // Opened before the first hit: nothing to show yet.
    ASSERT_TRUE(shell.open_window({.label = "tool_details", .page = "index.html?tool=details", .title = "details",
                                   .width = 760, .height = 420}));
    WebKitWebView* view = shell.web_view("tool_details");
    ASSERT_TRUE(pump_until([&] {
        return page_value(view, "return document.querySelector('.details-none') !== null;") == "true";
    })) << page_value(view, "return document.body.outerHTML;");

    // The meter's pushes as the live tick sends them, every second of the
    // fight, with the view the last pass kept.
    auto push = [&](int64_t capture_ms) {
        std::string payload;
        {
            std::lock_guard lock(state.calculator.mutex);
            if (state.calculator.value && state.calculator.value->last_snapshot) {
                analysis::serialize_dps_snapshot(*state.calculator.value->last_snapshot, payload);
            }
        }
        if (payload.empty()) payload = Json{{"battleTime", capture_ms}}.dump();
        shell.emit("dps-update", payload);
    };
    std::set<std::string> shown;  // what the window showed as the fight went on
    app::DispatcherInputs inputs{state.store, state.language_tables, state.npc_names, state.port_detector, state.ping,
                                 started->dot_skill_ids};
    auto reader = capture::CaptureFileReader::open(pcap);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<stream::OpenedCaptureFile> files;
    files.push_back({pcap, std::move(*reader)});
    app::CaptureClockTicks ticks(shell);
    int64_t next_push = 0;
    auto fed = stream::feed_capture_files(std::move(files), app::new_flow_table(inputs), [&](int64_t capture_ms) {
        ticks.advance_to(capture_ms);
        if (capture_ms < next_push) return;
        next_push = capture_ms + 1000;
        push(capture_ms);
        pump_for(60);
        const std::string now = page_value(view, "return document.querySelector('.details-total')?.textContent ?? '';");
        if (now != "\"\"") shown.insert(now);
    });
    ASSERT_TRUE(fed) << fed.error();
    ticks.finish();
    push(0);

    // At the end: the boss, its total and every player's damage and hits, as
    // meterctl answers them, without a click.
    const std::string total = "\"" + grouped(boss.at("totalDamage").get<int64_t>()) + "\"";
    const bool settled = pump_until([&] {
        return page_value(view, "return document.querySelector('.details-target')?.value ?? '';") ==
                   "\"" + std::to_string(boss_id) + "\"" &&
               page_value(view, "return document.querySelector('.details-total')?.textContent ?? '';") == total;
    });
    EXPECT_TRUE(settled) << page_value(view, "return document.querySelector('.tool-body')?.textContent ?? '';");
    EXPECT_GT(shown.size(), 2u) << "the totals never moved while the fight went on";
    EXPECT_EQ(page_value(view, "return document.querySelector('.details-target option:checked').textContent"
                               ".split(' · ')[0];"),
              "\"" + boss.at("targetName").get<std::string>() + "\"");
    ASSERT_TRUE(pump_until([&] {
        return page_value(view, "return document.querySelectorAll('.details-actors tbody tr').length;") ==
               std::to_string(boss.at("actorDamage").size());
    }));
    const Json rows = Json::parse(page_value(
        view, "return [...document.querySelectorAll('.details-actors tbody tr')].map((r) => [r.dataset.actorId, "
              "r.querySelector('[data-col=share]').textContent, r.querySelector('[data-col=hits]').textContent]);"));
    const double boss_total = static_cast<double>(boss.at("totalDamage").get<int64_t>());
    for (const Json& row : rows) {
        const std::string id = row.at(0).get<std::string>();
        ASSERT_TRUE(boss.at("actorDamage").contains(id)) << id;
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%", boss.at("actorDamage").at(id).get<double>() * 100 / boss_total);
        EXPECT_EQ(row.at(1).get<std::string>(), share) << id;
        EXPECT_EQ(row.at(2).get<std::string>(), grouped(hits[id])) << id;
    }
    EXPECT_TRUE(save_snapshot(view, build + "/details_follow.png"));
}

}  // namespace
}  // namespace shell
