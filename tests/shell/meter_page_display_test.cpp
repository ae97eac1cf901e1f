// The meter page in the main window under a real X display: its modules load
// from the program's own scheme under its content-security policy, rows come
// from "dps-update", names stay text, the skill breakdown opens and Back
// returns. The test keeps a screenshot (build/meter_page.png).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk_pump.h"
#include "temp_support.h"
#include "web_view_probe.h"
#include "analysis/dps_snapshot.h"
#include "app/ui_tick_wiring.h"
#include "shell/window_shell.h"
#include "test_paths.h"

namespace shell {
namespace {

using shell_test::page_value;
using shell_test::pump_until;
using shell_test::save_snapshot;

analysis::DpsSnapshot fixture() {
    analysis::DpsSnapshot s;
    s.target_name = "Ancient Dragon";
    s.target_mode = "bossTargets";
    s.target_id = 900;
    s.battle_time = 95'000;
    s.boss_hp = 1'200'000;
    s.boss_max_hp = 4'000'000;
    s.local_player_id = 3;
    const struct {
        uint32_t id;
        const char* name;
        const char* job;
        double dps, rdps, amount, share, healing;
        uint32_t deaths;
    } rows[] = {
        {1, "Aria", "검성", 9'868, 10'120, 937'500, 33.5, 0, 0},
        {2, "<b>Bold</b>", "궁성", 8'421, 8'100, 800'000, 28.6, 0, 2},
        {3, "Mine", "치유성", 4'210, 5'600, 400'000, 14.3, 652'000, 0},
        {4, "", "", 7'000, 0, 662'500, 23.6, 0, 0},
    };
    for (const auto& r : rows) {
        auto row = analysis::new_dps_row(static_cast<int32_t>(r.id), r.name, r.job);
        row.dps = r.dps;
        row.rdps = r.rdps;
        row.amount = r.amount;
        row.damage_contribution = r.share;
        row.healing = r.healing;
        row.deaths = r.deaths;
        s.map.emplace(r.id, row);
    }
    return s;
}

TEST(MeterPageDisplay, RowsFromTheTickWithNamesAsText) {
    const auto temp = shell_test::temp_root();
    for (const auto& [variable, name] :
         {std::pair{"XDG_DATA_HOME", "meter-page-xdg-data"}, std::pair{"XDG_CACHE_HOME", "meter-page-xdg-cache"}}) {
        std::filesystem::create_directories(temp / name);
        ::setenv(variable, (temp / name).c_str(), 1);
    }
    bool opened = init_gtk();
    for (int attempt = 0; !opened && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        opened = init_gtk();
    }
    ASSERT_TRUE(opened) << "needs an X display (run under xvfb-run)";
    GtkShell shell(temp / "meter-page-data");
    ASSERT_TRUE(shell.open_window({.label = "main", .page = "index.html", .title = "movrix", .width = 400,
                                   .height = 300}));
    WebKitWebView* view = shell.web_view("main");
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    // The page's modules load after the document: wait for the meter itself.
    ASSERT_TRUE(pump_until([&] {
        return page_value(view, "return document.readyState === 'complete' && document.querySelector('.meter') !== null;") ==
               "true";
    }, 10000)) << page_value(view, "return document.documentElement.outerHTML;");

    ASSERT_TRUE(app::emit_dps_update(shell, fixture()));
    ASSERT_TRUE(pump_until([&] { return page_value(view, "return document.querySelectorAll('.rows-view .row').length;") == "4"; }));

    // Largest damage first; a name with markup stays text.
    EXPECT_EQ(page_value(view, "return [...document.querySelectorAll('.rows-view .row [data-col=name]')].map((e) => e.textContent);"),
              R"(["Aria","<b>Bold</b>☠2","#4","Mine"])");
    EXPECT_EQ(page_value(view, "return document.querySelector('.rows-view b') === null;"), "true");
    EXPECT_EQ(page_value(view, "return document.querySelector('.target').textContent;"), "\"Ancient Dragon\"");
    EXPECT_EQ(page_value(view, "return document.querySelector('.time').textContent;"), "\"01:35\"");
    EXPECT_EQ(page_value(view, "return document.querySelector('.hp-text').textContent;"), "\"1.2m / 4m (30.0%)\"");
    EXPECT_EQ(page_value(view, "return document.querySelector('.mode').value;"), "\"bossTargets\"");
    EXPECT_EQ(page_value(view, "return document.querySelector('.rows-view .row.own [data-col=name]').textContent;"),
              "\"Mine\"");
    EXPECT_EQ(page_value(view, "return [...document.querySelector('.rows-view .row').children].map((e) => e.textContent);"),
              R"(["","","Aria","9.9k","10.1k","937.5k","33.5%",""])");

    const std::string png = test_paths::build_dir() + "/meter_page.png";
    EXPECT_TRUE(save_snapshot(view, png)) << png;

    // A row opens that actor's skills; without the details view the page
    // says why, and Back returns to the rows.
    page_value(view, "document.querySelector('.rows-view .row').click(); return true;");
    ASSERT_TRUE(pump_until([&] {
        return page_value(view, "return document.querySelector('.details-view .kit-status')?.textContent ?? '';") !=
               "\"Loading…\"";
    }));
    EXPECT_EQ(page_value(view, "return document.querySelector('.rows-view') === null;"), "true");
    EXPECT_EQ(page_value(view, "return document.querySelector('.details-name').textContent;"), "\"Aria\"");
    EXPECT_NE(page_value(view, "return document.querySelector('.details-view .kit-status')?.textContent ?? '';"),
              "\"\"");
    EXPECT_TRUE(save_snapshot(view, test_paths::build_dir() + "/meter_page_details.png"));
    page_value(view, "document.querySelector('.details-view .back').click(); return true;");
    ASSERT_TRUE(pump_until([&] { return page_value(view, "return document.querySelector('.rows-view') !== null;") == "true"; }));

    // The menu in the web engine the program runs: at the first size every
    // entry shows at once; at the least size it scrolls (its scroll bar, which
    // the snapshot shows, says so) and stays inside the window.
    page_value(view, "document.querySelector('.menu-button').click(); return true;");
    ASSERT_TRUE(pump_until([&] { return page_value(view, "return document.querySelector('.menu .quit') !== null;") == "true"; }));
    const std::string scroll = "const m = document.querySelector('.menu'); const r = m.getBoundingClientRect();"
                               " return [m.scrollHeight > m.clientHeight + 1, r.bottom <= innerHeight];";
    EXPECT_EQ(page_value(view, scroll), "[false,true]");
    EXPECT_TRUE(save_snapshot(view, test_paths::build_dir() + "/meter_page_menu.png"));
    gtk_window_resize(shell.window("main"), 280, 200);
    ASSERT_TRUE(pump_until([&] { return page_value(view, "return innerWidth === 280 && innerHeight === 200;") == "true"; }));
    page_value(view, "document.querySelector('.menu-button').click(); return true;");
    page_value(view, "document.querySelector('.menu-button').click(); return true;");
    ASSERT_TRUE(pump_until([&] { return page_value(view, "return document.querySelector('.menu .quit') !== null;") == "true"; }));
    EXPECT_EQ(page_value(view, scroll), "[true,true]");
    EXPECT_TRUE(save_snapshot(view, test_paths::build_dir() + "/meter_page_menu_least.png"));
}

}  // namespace
}  // namespace shell
