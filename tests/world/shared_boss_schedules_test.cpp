/*
 * Covers the exchange of boss timers between clients of one server, in both directions. Outgoing,
 * fresh local sightings are picked from the timer store, written as an envelope and removed once
 * uploaded; incoming, an envelope is parsed strictly, checked against the bound scope and merged
 * into the store as shared timers. The store is common to the process and guarded by one mutex, so
 * reset_store() prepares it at the start of a test, and each direct access takes the lock.
 */
#include "world/shared_boss_schedules.h"

#include <gtest/gtest.h>

#include <mutex>

#include "store/field_boss_timers.h"
#include "time_support.h"

namespace world {
namespace {

constexpr int64_t kDay = 86'400'000;
// A Verteron boss, its map, an Altgard map.
constexpr int32_t kVerteronBoss = 2100003;
constexpr int32_t kVerteronMap = 1010;
constexpr int32_t kAltgardMap = 1110;

// Its timers are stored under the key "EU:1301".
const gamedata::ServerScope kScope{"EU", 1301};

// A fresh timer store bound to `scope`, holding `sightings`.
void reset_store(std::optional<gamedata::ServerScope> scope, std::vector<store::LocalSighting> sightings = {}) {
    std::lock_guard lock(store::field_boss_timers_mutex());
    auto& timers = store::field_boss_timers();
    timers = store::FieldBossTimerStore{};
    timers.initialised = true;
    timers.bound_scope = std::move(scope);
    // Sightings are keyed by code, so a second one with the same code would replace the first.
    // Their initialisers read spawn, seen, code, map, whereas a SharedEntry reads code, map,
    // spawn, seen.
    for (const auto& sighting : sightings) timers.local_sightings[sighting.code] = sighting;
}

store::TimerScopes stored_timers() {
    // The tests get a copy made under the lock, so indexing it with a missing key adds nothing to
    // the store.
    std::lock_guard lock(store::field_boss_timers_mutex());
    return store::field_boss_timers().timers;
}

TEST(SharedBossSchedules, EnvelopeIsWrittenCompactInKeyOrder) {
    // The zero and negative numbers show that writing and reading do not judge values; the merge
    // does that later.
    Envelope envelope{"EU", 1301, {{kVerteronBoss, kVerteronMap, 0, kNow}, {-5, 7, -1, 2}}};
    EXPECT_EQ(serialize_envelope(envelope),
              R"({"region":"EU","serverId":1301,"entries":[{"code":2100003,"mapId":1010,"spawnAtMs":0,)"
              R"("seenAtMs":1800000000000},{"code":-5,"mapId":7,"spawnAtMs":-1,"seenAtMs":2}]})");
    auto back = parse_envelope(serialize_envelope(envelope));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->region, "EU");
    EXPECT_EQ(back->serverId, 1301);
    EXPECT_EQ(back->entries, envelope.entries);
}

TEST(SharedBossSchedules, EnvelopeReaderIsStrict) {
    // Unknown keys are ignored, both in the envelope and in an entry; only the known ones are held
    // to their form.
    auto extra = parse_envelope(
        R"({"region":"EU","serverId":1,"entries":[{"code":1,"mapId":2,"spawnAtMs":3,"seenAtMs":4,"x":[]}],"y":null})");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(extra->entries.size(), 1u);

    // One faulty entry refuses the whole envelope. The code 2147483648 is one above the largest
    // 32-bit signed value.
    const char* refused[] = {
        R"({"region":"EU","serverId":1})",                                           // no entries
        R"({"serverId":1,"entries":[]})",                                            // no region
        R"({"region":"EU","serverId":1,"entries":[],"region":"EU"})",               // key twice
        R"({"region":"EU","serverId":65536,"entries":[]})",                          // not 16-bit
        R"({"region":"EU","serverId":-1,"entries":[]})",
        R"({"region":"EU","serverId":1,"entries":{}})",
        R"({"region":"EU","serverId":1,"entries":[{"code":1,"mapId":2,"spawnAtMs":3}]})",
        R"({"region":"EU","serverId":1,"entries":[{"code":2147483648,"mapId":2,"spawnAtMs":3,"seenAtMs":4}]})",
        R"({"region":"EU","serverId":1,"entries":[{"code":1,"mapId":2,"spawnAtMs":3.5,"seenAtMs":4}]})",
        R"({"region":"EU","serverId":1,"entries":[1]})",
        R"([])",
        R"({"region":"EU","serverId":1,"entries":[]} x)",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_envelope(text)) << text;
}

TEST(SharedBossSchedules, ScopeMustMatchExactly) {
    EXPECT_TRUE(check_envelope_scope({"EU", 1301, {}}, kScope));
    // The region is compared with its case, so "eu" is as foreign as "TW".
    for (const Envelope& other : {Envelope{"eu", 1301, {}}, Envelope{"EU", 1302, {}}, Envelope{"TW", 1301, {}}}) {
        auto checked = check_envelope_scope(other, kScope);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "snapshot scope mismatch");
    }
}

TEST(SharedBossSchedules, OnlyFreshSightingsOfTheBoundScopeAreShared) {
    // A sighting may be up to 300,000 ms old or 120,000 ms ahead, both limits included, so codes 1
    // and 3 pass while 2 and 4 miss by one millisecond.
    reset_store(kScope, {{0, kNow - 300'000, 1, 10},
                         {0, kNow - 300'001, 2, 10},
                         {5, kNow + 120'000, 3, 10},
                         {0, kNow + 120'001, 4, 10}});
    auto shared = sightings_to_share(kScope, kNow);
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[0], (SharedEntry{1, 10, 0, kNow - 300'000}));
    EXPECT_EQ(shared[1], (SharedEntry{3, 10, 5, kNow + 120'000}));
    EXPECT_TRUE(sightings_to_share({"EU", 1302}, kNow).empty());
    // With no scope bound, even a sighting made right now is not shared.
    reset_store(std::nullopt, {{0, kNow, 1, 10}});
    EXPECT_TRUE(sightings_to_share(kScope, kNow).empty());
}

TEST(SharedBossSchedules, ARenewedSightingStaysQueued) {
    reset_store(kScope, {{0, kNow, 1, 10}, {0, kNow, 2, 10}});
    auto uploaded = sightings_to_share(kScope, kNow);
    {
        std::lock_guard lock(store::field_boss_timers_mutex());
        // The uploaded copy of code 2 still says kNow, so it no longer matches the store. Removing
        // by code alone would lose the renewed sighting before it was ever sent.
        store::field_boss_timers().local_sightings[2].seenAtMs = kNow + 1;  // the packet renewed it
    }
    remove_shared_sightings({"EU", 1302}, uploaded);  // another scope: nothing goes
    {
        std::lock_guard lock(store::field_boss_timers_mutex());
        EXPECT_EQ(store::field_boss_timers().local_sightings.size(), 2u);
    }
    remove_shared_sightings(kScope, uploaded);
    // This lock stays until the end of the test because `left` refers straight into the store.
    std::lock_guard lock(store::field_boss_timers_mutex());
    const auto& left = store::field_boss_timers().local_sightings;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, 2);
}

TEST(SharedBossSchedules, MergeKeepsEntriesInsideTheWindows) {
    struct Case {
        const char* name;
        SharedEntry entry;
        bool merged;
    };
    // The seen time may lie from 14 days back to 2 minutes ahead, the spawn from 8 days back to 30
    // days ahead, limits included. A spawn of 0 means unknown and skips its window, but a seen
    // time of 0 is refused. The map must also belong to the boss's zone.
    const Case cases[] = {
        {"plain", {kVerteronBoss, kVerteronMap, kNow + kDay, kNow - 1000}, true},
        {"spawn unknown", {kVerteronBoss, kVerteronMap, 0, kNow - 1000}, true},
        {"boss of another zone", {kVerteronBoss, kAltgardMap, 0, kNow - 1000}, false},
        {"seen at 0", {kVerteronBoss, kVerteronMap, 0, 0}, false},
        {"seen 14 days ago", {kVerteronBoss, kVerteronMap, 0, kNow - 14 * kDay}, true},
        {"seen longer ago", {kVerteronBoss, kVerteronMap, 0, kNow - 14 * kDay - 1}, false},
        {"seen 2 minutes ahead", {kVerteronBoss, kVerteronMap, 0, kNow + 120'000}, true},
        {"seen further ahead", {kVerteronBoss, kVerteronMap, 0, kNow + 120'001}, false},
        {"spawn 8 days back", {kVerteronBoss, kVerteronMap, kNow - 8 * kDay, kNow}, true},
        {"spawn further back", {kVerteronBoss, kVerteronMap, kNow - 8 * kDay - 1, kNow}, false},
        {"spawn 30 days ahead", {kVerteronBoss, kVerteronMap, kNow + 30 * kDay, kNow}, true},
        {"spawn further ahead", {kVerteronBoss, kVerteronMap, kNow + 30 * kDay + 1, kNow}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh store, a timer merged by one case would still be there when the next
        // expects none.
        reset_store(kScope);
        merge_shared_boss_timers(kScope, {c.entry}, kNow);
        auto timers = stored_timers();
        if (!c.merged) {
            // A refused entry must not even leave an empty map behind for its scope.
            EXPECT_TRUE(timers.empty());
            continue;
        }
        ASSERT_EQ(timers["EU:1301"].count(c.entry.code), 1u);
        EXPECT_EQ(timers["EU:1301"][c.entry.code],
                  (store::BossTimer{c.entry.mapId, c.entry.spawnAtMs, c.entry.seenAtMs, true}));
    }
}

TEST(SharedBossSchedules, MergeNeedsTheBoundScopeAndAtMost200Entries) {
    const SharedEntry entry{kVerteronBoss, kVerteronMap, 0, kNow};
    reset_store(kScope);
    // One entry too many drops the whole batch; it is not cut down to 200.
    merge_shared_boss_timers(kScope, std::vector<SharedEntry>(201, entry), kNow);
    EXPECT_TRUE(stored_timers().empty());
    merge_shared_boss_timers({"EU", 1302}, {entry}, kNow);
    EXPECT_TRUE(stored_timers().empty());
    merge_shared_boss_timers(kScope, std::vector<SharedEntry>(200, entry), kNow);
    // This counts scopes, not bosses; the 200 equal entries also share a single code.
    EXPECT_EQ(stored_timers().size(), 1u);
}

TEST(SharedBossSchedules, ASharedTimerNeverOverridesALocalOneOfTheSameTime) {
    reset_store(kScope);
    {
        std::lock_guard lock(store::field_boss_timers_mutex());
        // The local timer has the odd spawn 5 so that it can be told from the shared one.
        store::upsert_field_boss_timer(store::field_boss_timers(), kVerteronBoss, {kVerteronMap, 5, kNow, false});
    }
    merge_shared_boss_timers(kScope, {{kVerteronBoss, kVerteronMap, kNow + kDay, kNow}}, kNow);
    EXPECT_EQ(stored_timers()["EU:1301"][kVerteronBoss], (store::BossTimer{kVerteronMap, 5, kNow, false}));
    // Seen one millisecond later, the shared timer now wins and replaces spawn, seen time and
    // shared flag together.
    merge_shared_boss_timers(kScope, {{kVerteronBoss, kVerteronMap, kNow + kDay, kNow + 1}}, kNow);
    EXPECT_EQ(stored_timers()["EU:1301"][kVerteronBoss], (store::BossTimer{kVerteronMap, kNow + kDay, kNow + 1, true}));
}

}  // namespace
}  // namespace world
