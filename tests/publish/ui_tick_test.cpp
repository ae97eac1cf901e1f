/*
 * Checks the parts of the periodic interface tick: when ticks run, which text they send and when a
 * preset is applied by itself. Time comes from a clock the test moves by hand, and output goes
 * into vectors through callbacks, so nothing sleeps and no window is needed. Most payloads are
 * compared as exact text, which fixes key order, null handling and number format.
 */
#include "publish/ui_tick.h"

#include <cmath>

#include <gtest/gtest.h>

#include "analysis/pvp_roster.h"
#include "store/data_storage.h"

namespace publish {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(UiTick, LateTickCatchesUpOnTheGrid) {
    Clock::time_point now{};
    const auto start = now;
    std::vector<int64_t> ran_at;
    // Waiting just sets the time to the requested point. The callbacks capture by reference, so
    // the tick body can also make time pass.
    TickClock clock{[&] { return now; }, [&](Clock::time_point until) { now = until; }};
    run_tick_schedule(
        clock,
        [&] {
            ran_at.push_back(std::chrono::duration_cast<milliseconds>(now - start).count());
            // Due points lie 500 ms apart. The first tick ends at 1300, past the points 500 and
            // 1000, so two ticks run at once, at 1300 and 1310. The next point, 1500, lies ahead
            // again and the schedule is back on its grid.
            if (ran_at.size() == 1) now += milliseconds(1300);  // the first tick is slow
            else now += milliseconds(10);
        },
        5);
    EXPECT_EQ(ran_at, (std::vector<int64_t>{0, 1300, 1310, 1500, 2000}));
}

// Loops started at different times wake on the same points.
TEST(UiTick, LoopsShareTheGridPoints) {
    const auto origin = shared_grid_origin();
    struct Case {
        int64_t now_ms;
        int64_t step_ms;
        int64_t next_ms;
    };
    // The result is strictly later than now: 499 gives 500, but 500 gives 1000. A loop that wakes
    // exactly on a point therefore cannot get the same point twice.
    for (const Case& c : std::vector<Case>{{0, 500, 500}, {1, 500, 500}, {499, 500, 500}, {500, 500, 1000},
                                           {730, 100, 800}, {800, 100, 900}, {1234, 500, 1500}}) {
        EXPECT_EQ(next_shared_point(origin + milliseconds(c.now_ms), milliseconds(c.step_ms)),
                  origin + milliseconds(c.next_ms))
            << c.now_ms << " step " << c.step_ms;
    }
    // A tick grid laid on the same origin starts at its first point from now on.
    for (const auto& [now_ms, first_ms] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 500}, {500, 500}, {1730, 2000}}) {
        TickGrid grid(origin, origin + milliseconds(now_ms));
        EXPECT_EQ(grid.next_due(), origin + milliseconds(first_ms)) << now_ms;
        EXPECT_EQ(grid.next_due(), origin + milliseconds(first_ms + 500)) << now_ms;
    }
}

TEST(UiTick, SlowLineFromTwoHundredAndOneMilliseconds) {
    // The first three arguments are running totals, and the line prints their differences: calc =
    // 150 - 50 = 100 and emit = 201 - 150 = 51. A total of exactly 200 is not yet slow.
    EXPECT_FALSE(slow_tick_line(50, 150, 200, 9));
    EXPECT_EQ(slow_tick_line(50, 150, 201, 9), "Slow: lock=50ms calc=100ms emit=51ms total=201ms gen=9");
    EXPECT_EQ(ping_update_payload(45u), "45");
    EXPECT_EQ(ping_update_payload(std::nullopt), "null");
}

TEST(UiTick, WorldEventsLeaveTheQueueInOrder) {
    auto store = store::new_data_storage();
    store::HiddenCubeMarker marker{1, 2, "gold", 600001, std::nullopt, std::nullopt};
    // The three events cover a plain spawn, a marker whose optional fields are empty, and a name
    // with a quote that must be escaped. The code cast from -5 must come out as -5, not as a large
    // unsigned number.
    store->data.world_events = {
        {"fieldBossSpawn", "X", 2400001, std::nullopt},
        {"hiddenCube", "", static_cast<store::MobCode>(-5), marker},
        {"fieldBossSpawn", "Y\"", 7, std::nullopt},
    };
    std::vector<std::string> sent;
    push_world_events(store->data, [&](std::string_view event, std::string_view payload) {
        EXPECT_EQ(event, "world-event");
        sent.emplace_back(payload);
    });
    // An event without a marker has no hiddenCube key at all, while empty fields inside a marker
    // are written as null.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"kind":"fieldBossSpawn","mobCode":2400001,"name":"X"})",
                        R"({"kind":"hiddenCube","mobCode":-5,"name":"","hiddenCube":{"entity":1,"object":2,)"
                        R"("color":"gold","mapId":600001,"distance":null,"bearingDegrees":null}})",
                        R"({"kind":"fieldBossSpawn","mobCode":7,"name":"Y\""})",
                    }));
    EXPECT_TRUE(store->data.world_events.empty());
    // A second push finds the queue empty, so no event is sent twice.
    sent.clear();
    push_world_events(store->data, [&](std::string_view, std::string_view payload) { sent.emplace_back(payload); });
    EXPECT_TRUE(sent.empty());
}

TEST(UiTick, MarkerBearingIsWrittenAsThirtyTwoBit) {
    struct Case {
        std::optional<float> bearing;
        const char* text;
    };
    // Widened to double, 0.1f would print as 0.10000000149011612; it has to be written with the
    // shortest text of the 32-bit value. JSON has no NaN, so that becomes null, like a missing
    // bearing.
    for (const auto& c : {Case{0.1f, "0.1"}, Case{359.9f, "359.9"}, Case{std::nanf(""), "null"},
                          Case{std::nullopt, "null"}}) {
        store::WorldEventSpawn notice{"hiddenCube", "", 1, store::HiddenCubeMarker{1, 2, "red", 3, 4u, c.bearing}};
        EXPECT_EQ(serialize_world_event(notice),
                  std::string(R"({"kind":"hiddenCube","mobCode":1,"name":"","hiddenCube":{"entity":1,"object":2,)"
                              R"("color":"red","mapId":3,"distance":4,"bearingDegrees":)") +
                      c.text + "}}");
    }
}

TEST(UiTick, PvpTeamPayloadKeysSorted) {
    analysis::PvpTeamSnapshot t;
    t.now_ms = 5000;
    t.local_id = 7;
    t.active_ms = 1000;
    analysis::PvpTeamMember m;
    m.id = 7;
    m.name = "Aa";
    m.job = "검성";
    m.hp = 900;
    m.max_hp = 1000;
    m.total = 250;
    m.per_second = 12.5;
    // The times fit together: a start at -1000 plus 10000 ends at 9000, which leaves 4000 at the
    // time 5000.
    m.buffs = {{11000000, -1000, 10000, std::nullopt, 4000, std::nullopt}};
    t.own = {250, 12.5, {m}};
    t.roster_confirmed = true;
    t.own_party_groups = {{"Aa"}};
    // Keys are sorted at every level, not written in the order of the struct. Doubles keep a
    // decimal point even when whole, so 1440 / 1.5 appears as 960.0.
    EXPECT_EQ(serialize_pvp_team_push(t, 1440 / 1.5),
              R"({"teams":{"activeMs":1000,"localId":7,"matchKey":null,"nowMs":5000,"opponents":{"members":[],)"
              R"("perSecond":0.0,"total":0},"own":{"members":[{"buffs":[{"abnormalId":null,"durationMs":10000,)"
              R"("remainingMs":4000,"skillCode":11000000,"stackCount":null,"startedMs":-1000}],"cp":null,)"
              R"("dead":false,"debuffs":[],"gs":null,"hp":900,"id":7,"job":"검성","maxHp":1000,"name":"Aa",)"
              R"("perSecond":12.5,"total":250}],"perSecond":12.5,"total":250},"ownPartyGroups":[["Aa"]],)"
              R"("rosterConfirmed":true,"truncated":false},"viewportHeight":960.0})");
    EXPECT_EQ(pvp_status_line(t), "[PVP_STATUS_PUSH] at=5000 local=7 hp=Some(900) dead=Some(false) own=1 opponents=0");
    // The hp and dead values belong to the member whose id equals the local id. No member has id
    // 8, so both become None.
    t.local_id = 8;
    EXPECT_EQ(pvp_status_line(t), "[PVP_STATUS_PUSH] at=5000 local=8 hp=None dead=None own=1 opponents=0");
    EXPECT_NE(serialize_pvp_team_push(t, NAN).find(R"("viewportHeight":null)"), std::string::npos);
}

TEST(UiTick, AutomaticPresetOncePerCharacterChange) {
    // First the bindings from character to preset name, then the presets that exist. "1:C" is
    // bound to a name missing from the second list.
    PresetStore presets{{{"1:A", "pa"}, {"1:B", "pb"}, {"1:C", "gone"}}, {"pa", "pb"}};
    bool readable = true;
    std::vector<std::string> applied;
    int emitted = 0;
    std::mutex storage;
    // The hooks capture by reference, so changing readable between steps changes what the next
    // load returns.
    AutoPresetHooks hooks{
        &storage,
        [&]() -> Result<PresetStore> {
            if (!readable) return fail("Preset storage is invalid; no changes made");
            return presets;
        },
        [&](const PresetStore&, const std::string& name) -> Status {
            applied.push_back(name);
            return {};
        },
        [&] { ++emitted; },
    };
    LastAutoPreset last;
    auto step = [&](std::optional<std::string> key) { return run_auto_preset(key, last, hooks); };
    EXPECT_EQ(step("1:A"), "pa");
    EXPECT_FALSE(step("1:A"));
    // A missing key must not clear the remembered character, or the next "1:A" would apply the
    // preset again after each loading screen.
    EXPECT_FALSE(step(std::nullopt));  // loading: no key
    EXPECT_FALSE(step("1:A"));
    EXPECT_EQ(step("1:B"), "pb");
    EXPECT_EQ(step("1:A"), "pa");
    EXPECT_FALSE(step("1:C"));  // bound to a preset that is gone: not retried
    EXPECT_FALSE(step("1:C"));
    readable = false;
    EXPECT_FALSE(step("1:B"));  // unreadable store: the character is not recorded
    readable = true;
    // Applies only because the failed read before it left "1:C" as the remembered character. Had
    // "1:B" been recorded then, this step would return nothing.
    EXPECT_EQ(step("1:B"), "pb");
    EXPECT_EQ(applied, (std::vector<std::string>{"pa", "pb", "pa", "pb"}));
    // One notice for each applied preset, none for the steps that did nothing.
    EXPECT_EQ(emitted, 4);
}

TEST(UiTick, WindowPositionBounds) {
    EXPECT_FALSE(position_storable(-32000, -32000));
    // -9999 is the lowest coordinate accepted; a single one at -10000 is enough to refuse the
    // position.
    EXPECT_TRUE(position_storable(-9999, 0));
    EXPECT_FALSE(position_storable(0, -10000));
}

}  // namespace
}  // namespace publish
