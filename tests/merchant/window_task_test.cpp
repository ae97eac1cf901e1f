/*
 * Drives a merchant window task one pass at a time on fake clocks and checks when it rebuilds its
 * view, which windows get an event and when the card window is closed. The fixture keeps the
 * task's surroundings in plain fields, and make() wires them into hooks, so a field changed
 * between two passes counts in the next one. Sleeping moves the fake clocks instead of blocking,
 * which makes the expected times exact. Open windows and the state word have to be changed after
 * make(), because it resets both.
 */
#include "merchant/window_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/json.h"

namespace merchant {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A shell with windows by label that records destructions.
class FakeWindows final : public platform::WindowHost {
public:
    std::vector<std::string> open;  // in creation order
    std::vector<std::string> destroyed;
    std::vector<std::string> window_labels() override { return open; }
    bool destroy_window(std::string_view label) override {
        auto found = std::find(open.begin(), open.end(), label);
        if (found == open.end()) return false;
        open.erase(found);
        destroyed.emplace_back(label);
        return true;
    }
};

struct Emitted {
    int64_t at_ms;  // fake time since the start
    std::string event;
    std::string payload;
};

class WindowTaskTest : public testing::Test {
protected:
    Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
    Clock::time_point now = start;
    int64_t wall = 1'700'000'000'000;
    int64_t offset = 0;
    std::map<std::string, std::string, std::less<>> settings{{"tools.merchant.enabled", "true"}};
    std::set<std::string, std::less<>> features{"merchant", "notifications"};
    store::MerchantView state;
    int assembled = 0;
    bool frozen = false;
    uint64_t card_counter = 0;
    std::vector<int64_t> dismissals;
    FakeWindows windows;
    std::vector<Emitted> emitted;
    bool waits_for_settings = false;
    uint64_t revision = 3;
    std::vector<std::pair<uint64_t, int64_t>> waits;  // (seen, bound in ms)
    std::function<void()> on_wait;

    // The hooks capture this fixture, so the task must not outlive the test body. Set
    // waits_for_settings before the call, as it decides here which hooks exist; the other fields
    // are read each time a hook runs.
    MerchantWindowTask make() {
        state.background_state = "preparing";
        windows.open = {"main"};
        MerchantWindowDeps deps;
        deps.monotonic_now = [this] { return now; };
        deps.wall_ms = [this] { return wall; };
        deps.sleep = [this](milliseconds pause) {
            // Held still, a sleep returns without moving either clock, so passes follow each other
            // with no time between them. Otherwise both clocks advance by the same amount and wall
            // time stays in step with monotonic time.
            if (frozen) return;
            now += pause;
            wall += pause.count();
        };
        deps.setting = [this](std::string_view key) -> std::optional<std::string> {
            auto found = settings.find(key);
            if (found == settings.end()) return std::nullopt;
            return found->second;
        };
        deps.feature_enabled = [this](std::string_view label) { return features.contains(label); };
        deps.clock_offset_ms = [this] { return offset; };
        deps.assemble = [this] {
            ++assembled;
            store::MerchantView copy = state;
            copy.server_offset_ms = offset;
            return copy;
        };
        deps.windows = &windows;
        deps.emit = [this](std::string_view event, std::string_view payload) {
            emitted.push_back({elapsed(), std::string(event), std::string(payload)});
        };
        deps.card_request_counter = [this] { return card_counter; };
        deps.dismiss_cards = [this](int64_t at) { dismissals.push_back(at); };
        if (waits_for_settings) {
            deps.settings_revision = [this] { return revision; };
            deps.wait_settings_change = [this](uint64_t seen, milliseconds bound) {
                waits.emplace_back(seen, bound.count());
                if (on_wait) on_wait();
            };
        }
        return MerchantWindowTask(std::move(deps));
    }
    int64_t elapsed() const { return std::chrono::duration_cast<milliseconds>(now - start).count(); }
};

TEST_F(WindowTaskTest, FirstActivePassEmitsAfterFiftyMilliseconds) {
    auto task = make();
    task.pass();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].at_ms, 50);
    EXPECT_EQ(emitted[0].event, "merchant-state");
    const auto document = common::json::Json::parse(emitted[0].payload);
    EXPECT_EQ(document["backgroundState"], "preparing");
    EXPECT_EQ(document["serverOffsetMs"], 0);
    EXPECT_TRUE(task.active());
    EXPECT_TRUE(dismissals.empty());  // no housekeeping before the first state

    // Unchanged signature: a pass of about a second, a rebuild, no event.
    task.pass();
    EXPECT_EQ(elapsed(), 1050);
    EXPECT_EQ(assembled, 2);
    EXPECT_EQ(emitted.size(), 1u);
    // The dismissal carries the wall time 50 ms after the start, which is where the first pass
    // ended. Housekeeping therefore runs at the beginning of the second pass, before that pass
    // sleeps its 1000 ms and ends at 1050.
    EXPECT_EQ(dismissals, (std::vector<int64_t>{1'700'000'000'050}));

    // A stock change that keeps revision, word and offset: still nothing.
    state.stock_known = true;
    state.tabs.push_back(store::MerchantTab{101, 5, {}});
    task.pass();
    EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(WindowTaskTest, SignatureChangesEmit) {
    auto task = make();
    task.pass();
    // The changes pile up in one task, so each row differs from the one before it in a single part
    // of the signature. With one window open that gives one event per row, five in the end, and
    // the offset of -40 from the third row is still in the last payload.
    struct Change {
        const char* name;
        std::function<void()> apply;
    } changes[] = {
        {"state word", [this] { state.background_state = "needs-admin"; }},
        {"state word gone", [this] { state.background_state.reset(); }},
        {"offset", [this] { offset = -40; }},
        {"revision", [this] { ++state.revision; }},
    };
    size_t expected = 1;
    for (const Change& c : changes) {
        c.apply();
        task.pass();
        ++expected;
        ASSERT_EQ(emitted.size(), expected) << c.name;
    }
    EXPECT_EQ(common::json::Json::parse(emitted.back().payload)["serverOffsetMs"], -40);
}

TEST_F(WindowTaskTest, EveryOpenWindowInLabelOrder) {
    auto task = make();
    windows.open = {"tool_merchantCards", "tool_merchant", "tool_bosses", "main"};
    task.pass();
    // One emit per open window of the three; the card window is closed
    // only from the next pass's housekeeping on.
    EXPECT_EQ(emitted.size(), 3u);
    for (const auto& e : emitted) EXPECT_EQ(e.payload, emitted[0].payload);
    EXPECT_TRUE(windows.destroyed.empty());
    task.pass();
    EXPECT_EQ(windows.destroyed, (std::vector<std::string>{"tool_merchantCards"}));
    state.revision = 9;
    task.pass();
    EXPECT_EQ(emitted.size(), 5u);  // main and tool_merchant
}

TEST_F(WindowTaskTest, RebuildRule) {
    auto task = make();
    task.pass();
    ASSERT_EQ(assembled, 1);
    // With the clock held still no second has passed since the rebuild.
    frozen = true;
    task.pass();
    EXPECT_EQ(assembled, 1) << "within the second";
    // The task learns of this refresh time through a rebuild, and the accepted card request forces
    // that rebuild. With the counter back at 0 the refresh time decides: wall + 0 is 1 ms short of
    // it, wall + 1 meets it, so reaching the time exactly is enough.
    state.next_refresh_at_ms = wall + 1;
    card_counter = 1;
    task.pass();
    EXPECT_EQ(assembled, 2) << "a card request was ever accepted";
    card_counter = 0;
    task.pass();
    EXPECT_EQ(assembled, 2) << "refresh 1 ms ahead";
    offset = 1;
    task.pass();
    EXPECT_EQ(assembled, 3) << "server time reached the refresh";
    frozen = false;
    task.pass();
    EXPECT_EQ(assembled, 4) << "a second passed";
}

TEST_F(WindowTaskTest, ActiveTable) {
    // The rule behind the rows: the merchant feature must be on, and with it one of three settings
    // must be exactly "true". These are the tool, the background switch, and the notification
    // overlay, which counts only together with the notifications feature.
    struct Case {
        const char* name;
        std::optional<std::string> enabled, background, overlay;
        bool notifications_feature, merchant_feature, active;
    } cases[] = {
        {"tool enabled", "true", std::nullopt, std::nullopt, false, true, true},
        {"background alone", std::nullopt, "true", std::nullopt, false, true, true},
        {"notification overlay", "false", std::nullopt, "true", true, true, true},
        {"overlay without the notifications feature", "false", std::nullopt, "true", false, true, false},
        {"exact compare", "TRUE", std::nullopt, std::nullopt, false, true, false},
        {"everything on but the merchant feature", "true", "true", "true", true, false, false},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, true, true, false},
    };
    for (const Case& c : cases) {
        settings.clear();
        if (c.enabled) settings["tools.merchant.enabled"] = *c.enabled;
        if (c.background) settings["vavUzuve.cloudMerchantBackground"] = *c.background;
        if (c.overlay) settings["notify.overlay"] = *c.overlay;
        features.clear();
        if (c.notifications_feature) features.insert("notifications");
        if (c.merchant_feature) features.insert("merchant");
        emitted.clear();
        auto task = make();
        task.pass();
        EXPECT_EQ(task.active(), c.active) << c.name;
        EXPECT_EQ(emitted.size(), c.active ? 1u : 0u) << c.name;
    }
}

TEST_F(WindowTaskTest, InactiveClosesTheCardWindowAndForgets) {
    auto task = make();
    task.pass();
    ASSERT_EQ(emitted.size(), 1u);

    settings.erase("tools.merchant.enabled");
    windows.open.push_back("tool_merchantCards");
    const int64_t before = elapsed();
    task.pass();  // housekeeping closes it already
    EXPECT_FALSE(task.active());
    EXPECT_EQ(windows.destroyed.size(), 1u);
    EXPECT_LE(elapsed() - before, 2000);

    // Inactive: an opened card window goes within the pass, with a dismissal.
    windows.open.push_back("tool_merchantCards");
    // Counted just before the pass, because housekeeping has already dismissed cards earlier in
    // this test. Closing a window must add exactly one dismissal, and a pass with nothing to close
    // must add none.
    const size_t dismissed = dismissals.size();
    task.pass();
    EXPECT_EQ(windows.destroyed.size(), 2u);
    EXPECT_EQ(dismissals.size(), dismissed + 1);
    task.pass();  // no window: no dismissal
    EXPECT_EQ(dismissals.size(), dismissed + 1);
    EXPECT_EQ(emitted.size(), 1u);

    // Active again with the same state: the signature was sent before.
    settings["tools.merchant.enabled"] = "true";
    task.pass();
    EXPECT_TRUE(task.active());
    EXPECT_EQ(emitted.size(), 1u);
    ++state.revision;
    task.pass();
    EXPECT_EQ(emitted.size(), 2u);
}

// Not in use, a pass ends waiting for a settings change from the revision
// read before the decision (at most 5 s), not with a 950 ms sleep.
TEST_F(WindowTaskTest, UnusedWaitsForASettingsChange) {
    waits_for_settings = true;
    auto task = make();
    settings.erase("tools.merchant.enabled");
    on_wait = [this] {
        // The change lands after the decision, so this pass stays inactive and the next one picks
        // it up. Handing the revision read earlier, 3, to the wait lets a change made between the
        // decision and the wait be noticed, since the current revision then already differs.
        ++revision;  // the user switches the merchant on meanwhile
        settings["tools.merchant.enabled"] = "true";
    };
    task.pass();
    EXPECT_EQ(waits, (std::vector<std::pair<uint64_t, int64_t>>{{3, 5000}}));
    EXPECT_EQ(elapsed(), 50);  // only the pass's first pause was slept
    EXPECT_FALSE(task.active());
    task.pass();
    EXPECT_TRUE(task.active());
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(WindowTaskTest, MerchantFeatureOffStopsEvents) {
    auto task = make();
    task.pass();
    features.erase("merchant");
    // A new revision would bring an event from an active task, so the count staying at 1 shows
    // that the missing feature stops it, from the first of the three passes on.
    ++state.revision;
    for (int i = 0; i < 3; ++i) task.pass();
    EXPECT_FALSE(task.active());
    EXPECT_EQ(emitted.size(), 1u);
}

}  // namespace
}  // namespace merchant
