/*
 * Checks how field boss timers are filtered, parsed, loaded, updated and saved. The early tests
 * hand values straight to the filter and the parsers with a fixed current time, so age limits can
 * be hit to the millisecond. The later ones run load, upsert and save against a fresh folder and
 * read the files and log lines back. Load, save and the opcode functions work on one process-wide
 * store guarded by a mutex, so tests that load it put a default store back at their end.
 */
#include "store/field_boss_timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/startup_fixture.h"
#include "store/data_storage.h"

namespace store {
namespace {

using namespace startup_test;

// Passed as the current time instead of the real clock, so a limit such as 14 days can be tested
// to the millisecond.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;
// A Verteron boss and its map, an Altgard map, an abyss boss.
constexpr int32_t kVerteronBoss = 2100003;
constexpr int32_t kVerteron = 1010;
constexpr int32_t kAltgard = 1110;

// Builds a timer the filter accepts: seen one minute before kNow, with spawn time 0 standing for
// no known spawn. The map is a parameter because a boss is kept only on a map of its own zone.
BossTimer seen_recently(int32_t map = kVerteron) { return BossTimer{map, 0, kNow - 60'000, false}; }

// The filter judges the scope key apart from its timers. Each key is paired with the same good
// timer, so a dropped scope can be due only to its key.
TEST(FieldBossTimers, ScopesMustNameAValidServerScope) {
    struct Case {
        std::string key;
        bool kept;
    };
    // A leading plus is allowed before digits but not alone, a minus is refused, and 65536 is one
    // more than 16 bits hold. The server id must also belong to the region named, so 1201 fails
    // under EU although it is a plain number.
    const Case cases[] = {
        {"EU:1301", true},
        {" eu :1301", true},  // the region is trimmed and upper-cased
        {"KR:+1005", true},
        {"TW:2018", true},
        {"EU1301", false},      // no colon
        {"Europe:1301", false},  // not a region code
        {"XX:1301", false},
        {"EU:1201", false},     // a NAW id
        {"TW:1019", false},
        {"EU:13a1", false},
        {"EU:", false},
        {"EU:+", false},
        {"EU:-1301", false},
        {"EU:65536", false},
        {"unbound", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        TimerScopes scopes{{c.key, {{kVerteronBoss, seen_recently()}}}};
        auto kept = filter_field_boss_timers(scopes, kNow);
        // The lookup uses the key as it was given: " eu :1301" is cleaned up for the check but
        // stays in the result under its original spelling.
        EXPECT_EQ(kept.count(c.key), c.kept ? 1u : 0u);
    }
}

// Here the scope key is good and the timer varies. A timer passes when its code is a field boss,
// its map lies in that boss's zone, and both its sighting and its spawn time fall within their
// windows.
TEST(FieldBossTimers, TimersMustBeFieldBossesSeenRecentlyWithAPlausibleSpawn) {
    struct Case {
        const char* name;
        int32_t code;
        BossTimer timer;
        bool kept;
    };
    // The sighting limit is inclusive: exactly 14 days old stays and one millisecond more goes. A
    // sighting may lie slightly ahead of now, 2 minutes but not 3. A spawn may lie 8 days back but
    // not 9, and 30 days ahead but not 31; spawn time 0 is exempt from that window.
    const Case cases[] = {
        {"recent, no spawn time", kVerteronBoss, {kVerteron, 0, kNow - 1000, false}, true},
        {"boss of another zone", kVerteronBoss, {kAltgard, 0, kNow - 1000, false}, false},
        {"map without a zone", kVerteronBoss, {1012, 0, kNow - 1000, false}, false},
        {"not a boss", 12345, {kVerteron, 0, kNow - 1000, false}, false},
        {"never seen", kVerteronBoss, {kVerteron, 0, 0, false}, false},
        {"seen exactly 14 days ago", kVerteronBoss, {kVerteron, 0, kNow - 14 * kDay, false}, true},
        {"seen 14 days and 1 ms ago", kVerteronBoss, {kVerteron, 0, kNow - 14 * kDay - 1, false}, false},
        {"seen 15 days ago", kVerteronBoss, {kVerteron, 0, kNow - 15 * kDay, false}, false},
        {"seen 2 minutes ahead", kVerteronBoss, {kVerteron, 0, kNow + 120'000, false}, true},
        {"seen 3 minutes ahead", kVerteronBoss, {kVerteron, 0, kNow + 180'000, false}, false},
        {"spawn 8 days back", kVerteronBoss, {kVerteron, kNow - 8 * kDay, kNow - 1000, true}, true},
        {"spawn 9 days back", kVerteronBoss, {kVerteron, kNow - 9 * kDay, kNow - 1000, false}, false},
        {"spawn 30 days ahead", kVerteronBoss, {kVerteron, kNow + 30 * kDay, kNow - 1000, false}, true},
        {"spawn 31 days ahead", kVerteronBoss, {kVerteron, kNow + 31 * kDay, kNow - 1000, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimerScopes scopes{{"NAE:1101", {{c.code, c.timer}}}};
        auto kept = filter_field_boss_timers(scopes, kNow);
        if (c.kept) {
            ASSERT_EQ(kept.count("NAE:1101"), 1u);
            // Comparing the whole timer shows that the filter passes it through unchanged. The
            // count check above stops the test first if the scope is gone, since operator[] would
            // otherwise add an empty one.
            EXPECT_EQ(kept["NAE:1101"].at(c.code), c.timer);
        } else {
            EXPECT_TRUE(kept.empty()) << "a scope left without timers is dropped";
        }
    }
}

// Timers are judged one by one, so a stale neighbour doesn't take the scope with it. Of the three,
// the one seen 20 days ago exceeds the 14-day limit and goes; the other two stay, each on a map of
// its own zone.
TEST(FieldBossTimers, OnlyTheStaleTimersOfAScopeGo) {
    TimerScopes scopes{{"KR:1001",
                        {{kVerteronBoss, seen_recently()},
                         {2400017, seen_recently(kAltgard)},
                         {2100040, BossTimer{kVerteron, 0, kNow - 20 * kDay, false}}}}};
    auto kept = filter_field_boss_timers(scopes, kNow);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept["KR:1001"].size(), 2u);
    EXPECT_EQ(kept["KR:1001"].count(2100040), 0u);
}

// Parsing checks the form and leaves plausibility to the filter: boss code -7 and map -1 are
// accepted here. Unknown members such as "extra" and "other" are skipped, and a missing "shared"
// reads as false.
TEST(FieldBossTimers, FileShape) {
    auto parsed = parse_field_boss_timers(
        R"({"scopes":{"EU:1301":{"2100003":{"mapId":1010,"spawnAtMs":5,"seenAtMs":6,"shared":true},)"
        R"("-7":{"mapId":-1,"spawnAtMs":0,"seenAtMs":1,"extra":0}}},"other":1})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["EU:1301"][2100003], (BossTimer{1010, 5, 6, true}));
    EXPECT_EQ((*parsed)["EU:1301"][-7], (BossTimer{-1, 0, 1, false}));

    // One bad entry fails the whole parse rather than being skipped. The map id 4294967296 is
    // 2^32, too large for the 32-bit field, and must be refused rather than wrapped to 0.
    const char* bad[] = {
        "",
        "{}",                                                              // no "scopes"
        R"({"scopes":[]})",                                                // not an object
        R"({"scopes":{"EU:1301":{"x":{"mapId":1,"spawnAtMs":0,"seenAtMs":1}}}})",         // code not a number
        R"({"scopes":{"EU:1301":{"1":{"spawnAtMs":0,"seenAtMs":1}}}})",                   // no mapId
        R"({"scopes":{"EU:1301":{"1":{"mapId":1,"spawnAtMs":"0","seenAtMs":1}}}})",       // wrong type
        R"({"scopes":{"EU:1301":{"1":{"mapId":1,"spawnAtMs":0,"seenAtMs":1,"shared":1}}}})",
        R"({"scopes":{"EU:1301":{"1":{"mapId":4294967296,"spawnAtMs":0,"seenAtMs":1}}}})",
        R"({"scopes":{},"scopes":{}})",                                    // duplicate key
        R"({"scopes":{}} [])",                                             // trailing data
    };
    for (const char* text : bad) EXPECT_FALSE(parse_field_boss_timers(text)) << text;
}

// Text that isn't a decimal number from 1 to 65535 gives the default opcode 401, so a damaged
// override file can't leave the opcode at 0.
TEST(FieldBossTimers, OpcodeOverride) {
    struct Case {
        const char* text;
        uint16_t expected;
    };
    // Surrounding white space and a plus sign are accepted, but a space between digits is not. The
    // last literal is split in two because a hex escape takes in every hex digit after it, so an
    // unsplit "\x80403" would be read as one escape.
    const Case cases[] = {
        {" 402\n", 402}, {"\t+402\r\n", 402}, {"65535", 65535}, {"0", 401},    {"-402", 401},
        {"65536", 401},  {"0x192", 401},      {"abc", 401},     {"", 401},     {"4 02", 401},
        {"\xE3\x80\x80" "403", 403},  // ideographic space
    };
    for (const auto& c : cases) EXPECT_EQ(parse_field_boss_opcode(c.text), c.expected) << c.text;
}

TEST(FieldBossTimers, LoadInstallsTheStore) {
    auto folder = fresh_folder("timers");
    LogCapture log(folder);

    // Missing files: no timers, opcode 401, nothing logged.
    load_field_boss_timers(folder, kNow);
    {
        std::lock_guard lock(field_boss_timers_mutex());
        const auto& store = field_boss_timers();
        EXPECT_TRUE(store.initialised);
        EXPECT_TRUE(store.timers.empty());
        EXPECT_EQ(store.timer_opcode, 401);
        EXPECT_EQ(store.timers_file, folder / "field_boss_timers_v2.json");
        EXPECT_EQ(store.data_folder, folder);
        // Loading counts as a save, so the interval between saves starts here and a save right
        // after a load writes nothing.
        EXPECT_EQ(store.last_save_ms, kNow);
        EXPECT_FALSE(store.bound_scope);
        EXPECT_FALSE(store.changed);
    }
    EXPECT_TRUE(log.matching("field_boss").empty());

    // Good files.
    const std::string timers = R"({"scopes":{"EU:1301":{"2100003":{"mapId":1010,"spawnAtMs":0,"seenAtMs":)" +
                               std::to_string(kNow - 1000) + R"(}},"Mars:1":{}}})";
    // The file also holds the scope "Mars:1", which names no region. Loading filters what it
    // parsed, so one scope is expected in the store.
    write_file(folder / "field_boss_timers_v2.json", timers);
    write_file(folder / "field_boss_opcode.txt", "402\n");
    load_field_boss_timers(folder, kNow);
    {
        std::lock_guard lock(field_boss_timers_mutex());
        const auto& store = field_boss_timers();
        ASSERT_EQ(store.timers.size(), 1u);
        EXPECT_EQ(store.timers.at("EU:1301").at(kVerteronBoss).seenAtMs, kNow - 1000);
        EXPECT_EQ(store.timer_opcode, 402);
    }

    // The store outlives this test; without the reset, its timers, opcode and folder would carry
    // over into the next one.
    std::lock_guard lock(field_boss_timers_mutex());
    field_boss_timers() = FieldBossTimerStore{};
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no specified order, so sorting makes the result
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// A timers file that can't be used is renamed, not deleted or overwritten, so its data can still
// be recovered by hand. The load then goes on with no timers and logs one warning that names the
// kept file.
TEST(FieldBossTimers, ATimersFileThatDoesNotLoadIsKeptAside) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"cut", R"({"scopes":{"EU:1301":{"2100003":{"mapId":1010,)"},
        {"oversized", std::string(5u << 20, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = fresh_folder(std::string("keep_") + c.name);
        logging::LogCapture log{logging::Level::Info};
        write_file(folder / kFieldBossTimersFileName, c.text);
        load_field_boss_timers(folder, kNow);
        {
            std::lock_guard lock(field_boss_timers_mutex());
            EXPECT_TRUE(field_boss_timers().timers.empty());
        }
        const auto names = names_in(folder);
        // A single name means the bad file was moved: a copy would leave the original beside it.
        ASSERT_EQ(names.size(), 1u);
        const std::string prefix = "field_boss_timers_v2.json.corrupt-";
        ASSERT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
        EXPECT_TRUE(std::all_of(names[0].begin() + static_cast<std::ptrdiff_t>(prefix.size()), names[0].end(),
                                [](char ch) { return ch >= '0' && ch <= '9'; }));
        // EXPECT_TRUE over == keeps a mismatch from printing the contents, which for the oversized
        // case are 5 << 20, or 5242880, bytes.
        EXPECT_TRUE(read_file(folder / names[0]) == c.text) << "kept byte for byte";
        const auto warned = log.matching("[STARTUP_FILE] field_boss_timers_v2.json ignored: ");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].rfind("WARN store::field_boss_timers - ", 0), 0u) << warned[0];
        EXPECT_TRUE(warned[0].ends_with("; kept as " + names[0])) << warned[0];

        // The next save writes a fresh file beside the kept one.
        {
            std::lock_guard lock(field_boss_timers_mutex());
            upsert_field_boss_timer(field_boss_timers(), kVerteronBoss, seen_recently());
        }
        // The load set the last save time to kNow, so 30 seconds later is late enough for the save
        // to write.
        save_field_boss_timers(kNow + 30'000);
        const auto saved = parse_field_boss_timers(read_file(folder / kFieldBossTimersFileName));
        ASSERT_TRUE(saved) << saved.error();
        // With no server scope bound, timers are filed under "unbound", a key that the filter
        // itself refuses.
        EXPECT_EQ(saved->at("unbound").at(kVerteronBoss), seen_recently());
        EXPECT_TRUE(read_file(folder / names[0]) == c.text);
    }

    // A missing file moves nothing and says nothing.
    auto folder = fresh_folder("keep_missing");
    logging::LogCapture log{logging::Level::Info};
    load_field_boss_timers(folder, kNow);
    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_TRUE(log.matching("field_boss_timers").empty());
    std::lock_guard lock(field_boss_timers_mutex());
    field_boss_timers() = FieldBossTimerStore{};
}

TEST(FieldBossTimers, LocalServerScope) {
    struct Case {
        std::optional<ServerId> server;
        std::optional<std::string> region;
        std::optional<std::string> key;
    };
    // A Global id decides the region by itself, even against the stored one: 1301 with "KR" gives
    // EU, and 2405 with "TW" gives LA. An id such as 1005 needs a stored region that has that
    // server; otherwise there is no scope.
    const Case cases[] = {
        {std::nullopt, "EU", std::nullopt},
        {1301, std::nullopt, "EU:1301"},  // a Global id implies its region
        {1301, "KR", "EU:1301"},
        {2405, "TW", "LA:2405"},
        {1005, "KR", "KR:1005"},
        {1005, std::nullopt, std::nullopt},
        {1019, "TW", std::nullopt},  // not a server of the region
        {1005, "Mars", std::nullopt},
    };
    for (const auto& c : cases) {
        auto store = new_data_storage();
        store->data.local_server_id = c.server;
        store->data.region = c.region;
        const auto scope = local_server_scope(*store);
        // The scope is flattened to a "region:id" string so that one comparison covers both fields
        // and the case without a scope.
        EXPECT_EQ(scope ? std::optional(scope->region + ":" + std::to_string(scope->server_id)) : std::nullopt, c.key)
            << c.server.value_or(0) << " " << c.region.value_or("-");
    }
}

// The result tells whether the timer changed in a way that matters, not whether it was stored. A
// sighting at 99 loses to the one at 100, and a shared timer with an equal sighting time doesn't
// replace a local one.
TEST(FieldBossTimers, UpsertRefusesOlderSightingsAndSharedOverLocal) {
    FieldBossTimerStore timers;
    EXPECT_TRUE(upsert_field_boss_timer(timers, 7, BossTimer{1010, 500, 100, false}));
    EXPECT_FALSE(upsert_field_boss_timer(timers, 7, BossTimer{1010, 900, 99, false}));   // seen earlier
    EXPECT_FALSE(upsert_field_boss_timer(timers, 7, BossTimer{1010, 900, 100, true}));   // shared over local
    EXPECT_FALSE(upsert_field_boss_timer(timers, 7, BossTimer{1010, 500, 200, false}));  // same spawn: stored, unchanged
    // The sighting time moved from 100 to 200 although the last call returned false, because the
    // spawn time of 500 stayed the same.
    EXPECT_EQ(timers.timers.at("unbound").at(7).seenAtMs, 200);
    EXPECT_TRUE(timers.changed);
    timers.bound_scope = gamedata::ServerScope{"EU", 1301};
    EXPECT_EQ(timer_scope_key(timers), "EU:1301");
}

TEST(FieldBossTimers, SaveAndOpcodeMoveWriteTheirFiles) {
    auto folder = fresh_folder("fbt_save");
    load_field_boss_timers(folder, 1'000'000);
    {
        std::lock_guard lock(field_boss_timers_mutex());
        upsert_field_boss_timer(field_boss_timers(), 2100003, BossTimer{1010, 2'000'000, 1'000'000, false});
    }
    save_field_boss_timers(1'010'000);  // within 30 s of the last save
    EXPECT_FALSE(std::filesystem::exists(folder / kFieldBossTimersFileName));
    // This is exactly 30 seconds after the load at 1'000'000. The skipped save at 1'010'000 didn't
    // restart the interval, or only 20 seconds would have passed.
    save_field_boss_timers(1'030'000);
    const auto parsed = parse_field_boss_timers(read_file(folder / kFieldBossTimersFileName));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("unbound").at(2100003).spawnAtMs, 2'000'000);

    {
        logging::LogCapture log{logging::Level::Info};
        // The opcode file is written at once, without waiting for the save interval. The folder
        // had no such file, so the load left 401 and 402 counts as a move.
        remember_field_boss_timer_opcode(402);
        EXPECT_EQ(read_file(folder / kFieldBossOpcodeFileName), "402");
        const auto moved = log.matching("[FIELD_BOSS_TIMER] opcode moved to ");
        ASSERT_EQ(moved.size(), 1u);
        // The log shows the opcode as four hex digits, 402 being 0x0192, while the file holds it
        // in decimal, the form parse_field_boss_opcode reads.
        EXPECT_EQ(moved[0], "WARN store::field_boss_timers - [FIELD_BOSS_TIMER] opcode moved to 0192");
        remember_field_boss_timer_opcode(402);  // no move
        EXPECT_EQ(log.matching("opcode moved").size(), 1u);
    }
    remember_field_boss_timer_opcode(0x0A0B);
    // 0x0A0B is 10 * 256 + 11 = 2571, and the new value replaces the old text instead of being
    // added to it.
    EXPECT_EQ(read_file(folder / kFieldBossOpcodeFileName), "2571");
    bind_field_boss_scope(gamedata::ServerScope{"EU", 1301});
    std::lock_guard lock(field_boss_timers_mutex());
    field_boss_timers() = FieldBossTimerStore{};
}

}  // namespace
}  // namespace store
