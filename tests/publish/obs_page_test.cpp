// The streaming page as a browser source shows it: headless Chromium loads
// the page from the running server, against a fixture document, and the
// test keeps a screenshot (build/obs_page.png).
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "analysis/dps_snapshot.h"
#include "publish/obs_server.h"
#include "publish/obs_source.h"
#include "store/account_resources.h"
#include "test_paths.h"
#include "command_output.h"

namespace publish {
namespace {

using test_support::command_output;

// Returns the first path that exists, so the headless shell wins over the full browser, or null
// when neither is there. A caller must rule out null before calling browser(), which appends the
// result to a std::string.
const char* chromium() {
    for (const char* path : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return nullptr;
}

// Returns what the browser writes to standard output, which is the page's markup when the
// arguments ask for a DOM dump. The timeout command ends a browser that hangs for 60 seconds, and
// the profile directory stays inside the build directory.
std::string browser(const std::string& arguments) {
    return command_output(std::string("timeout 60 ") + chromium() +
               " --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run"
               " --user-data-dir=" + test_paths::build_dir() + "/obs_page_profile " + arguments + " 2>/dev/null");
}

// The visible text of the rendered body, tags dropped, in document order.
std::string visible_text(const std::string& dom) {
    // Throws std::out_of_range when the dump has no body tag, as with empty output, because find
    // then gives npos.
    std::string body = dom.substr(dom.find("<body"));
    // The tag pattern below would leave script source behind as text, so the body ends at its
    // first script. Without one, npos keeps the whole body.
    body = body.substr(0, body.find("<script"));
    // A tag becomes a space so that neighbouring cells don't run together. Entities such as &lt;
    // stay encoded, and the test relies on that.
    std::string text = std::regex_replace(body, std::regex("<[^>]*>"), " ");
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The amounts add up to 1,657,461, shown as 1.66m, and Aria's 812,500 of it gives the 49.0% share.
analysis::DpsSnapshot fixture() {
    analysis::DpsSnapshot s;
    s.target_name = "Ancient <b>Dragon</b>";
    s.target_mode = "trainTargets";
    s.battle_time = 65'000;
    s.boss_hp = 1'234'567;
    // 1,234,567 of this is about 0.05%, which the page rounds to 0.1%.
    s.boss_max_hp = 2'345'678'901;
    s.local_player_id = 3;
    const struct {
        uint32_t id;
        const char* name;
        const char* job;
        double dps, rdps, amount;
        int64_t gs;
        uint32_t deaths;
    } rows[] = {
        {1, "Aria", "검성", 12'500, 13'000, 812'500, 2110, 0},
        {2, "Bran<i>", "궁성", 9'000, 0, 585'000, 2050, 2},
        {3, "Mine", "치유성", 3'000, 4'000, 195'000, 1990, 0},
        {4, "", "", 999.4, 0, 64'961, 0, 0},
    };
    // Bran and the nameless row have no rDPS, so the page ranks and shows them by DPS: 9k and 999.
    // The empty name appears as #4, from the id.
    for (const auto& r : rows) {
        auto row = analysis::new_dps_row(static_cast<int32_t>(r.id), r.name, r.job);
        row.dps = r.dps;
        row.rdps = r.rdps;
        row.amount = r.amount;
        row.gs = r.gs;
        row.deaths = r.deaths;
        s.map.emplace(r.id, row);
    }
    return s;
}

TEST(ObsPage, ShowsTheMeterFromTheDocument) {
    if (!chromium()) GTEST_SKIP() << "chromium-headless-shell is not installed (scripts/setup installs it)";
    ObsSourceState obs;
    ASSERT_TRUE(set_obs_source_enabled(obs, true));
    store::AccountResourcesSnapshot resources;
    resources.odyle = store::ResourceReading{120, 30, 150, 840};
    resources.tickets["invasion"] = store::ResourceReading{1, 0, 3, 5};
    Display display;  // rdps, gear score, 8 rows
    obs.snapshot->replace(build_obs_snapshot_text(fixture(), display, 38, resources));

    // The virtual time budget lets the page's timers and requests run before the DOM is dumped.
    const std::string dom = browser("--virtual-time-budget=3000 --dump-dom http://127.0.0.1:18747/");
    const std::string text = visible_text(dom);
    // Header, captions, rows (rDPS order: 13k, 9k, 4k, 999), footer.
    const std::string expected[] = {
        "Ancient <b>Dragon</b>", "Odyle 120 (+30) · Invasion 3", "DMG 1.66m", "1.23m / 2.35b (0.1%)", "GS SHARE rDPS DMG",
        "Aria", "2110", "49.0%", "13k", "812.5k",
        "Bran<i>", "☠2", "2050", "35.3%", "9k", "585k",
        "Mine", "1990", "11.8%", "4k", "195k",
        "#4", "3.9%", "999", "65k",
        "rDPS", "01:05", "Target: Training", "Ping 38 ms",
    };
    // Each search starts where the last match ended, which checks order as well as presence. It
    // also keeps the footer's rDPS from matching the caption of the same name.
    size_t at = 0;
    for (const auto& piece : expected) {
        // The page escapes markup in names: the DOM holds them as text.
        std::string shown = std::regex_replace(std::regex_replace(piece, std::regex("<"), "&lt;"), std::regex(">"), "&gt;");
        size_t found = text.find(shown, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
        at = found + shown.size();
    }
    // visible_text() drops tags, so a name inserted as real markup has to be looked for in the raw
    // DOM.
    EXPECT_EQ(dom.find("<b>Dragon"), std::string::npos);
    EXPECT_NE(dom.find("class=\"row own\""), std::string::npos);

    const std::string png = test_paths::build_dir() + "/obs_page.png";
    // A picture left by an earlier run would otherwise satisfy the check below.
    std::filesystem::remove(png);
    browser("--virtual-time-budget=3000 --default-background-color=00000000 --window-size=420,260 --screenshot=" +
            png + " http://127.0.0.1:18747/");
    EXPECT_TRUE(std::filesystem::exists(png) && std::filesystem::file_size(png) > 1000) << png;
    ASSERT_TRUE(set_obs_source_enabled(obs, false));
}

}  // namespace
}  // namespace publish
