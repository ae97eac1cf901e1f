/*
 * Checks how field boss rows are built from three sources: the timer store, the fixed spawn
 * schedule and the live sightings in the data storage. Timers are collected for the bound server
 * scope, then handed with a fixed "now" to the builders of the schedule and roster rows. The
 * schedule holds only bosses with a time ahead, sorted by time; the roster holds the whole
 * catalogue and adds source, live state and zone flags. The timer store is shared by the whole
 * process and guarded by its mutex, so tests that use it reset it first.
 */
#include "world/field_boss_roster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "store/data_storage.h"
#include "store/registry.h"
#include "time_support.h"

namespace world {
namespace {

// Friday 2024-01-05 12:00 UTC, servers at UTC.
int64_t utc_ms(int y, unsigned m, unsigned d, int h, int mi = 0) {
    using namespace std::chrono;
    // Days since the epoch are scaled up in 64 bits, since milliseconds do not fit in 32.
    // 2024-01-05 is day 19,727, so noon is (19,727 * 86,400 + 43,200) * 1000 = 1,704,456,000,000.
    const sys_days day = year{y} / month{m} / d;
    return (int64_t{day.time_since_epoch().count()} * 86'400 + h * 3'600 + mi * 60) * 1000;
}
const int64_t kFridayNoon = utc_ms(2024, 1, 5, 12);

// Catalogue rows: an unscheduled Lower Reshanta boss, one every four hours
// from 01:00, three on Sunday and Friday at 22:00, Verteron and Altgard
// bosses without schedule.
constexpr int32_t kUnscheduledAbyss = 2600068;
// Its starts are 01:00, 05:00, 09:00, 13:00 and so on, so the next one after the tests' noon is
// 13:00.
constexpr int32_t kCycle = 2600089;
constexpr int32_t kFriday = 2600084;
constexpr int32_t kFriday2 = 2600093;
constexpr int32_t kFriday3 = 2600094;
constexpr int32_t kVerteron = 2100003;
constexpr int32_t kVerteron2 = 2100040;
constexpr int32_t kVerteron3 = 2100050;
constexpr int32_t kAltgard = 2400017;

void reset_timer_store(bool initialised) {
    // The store is replaced as a whole, so no timer or bound scope from an earlier test survives.
    std::lock_guard lock(store::field_boss_timers_mutex());
    store::field_boss_timers() = store::FieldBossTimerStore{};
    store::field_boss_timers().initialised = initialised;
}

FieldBossInputs inputs_with(BossTimers timers, std::string language = "en") {
    FieldBossInputs inputs;
    inputs.timers = std::move(timers);
    inputs.now_ms = kFridayNoon;
    inputs.language = std::move(language);
    return inputs;
}

// The result points into `rows` and is valid only as long as that vector is; a missing code gives
// nullptr.
const FieldBossEntry* find_row(const std::vector<FieldBossEntry>& rows, int32_t code) {
    for (const auto& row : rows) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// The map is fixed to 1010. A spawn of 0 stands for an unknown time.
store::BossTimer timer(int64_t spawn, int64_t seen, bool shared = false) { return {1010, spawn, seen, shared}; }

TEST(FieldBossRoster, CollectCopiesTheCurrentScopeWithoutInitialising) {
    reset_timer_store(false);
    EXPECT_TRUE(collect_field_boss_timers().empty());
    {
        std::lock_guard lock(store::field_boss_timers_mutex());
        // Collecting must not set the flag itself: a read of an unprepared store leaves it
        // unprepared.
        EXPECT_FALSE(store::field_boss_timers().initialised);
        store::field_boss_timers().timers["unbound"][kVerteron] = timer(5, 6);
        store::field_boss_timers().timers["EU:1301"][kVerteron2] = timer(7, 8);
    }
    EXPECT_TRUE(collect_field_boss_timers().empty());  // still uninitialised
    reset_timer_store(true);
    {
        std::lock_guard lock(store::field_boss_timers_mutex());
        auto& timers = store::field_boss_timers();
        // With no scope bound, the timers under "unbound" are the current ones; those of EU:1301
        // stay hidden.
        timers.timers["unbound"][kVerteron] = timer(5, 6);
        timers.timers["EU:1301"][kVerteron2] = timer(7, 8);
    }
    EXPECT_EQ(collect_field_boss_timers(), (BossTimers{{kVerteron, timer(5, 6)}}));
    {
        std::lock_guard lock(store::field_boss_timers_mutex());
        // Binding region EU and server 1301 selects the key "EU:1301", and the result switches
        // from the first boss to the second.
        store::field_boss_timers().bound_scope = gamedata::ServerScope{"EU", 1301};
    }
    EXPECT_EQ(collect_field_boss_timers(), (BossTimers{{kVerteron2, timer(7, 8)}}));
    reset_timer_store(false);
}

TEST(FieldBossRoster, ScheduleAndRosterTimes) {
    const int64_t friday22 = utc_ms(2024, 1, 5, 22);
    const BossTimers timers = {
        // A future timer beats the earlier fixed start.
        {kFriday, timer(kFridayNoon + 20 * kHour, kFridayNoon - kHour)},
        // A past timer gives way to the next fixed start (13:00).
        {kCycle, timer(kFridayNoon - kHour, kFridayNoon - 2 * kHour)},
        // An unscheduled boss with a past timer: no schedule row, the roster keeps it.
        {kVerteron, timer(kFridayNoon - kHour, kFridayNoon - 2 * kHour)},
        // No time: nothing in the schedule, source in the roster.
        {kVerteron2, timer(0, kFridayNoon - kHour, true)},
        // A timer equal to the fixed starts of two Friday bosses.
        {kVerteron3, timer(friday22, kFridayNoon - kHour)},
        // A timer exactly at now is not ahead of it.
        {kUnscheduledAbyss, timer(kFridayNoon, kFridayNoon - kHour)},
    };
    // Schedule rows carry a time but none of the roster's extras, so source and the three flags
    // must stay unset in each row.
    const auto schedule = build_field_boss_schedule_rows(inputs_with(timers));
    std::vector<std::pair<int32_t, int64_t>> got;
    for (const auto& row : schedule) {
        got.emplace_back(row.code, *row.spawnAtMs);
        EXPECT_FALSE(row.source || row.isSpawned || row.currentLocation || row.homeLocation);
    }
    // Four elements are copied from the front below, so a short list has to end the test here.
    ASSERT_GE(got.size(), 5u);
    // Three bosses share 22:00 and are ordered by code. kFriday is absent although it has that
    // fixed start too: its timer, 20 hours after noon, puts it at Saturday 08:00.
    const std::vector<std::pair<int32_t, int64_t>> head = {
        {kCycle, utc_ms(2024, 1, 5, 13)}, {kVerteron3, friday22}, {kFriday2, friday22}, {kFriday3, friday22}};
    EXPECT_EQ(std::vector(got.begin(), got.begin() + 4), head);
    EXPECT_EQ(got.size(), 13u);  // the twelve scheduled bosses and Verteron3
    EXPECT_EQ(find_row(schedule, kFriday)->spawnAtMs, kFridayNoon + 20 * kHour);
    EXPECT_EQ(find_row(schedule, kVerteron), nullptr);
    EXPECT_EQ(find_row(schedule, kVerteron2), nullptr);
    EXPECT_EQ(find_row(schedule, kUnscheduledAbyss), nullptr);
    // Comparing (time, code) pairs checks both sort keys at once: the time decides, and the code
    // breaks ties.
    for (size_t i = 1; i < schedule.size(); ++i) {
        EXPECT_LE(std::pair(*schedule[i - 1].spawnAtMs, schedule[i - 1].code),
                  std::pair(*schedule[i].spawnAtMs, schedule[i].code));
    }

    auto store = store::new_data_storage();
    // The same timers go through the roster builder with an empty storage, so no sighting can mark
    // a boss as up.
    const auto roster = build_field_boss_roster_rows(inputs_with(timers), *store);
    // The roster lists the catalogue in full, including bosses for which no time is known.
    ASSERT_EQ(roster.size(), 85u);
    EXPECT_EQ(roster.front().code, kUnscheduledAbyss);  // catalogue order
    struct Case {
        int32_t code;
        std::optional<int64_t> spawn;
        std::optional<std::string> source;
    };
    // The source follows the timer, not the origin of the time shown: kCycle takes 13:00 from the
    // fixed schedule yet stays "local" because it has a timer, while kFriday2 has a time but no
    // timer and so no source. Unlike the schedule, the roster keeps a past or present timer when
    // no fixed start replaces it.
    const Case cases[] = {
        {kFriday, kFridayNoon + 20 * kHour, "local"},
        {kCycle, utc_ms(2024, 1, 5, 13), "local"},
        {kVerteron, kFridayNoon - kHour, "local"},
        {kVerteron2, std::nullopt, "shared"},
        {kUnscheduledAbyss, kFridayNoon, "local"},
        {kFriday2, friday22, std::nullopt},
        {kAltgard, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* row = find_row(roster, c.code);
        ASSERT_NE(row, nullptr) << c.code;
        EXPECT_EQ(row->spawnAtMs, c.spawn) << c.code;
        EXPECT_EQ(row->source, c.source) << c.code;
        EXPECT_FALSE(row->isSpawned || row->currentLocation || row->homeLocation) << c.code;
    }
}

TEST(FieldBossRoster, NamesAndZoneNames) {
    store::NpcNameTable names;
    // The markup in the name must come through unchanged; neither the lookup nor the roster
    // escapes it.
    names.npcs[static_cast<store::MobCode>(kVerteron)] = {"Grendal <b>", true};
    EXPECT_EQ(field_boss_display_name(&names, kVerteron), "Grendal <b>");
    // A boss missing from the table shows "#" and its code, and so does any code when there is no
    // table at all.
    EXPECT_EQ(field_boss_display_name(&names, kVerteron2), "#2100040");
    EXPECT_EQ(field_boss_display_name(nullptr, -5), "#-5");

    auto store = store::new_data_storage();
    // The language changes the zone name only; the boss name comes from the table in each case.
    // Russian expects the same zone text as English.
    for (const auto& [language, verteron] : std::vector<std::pair<std::string, std::string>>{
             {"en", "Verteron"}, {"ru", "Verteron"}, {"zh-Hans", "斐爾特朗"}, {"ko", "베르테론"}}) {
        auto inputs = inputs_with({}, language);
        inputs.names = &names;
        const auto roster = build_field_boss_roster_rows(inputs, *store);
        EXPECT_EQ(find_row(roster, kVerteron)->name, "Grendal <b>");
        EXPECT_EQ(find_row(roster, kVerteron)->regionName, verteron) << language;
        EXPECT_EQ(find_row(roster, kVerteron2)->name, "#2100040");
    }
}

// One boss entity as the storage sees it. The defaults describe a living boss, so a case names
// only what departs from that.
struct Sighting {
    store::EntityId entity;
    int32_t code;
    int64_t seen;
    int64_t hp = 1000;
    bool dead = false;
    bool killed = false;
};

// The defaults let a sighting count: an own server id, map 1010 entered ten hours before "now",
// and a bind time of 0 that rules nothing out. Each case changes just the condition it tests.
struct StoreSetup {
    std::optional<uint16_t> server = 1003;
    std::optional<store::MapVisit> visit = store::MapVisit{1010, kFridayNoon - 10 * kHour};
    int64_t bound_ms = 0;
    std::vector<Sighting> sightings;
};

store::StoreHandle make_store(const StoreSetup& setup) {
    auto store = store::new_data_storage();
    // The storage is filled under its own lock, held until the function returns.
    std::unique_lock lock(store->mutex);
    auto& s = store->data;
    s.local_server_id = setup.server;
    s.map_visit = setup.visit;
    s.last_own_char_ms = setup.bound_ms;
    for (const auto& sighting : setup.sightings) {
        // A sighting is spread over several containers keyed by entity id. Dead and confirmed
        // killed are separate sets, and either one alone must keep the boss from showing as up.
        s.boss_mob_codes[sighting.entity] = static_cast<store::MobCode>(sighting.code);
        s.hp_updated_ms[sighting.entity] = sighting.seen;
        s.current_hp[sighting.entity] = sighting.hp;
        if (sighting.dead) s.dead.insert(sighting.entity);
        if (sighting.killed) s.confirmed_kills.insert(sighting.entity);
    }
    return store;
}

TEST(FieldBossRoster, LiveSightingsMarkBossesUp) {
    // For a boss that is up, `spawn` is the time it was last seen, not a coming spawn.
    struct Case {
        const char* name;
        StoreSetup setup;
        BossTimers timers;
        int32_t code;
        bool up;
        std::optional<int64_t> spawn;
        std::optional<std::string> source;
    };
    const int64_t now = kFridayNoon;
    // The oldest sighting that still counts; one millisecond earlier is already too old.
    const int64_t at_limit = now - 120'000;
    // A sighting counts if it is at most 120,000 ms old, not in the future, and not before the
    // bind time or the map entry. It also needs HP above 0, an own server id and, when a map visit
    // is known, a boss of that map's zone. Against a timer the later observation wins: a newer
    // timer with a future spawn hides an older sighting, but a newer one without a time does not.
    // A timer whose spawn equals its seen time marks the boss as up by itself.
    const Case cases[] = {
        {"seen 120,000 ms ago", {.sightings = {{7, kVerteron, at_limit}}}, {}, kVerteron, true, at_limit, "local"},
        {"seen 120,001 ms ago", {.sightings = {{7, kVerteron, at_limit - 1}}}, {}, kVerteron, false, {}, {}},
        {"seen in the future", {.sightings = {{7, kVerteron, now + 1}}}, {}, kVerteron, false, {}, {}},
        {"two entities, latest wins",
         {.sightings = {{7, kVerteron, now - 5'000}, {8, kVerteron, now - 1'000}, {9, kVerteron, now - 3'000}}},
         {}, kVerteron, true, now - 1'000, "local"},
        {"before the bind time",
         {.bound_ms = now - 1'000, .sightings = {{7, kVerteron, now - 2'000}}}, {}, kVerteron, false, {}, {}},
        {"at the bind time", {.bound_ms = now - 2'000, .sightings = {{7, kVerteron, now - 2'000}}}, {}, kVerteron,
         true, now - 2'000, "local"},
        {"before the map entry",
         {.visit = store::MapVisit{1010, now - 1'000}, .sightings = {{7, kVerteron, now - 2'000}}}, {}, kVerteron,
         false, {}, {}},
        {"HP 0", {.sightings = {{7, kVerteron, now, 0}}}, {}, kVerteron, false, {}, {}},
        {"dead", {.sightings = {{7, kVerteron, now, 10, true}}}, {}, kVerteron, false, {}, {}},
        {"killed", {.sightings = {{7, kVerteron, now, 10, false, true}}}, {}, kVerteron, false, {}, {}},
        {"no own server id", {.server = std::nullopt, .sightings = {{7, kVerteron, now}}}, {}, kVerteron, false, {},
         {}},
        {"another zone than the map's", {.sightings = {{7, kAltgard, now}}}, {}, kAltgard, false, {}, {}},
        {"another zone, no map visit", {.visit = std::nullopt, .sightings = {{7, kAltgard, now}}}, {}, kAltgard,
         true, now, "local"},
        {"earlier than a timed timer's sighting",
         {.sightings = {{7, kVerteron, now - 2'000}}}, {{kVerteron, timer(now + kHour, now - 1'000, true)}},
         kVerteron, false, now + kHour, "shared"},
        {"earlier than an untimed timer's sighting",
         {.sightings = {{7, kVerteron, now - 2'000}}}, {{kVerteron, timer(0, now - 1'000, true)}}, kVerteron, true,
         now - 2'000, "local"},
        {"timer up (spawn = seen)", {}, {{kVerteron, timer(now - 3'000, now - 3'000, true)}}, kVerteron, true,
         now - 3'000, "shared"},
        {"timer up, then a later sighting",
         {.sightings = {{7, kVerteron, now - 1'000}}}, {{kVerteron, timer(now - 3'000, now - 3'000, true)}},
         kVerteron, true, now - 1'000, "local"},
        {"untimed timer, no sighting", {}, {{kVerteron, timer(0, now - 1'000)}}, kVerteron, false, {}, "local"},
    };
    for (const auto& c : cases) {
        // Each case gets a storage of its own, so entity 7 can be reused without traces of the
        // previous case.
        auto store = make_store(c.setup);
        const auto roster = build_field_boss_roster_rows(inputs_with(c.timers), *store);
        const auto* row = find_row(roster, c.code);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->isSpawned, c.up) << c.name;
        EXPECT_EQ(row->spawnAtMs, c.spawn) << c.name;
        EXPECT_EQ(row->source, c.source) << c.name;
    }
}

TEST(FieldBossRoster, CurrentAndHomeZone) {
    struct Case {
        std::optional<uint16_t> server;
        std::optional<store::MapVisit> visit;
        const char* home;     // zone flagged as home, or none
        const char* current;  // zone flagged as current, or none
    };
    // The home zone follows from the server id and the current zone from the map, independently:
    // server 2101 on map 1010 is at home in Altgard while standing in Verteron. A server or map
    // that belongs to no zone, such as 3001 or 4242, flags nothing.
    const Case cases[] = {
        {1003, store::MapVisit{1010, 0}, "verteron", "verteron"},
        {2101, store::MapVisit{1010, 0}, "altgard", "verteron"},
        {3001, store::MapVisit{1110, 0}, nullptr, "altgard"},
        {std::nullopt, store::MapVisit{20, 0}, nullptr, "abyssLower"},
        {1003, std::nullopt, "verteron", nullptr},
        {1003, store::MapVisit{4242, 0}, "verteron", nullptr},
    };
    for (const auto& c : cases) {
        auto store = make_store({.server = c.server, .visit = c.visit});
        const auto roster = build_field_boss_roster_rows(inputs_with({}), *store);
        // Going through the whole roster also proves that rows of other zones are not flagged.
        for (const auto& row : roster) {
            // The null test comes first so that a missing zone never reaches the string
            // comparison.
            EXPECT_EQ(row.homeLocation, c.home && row.region == c.home) << row.code;
            EXPECT_EQ(row.currentLocation, c.current && row.region == c.current) << row.code;
        }
    }
}

TEST(FieldBossRoster, EntryKeysInOrder) {
    // The second entry below sets only the four leading fields, which shows that unset values are
    // written as null or false and not left out.
    FieldBossEntry entry{-7, "A \"b\"", "verteron", "Verteron", 123, "shared", true, false, true};
    EXPECT_EQ(serialize_field_boss_entries({entry, FieldBossEntry{1, "#1", "x", "x"}}),
              R"([{"code":-7,"name":"A \"b\"","region":"verteron","regionName":"Verteron","spawnAtMs":123,)"
              R"("source":"shared","isSpawned":true,"currentLocation":false,"homeLocation":true},)"
              R"({"code":1,"name":"#1","region":"x","regionName":"x","spawnAtMs":null,"source":null,)"
              R"("isSpawned":false,"currentLocation":false,"homeLocation":false}])");
    EXPECT_EQ(serialize_field_boss_entries({}), "[]");
}

}  // namespace
}  // namespace world
