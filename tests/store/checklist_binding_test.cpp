/*
 * Drives the checklist state through its life: binding a character, applying updates, releasing
 * the binding at a new login, attaching persistent IDs and merging renamed records. Activation
 * turns region, server and nickname into the key of the active record; updates then land on that
 * record or in a shared map keyed by account, region and server. Applied updates are also
 * journalled in recent_updates, so a release can take the latest ones back and queue them for the
 * next character. Times are passed in as offsets from kT, and the order of those times decides
 * which calls count. The last tests use a whole store.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "logging/logger.h"
#include "store/checklist.h"
#include "store/data_storage.h"
#include "store/identities.h"

namespace store {
namespace {

constexpr int64_t kT = 1'700'000'000'000;

// The final flag decides where a reading is stored: false puts it on the bound character, true in
// the scope that characters of one account, region and server share.
SetReading own(std::string key, uint64_t value) { return SetReading{std::nullopt, std::move(key), value, 0, false}; }
SetReading shared(std::string key, uint64_t value) { return SetReading{std::nullopt, std::move(key), value, 0, true}; }

// Needs an active binding: dereferencing an empty active_key is undefined behaviour. The record is
// looked up afresh, so the result follows a change of binding.
ChecklistCharacter& bound(ChecklistState& c) { return c.characters.at(*c.active_key); }

// The scope key is a JSON array without spaces. Escaping matters because an account label may hold
// a quote, which would otherwise blur where one part ends and the next begins.
TEST(ChecklistApply, ScopeKeyIsCompactJson) {
    ChecklistCharacter c;
    c.account = "M\"ain";
    c.region = "EU";
    c.server_id = 2001;
    EXPECT_EQ(checklist_scope_key(c), R"(["M\"ain","EU",2001])");
}

TEST(ChecklistApply, SharedReadingsLandInTheScopeAndOwnOnTheCharacter) {
    ChecklistState c;
    activate_checklist_character(c, "eu", 2001, "Arin", kT);
    submit_checklist_update(c, UpdateList{{own("a", 1), shared("b", 2)}}, kT + 1);  // EU: resource lists dropped
    EXPECT_TRUE(bound(c).readings.empty());
    // One batch is split by flag: "a" goes to the character and "b" to the scope. The scope key
    // shows "Main", the account label a new record starts with.
    submit_checklist_update(c, PacketBatch{{own("a", 1), shared("b", 2)}, 0x1234}, kT + 2);
    EXPECT_EQ(bound(c).readings.at("a").value, 1);
    // The fourth field is the time the reading was seen, taken from the submit call.
    EXPECT_EQ(c.shared.at(R"(["Main","EU",2001])").at("b"), (Reading{2, std::nullopt, 0, kT + 2, std::nullopt}));

    // Region gates: a KR batch changes nothing; a NAW resource list applies.
    ChecklistState kr;
    activate_checklist_character(kr, "KR", 1001, "Arin", kT);
    submit_checklist_update(kr, PacketBatch{{own("a", 1)}, 0x1234}, kT + 1);
    EXPECT_TRUE(bound(kr).readings.empty());
    // KR is the reverse of EU: the batch above was ignored, while the same reading sent as a
    // resource list is stored.
    submit_checklist_update(kr, UpdateList{{own("a", 1)}}, kT + 2);
    EXPECT_EQ(bound(kr).readings.size(), 1u);
    ChecklistState naw;
    activate_checklist_character(naw, "NAW", 2101, "Arin", kT);
    submit_checklist_update(naw, UpdateList{{own("a", 3)}}, kT + 1);
    EXPECT_EQ(bound(naw).readings.at("a").value, 3);
}

// A reading is compared with the stored one by time, so the value from kT + 50 cannot replace the
// one from kT + 100. The record's own seen time still moves up to kT + 50, because the character
// was seen then.
TEST(ChecklistApply, StaleReadingDroppedButSeenStillRaised) {
    ChecklistState c;
    activate_checklist_character(c, "EU", 2001, "Arin", kT);
    bound(c).readings["a"] = Reading{5, std::nullopt, 0, kT + 100, std::nullopt};
    apply_checklist_update(c, own("a", 9), kT + 50);
    EXPECT_EQ(bound(c).readings.at("a").value, 5);
    EXPECT_EQ(bound(c).seen_at_ms, kT + 50);
    // A value past 64 signed bits is dropped too.
    apply_checklist_update(c, own("b", uint64_t{1} << 63), kT + 60);
    EXPECT_FALSE(bound(c).readings.contains("b"));
}

// Some batches replace a whole group of keys. The group is cleared first and the items are added
// afterwards; in the other order pass_3 would be wiped along with pass_1 and pass_2.
TEST(ChecklistApply, PassAndAttendanceClearsBeforeTheirItems) {
    ChecklistState c;
    activate_checklist_character(c, "NAE", 2101, "Arin", kT);
    const std::string scope = checklist_scope_key(bound(c));
    bound(c).readings = {{"pass_1", {}}, {"pass_2", {}}, {"other", {}}};
    c.shared[scope] = {{"attendance_1", {}}, {"keep", {}}};
    submit_checklist_update(c, PacketBatch{{own("pass_3", 1)}, 0x24E3}, kT + 1);
    // What remains is "other", outside the group, and the new pass_3.
    EXPECT_EQ(bound(c).readings.size(), 2u);
    EXPECT_TRUE(bound(c).readings.contains("pass_3"));
    // A batch without items still clears: attendance_1 leaves the shared scope while "keep" stays.
    submit_checklist_update(c, PacketBatch{{}, 0x8356}, kT + 2);
    EXPECT_EQ(c.shared.at(scope).size(), 1u);
    EXPECT_TRUE(c.shared.at(scope).contains("keep"));
}

// A purchase is added to a shop reading once that shop's status has been applied under the current
// binding, which applied_shop_keys records as scope plus key. Here the status says 1 and the
// purchase adds 2, giving 3.
TEST(ChecklistApply, ShopMarkersAndPurchases) {
    ChecklistState c;
    activate_checklist_character(c, "EU", 2001, "Arin", kT);
    const std::string scope = checklist_scope_key(bound(c));
    submit_checklist_update(c, PacketBatch{{SetReading{10, "shop_7", 1, 0, true}}, 0x1234}, kT + 1);
    EXPECT_TRUE(c.applied_shop_keys.contains(scope + ":shop_7"));
    submit_checklist_update(c, ShopPurchases{{{7, 2}}}, kT + 2);
    EXPECT_EQ(c.shared.at(scope).at("shop_7").value, 3);
    // After a new login's status the purchase changes nothing.
    release_checklist_binding(c, kT + 2500);
    activate_checklist_character(c, "EU", 2001, "Arin", kT + 2600);
    // The stored 3 survived the login, but its marker did not. Adding 2 again could count a
    // purchase the next status already includes, so the value must stay 3.
    submit_checklist_update(c, ShopPurchases{{{7, 2}}}, kT + 2700);
    EXPECT_EQ(c.shared.at(scope).at("shop_7").value, 3);
}

// A new character's first packets can arrive before the release that ends the old binding. The
// release takes them off the old record and queues them, so the next activation can give them to
// the right character.
TEST(ChecklistRelease, LoginBurstRollsBackToTheNextCharacter) {
    ChecklistState c;
    activate_checklist_character(c, "EU", 2001, "Old", kT);
    submit_checklist_update(c, PacketBatch{{own("early", 1)}, 0x1234}, kT + 1000);
    // The new login's burst still lands on the old binding: no shared scope before it.
    submit_checklist_update(c, PacketBatch{{own("abyss", 7), shared("s", 1)}, 0xA9FF}, kT + 3000);
    submit_checklist_update(c, PacketBatch{{own("after", 2)}, 0x1234}, kT + 3500);
    // Everything from the batch at kT + 3000 on is undone, while "early" from kT + 1000 stays with
    // the old character.
    release_checklist_binding(c, kT + 4000);
    EXPECT_FALSE(c.active_key);
    EXPECT_TRUE(c.recent_updates.empty());
    const auto& old = c.characters.at("EU:2001:OLD");
    EXPECT_TRUE(old.readings.contains("early"));
    EXPECT_FALSE(old.readings.contains("abyss"));
    EXPECT_FALSE(old.readings.contains("after"));
    // The scope did not exist before the burst, so the rollback removes it whole instead of
    // leaving an empty entry.
    EXPECT_FALSE(c.shared.contains(R"(["Main","EU",2001])"));
    // The queue holds whole updates, not single readings: three readings arrived in two batches.
    ASSERT_EQ(c.queued_updates.size(), 2u);
    EXPECT_EQ(c.queued_updates[0].at_ms, kT + 3000);

    activate_checklist_character(c, "EU", 2001, "New", kT + 5000);
    const auto& next = c.characters.at("EU:2001:NEW");
    // Replay keeps the original arrival time, not the activation time of kT + 5000.
    EXPECT_EQ(next.readings.at("abyss").seen_at_ms, kT + 3000);
    EXPECT_EQ(next.readings.at("after").value, 2);
    EXPECT_TRUE(c.shared.at(R"(["Main","EU",2001])").contains("s"));
}

// Here the activation came first and the release 1,500 ms later, so both belong to the same login.
// The binding and its readings stay, and just the journal is emptied, which stops a later release
// from taking those readings back.
TEST(ChecklistRelease, WithinTwoSecondsOfTheBindingKeepsIt) {
    ChecklistState c;
    activate_checklist_character(c, "EU", 2001, "Arin", kT);
    submit_checklist_update(c, PacketBatch{{own("abyss", 7)}, 0xA9FF}, kT + 500);
    release_checklist_binding(c, kT + 1500);
    EXPECT_EQ(c.active_key, "EU:2001:ARIN");
    EXPECT_TRUE(c.recent_updates.empty());
    EXPECT_TRUE(bound(c).readings.contains("abyss"));
    // An older release is ignored; the held queue keeps only the last 2,000 ms.
    c.active_key.reset();
    c.queued_updates = {{own("x", 1), kT + 1400}, {own("y", 1), kT + 1700}};
    // This is 1 ms before the release already handled at kT + 1500, so the queue is left
    // untouched.
    release_checklist_binding(c, kT + 1499);
    EXPECT_EQ(c.queued_updates.size(), 2u);
    // At kT + 3500 "x" is 2,100 ms old and goes, while "y" is 1,800 ms old and stays.
    release_checklist_binding(c, kT + 3500);
    ASSERT_EQ(c.queued_updates.size(), 1u);
    EXPECT_EQ(c.queued_updates[0].at_ms, kT + 1700);
}

// Region and nickname are normalised before the key is built. An unknown region, server 0, an
// overlong name or a blank one is refused, and a refusal still drops the previous binding and the
// queue, so nothing is credited to the wrong character.
TEST(ChecklistActivation, KeysAndRefusals) {
    struct Case {
        std::string region;
        uint16_t server;
        std::string nickname;
        std::optional<std::string> key;
    } cases[] = {
        {"kr", 1001, "  Arin ", "KR:1001:ARIN"},
        {"eu", 2012, "Straße", "EU:2012:STRASSE"},
        {"NAE", 2101, "élan", "NAE:2101:ÉLAN"},
        {"Mars", 2101, "Arin", std::nullopt},
        {"EU", 0, "Arin", std::nullopt},
        {"EU", 2001, std::string(129, 'a'), std::nullopt},
        {"EU", 2001, " \t ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nickname);
        ChecklistState state;
        state.active_key = "EU:1:PREVIOUS";
        state.queued_updates.push_back({own("a", 1), kT});
        activate_checklist_character(state, c.region, c.server, c.nickname, kT);
        EXPECT_EQ(state.active_key, c.key);
        EXPECT_TRUE(state.queued_updates.empty());
        EXPECT_EQ(state.characters.size(), c.key ? 1u : 0u);
        if (c.key) {
            // The queued reading carries the activation's own time, so it is inside the replay
            // window and lands on the new record.
            EXPECT_EQ(state.characters.at(*c.key).readings.size(), 1u);
        }
    }
}

// Held updates from 15,000 ms before to 2,000 ms after the binding are
// replayed at their own times; the others are dropped.
TEST(ChecklistActivation, ReplayWindowEdges) {
    ChecklistState c;
    // The two pairs sit on a window edge and 1 ms beyond it, which pins both limits as inclusive.
    c.queued_updates = {{own("before_15000", 1), kT - 15'000}, {own("before_15001", 1), kT - 15'001},
                        {own("after_2000", 1), kT + 2'000}, {own("after_2001", 1), kT + 2'001}};
    activate_checklist_character(c, "NAE", 2101, "Arin", kT);
    EXPECT_TRUE(c.queued_updates.empty());
    const Readings& readings = bound(c).readings;
    EXPECT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings.at("before_15000").seen_at_ms, kT - 15'000);
    EXPECT_EQ(readings.at("after_2000").seen_at_ms, kT + 2'000);
    EXPECT_EQ(bound(c).seen_at_ms, kT + 2'000);  // raised by the later reading
}

// Spelling does not split a character: both activations reach one record under the upper-cased
// key, and the nickname shown is the latest spelling, trimmed.
TEST(ChecklistActivation, SameRecordOtherCaseAndTheLimit) {
    logging::LogCapture log;
    ChecklistState c;
    activate_checklist_character(c, "kr", 1001, "  Arin", kT);
    activate_checklist_character(c, "KR", 1001, "arin", kT + 10);
    ASSERT_EQ(c.characters.size(), 1u);
    EXPECT_EQ(c.characters.at("KR:1001:ARIN").nickname, "arin");
    // The log line prints the region as it was passed in, not the normalised "KR".
    EXPECT_EQ(log.matching("[CHECKLIST_BIND] region=kr server=1001 readings=0").size(), 1u);
    EXPECT_EQ(log.matching("[CHECKLIST_BIND]").size(), 1u);  // the same key again: no line

    // Earlier than the binding: nothing changes.
    c.queued_updates.push_back({own("a", 1), kT});
    activate_checklist_character(c, "KR", 1001, "Other", kT + 5);
    EXPECT_EQ(c.active_key, "KR:1001:ARIN");
    EXPECT_EQ(c.queued_updates.size(), 1u);

    // Fills the map up to its limit of 128 records, counting the one that is already there.
    for (int i = 1; c.characters.size() < 128; ++i) {
        c.characters["EU:2001:N" + std::to_string(i)] = ChecklistCharacter{};
    }
    // A new name at the limit gets no record, and it also ends the old binding; keeping "ARIN"
    // active would file the new character's readings under it.
    activate_checklist_character(c, "KR", 1001, "Another", kT + 20);
    EXPECT_FALSE(c.active_key);
    EXPECT_TRUE(c.queued_updates.empty());
    EXPECT_EQ(c.characters.size(), 128u);
    // The limit applies to new records, so a character that already has one can still be bound.
    activate_checklist_character(c, "KR", 1001, "ARIN", kT + 30);
    EXPECT_EQ(c.active_key, "KR:1001:ARIN");
}

// A repeated activation of the same character must not lose the journal or the shop markers, or a
// rollback and later purchases would stop working. Another character empties both, since they
// describe the previous binding.
TEST(ChecklistActivation, ReactivationKeepsJournalAndMarkersAChangeEmptiesThem) {
    ChecklistState c;
    activate_checklist_character(c, "EU", 2001, "Arin", kT);
    submit_checklist_update(c, PacketBatch{{SetReading{10, "shop_7", 1, 0, true}}, 0x1234}, kT + 1);
    activate_checklist_character(c, "EU", 2001, "Arin", kT + 2);
    EXPECT_EQ(c.recent_updates.size(), 1u);
    EXPECT_EQ(c.applied_shop_keys.size(), 1u);
    activate_checklist_character(c, "EU", 2001, "Bea", kT + 3);
    EXPECT_TRUE(c.recent_updates.empty());
    EXPECT_TRUE(c.applied_shop_keys.empty());
    deactivate_checklist_character(c);
    EXPECT_FALSE(c.active_key);
    // Deactivating clears the key but leaves the time of the last binding as it was.
    EXPECT_EQ(c.active_since_ms, kT + 3);
}

// Starts from an active "Arin" bound at kT. add() plants further records on the same server that
// already hold IDs, so a test can make the bound character meet another holder.
class ChecklistIdTest : public testing::Test {
protected:
    ChecklistState c;
    void SetUp() override { activate_checklist_character(c, "NAE", 2101, "Arin", kT); }
    ChecklistCharacter& add(const std::string& key, std::string region, std::vector<std::string> ids) {
        ChecklistCharacter& r = c.characters[key];
        r.key = key;
        r.region = std::move(region);
        r.server_id = 2101;
        r.account = "Main";
        r.seen_at_ms = kT - 100;
        r.persistent_ids = std::move(ids);
        return r;
    }
    const std::vector<std::string>& ids() { return bound(c).persistent_ids; }
};

TEST_F(ChecklistIdTest, OneIdPerSourceAndTheIgnoredCalls) {
    bind_checklist_character(c, 2101, "Arin", "room", 7, kT + 1);
    // The "room" source already has ID 7, so the first ID stays and 5 is ignored.
    bind_checklist_character(c, 2101, "Arin", "room", 5, kT + 1);
    bind_checklist_character(c, 2101, "Arin", "force", 9, kT + 1);
    // The list is sorted by text, not kept in the order of binding: "force" was added last but
    // comes first.
    EXPECT_EQ(ids(), (std::vector<std::string>{"force:9", "room:7"}));
    bind_checklist_character(c, 2101, "arin", "room", 1, kT + 1);   // other case
    bind_checklist_character(c, 2102, "Arin", "guild", 1, kT + 1);  // other source
    bind_checklist_character(c, 2101, "Arin", "room", 7, kT - 1);   // before the binding
    EXPECT_EQ(ids().size(), 2u);
    // Read-only storage still allows a character to be active, but takes no new ID.
    ChecklistState read_only;
    activate_checklist_character(read_only, "NAE", 2101, "Arin", kT);
    read_only.read_only = true;
    bind_checklist_character(read_only, 2101, "Arin", "room", 7, kT + 1);
    EXPECT_TRUE(bound(read_only).persistent_ids.empty());
}

// An ID held by one other record of the same region and server means the character was renamed, so
// that record is merged in. With two holders the right one cannot be told, and the ID is not added
// at all.
TEST_F(ChecklistIdTest, TheOneOtherHolderIsMergedAnAmbiguousIdIsNot) {
    add("NAE:2101:A", "NAE", {"force:9"});
    add("NAE:2101:B", "NAE", {"force:9"});
    add("EU:2101:OLD", "EU", {"room:4"});
    bind_checklist_character(c, 2101, "Arin", "force", 9, kT + 1);
    EXPECT_TRUE(ids().empty());
    bind_checklist_character(c, 2101, "Arin", "room", 4, kT + 1);  // another region: simply added
    EXPECT_EQ(ids(), (std::vector<std::string>{"room:4"}));
    EXPECT_TRUE(c.characters.contains("EU:2101:OLD"));

    // With B gone, A is the one remaining holder of force:9, so the same call that did nothing
    // before now merges.
    c.characters.erase("NAE:2101:B");
    c.characters.at("NAE:2101:A").readings["old"] = Reading{3, std::nullopt, 0, 1, std::nullopt};
    logging::LogCapture log;
    bind_checklist_character(c, 2101, "Arin", "force", 9, kT + 1);
    EXPECT_FALSE(c.characters.contains("NAE:2101:A"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"force:9", "room:4"}));
    EXPECT_EQ(bound(c).readings.at("old").value, 3);
    EXPECT_EQ(log.matching("[CHECKLIST_RENAME] old=NAE:2101:A new=NAE:2101:ARIN").size(), 1u);
    // A merge is logged as a rename, without an extra line for the ID.
    EXPECT_TRUE(log.matching("[CHECKLIST_ID]").empty());
}

// Records made by add() agree on region, server and account and have a non-zero seen time, so OLD
// and NEW may be merged until a test changes something.
class ChecklistRenameTest : public testing::Test {
protected:
    ChecklistState c;
    ChecklistCharacter& add(const std::string& key) {
        ChecklistCharacter& r = c.characters[key];
        r.key = key;
        r.nickname = key;
        r.region = "EU";
        r.server_id = 2001;
        r.account = "Main";
        r.seen_at_ms = 10;
        return r;
    }
};

// Earlier checks win over later ones: the first two cases use a key with no record, yet report
// read-only storage and equal keys. A refused rename must leave the number of records and the
// dirty flag as they were.
TEST_F(ChecklistRenameTest, ChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(ChecklistState&)> setup;
        std::string old_key, new_key;
        std::string error;
    } cases[] = {
        {"read-only before all", [](ChecklistState& s) { s.read_only = true; }, "X", "X", "Checklist storage is read-only"},
        {"same key before look-up", nullptr, "X", "X", "Choose the old and new character names"},
        {"unknown old", nullptr, "X", "NEW", "Unknown old character"},
        {"unknown new", nullptr, "OLD", "X", "Unknown new character"},
        {"unconfirmed", [](ChecklistState& s) { s.characters["OLD"].seen_at_ms = 0; }, "OLD", "NEW",
         "Both names must be confirmed on the same server and region"},
        {"server", [](ChecklistState& s) { s.characters["OLD"].server_id = 2002; }, "OLD", "NEW",
         "Both names must be confirmed on the same server and region"},
        {"region", [](ChecklistState& s) { s.characters["NEW"].region = "NAE"; }, "OLD", "NEW",
         "Both names must be confirmed on the same server and region"},
        {"class", [](ChecklistState& s) { s.characters["OLD"].job_id = 1; s.characters["NEW"].job_id = 2; }, "OLD",
         "NEW", "Character classes do not match"},
        {"ids", [](ChecklistState& s) { s.characters["OLD"].persistent_ids = {"force:2"}; s.characters["NEW"].persistent_ids = {"force:3"}; },
         "OLD", "NEW", "Persistent IDs identify different characters"},
        {"labels", [](ChecklistState& s) { s.characters["OLD"].account = "Alt"; s.characters["NEW"].account = "Bank"; },
         "OLD", "NEW", "Character account groups do not match"},
        {"backup", [](ChecklistState& s) { s.path = "/nonexistent-folder/x/character_checklist_v1.json"; }, "OLD", "NEW",
         "Cannot back up checklist before rename: "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The state is rebuilt per case; otherwise the read-only flag of the first case would
        // decide the rest.
        c = ChecklistState{};
        add("OLD");
        add("NEW");
        if (k.setup) k.setup(c);
        const auto before = c.characters.size();
        auto merged = rename_checklist_character(c, k.old_key, k.new_key);
        ASSERT_FALSE(merged);
        // A prefix is compared because the backup message continues with details after the colon.
        EXPECT_TRUE(merged.error().starts_with(k.error)) << merged.error();
        EXPECT_EQ(c.characters.size(), before);
        EXPECT_FALSE(c.dirty);
    }
}

// The new record keeps its own values and takes over what it lacks. Readings are settled key by
// key by their seen time, and the new record wins a tie.
TEST_F(ChecklistRenameTest, MergeRules) {
    ChecklistCharacter& old_record = add("OLD");
    old_record.account = "Alt";
    old_record.job_id = 4;
    old_record.level = 50;
    old_record.class_name = "Cleric";
    old_record.seen_at_ms = 30;
    old_record.persistent_ids = {"force:2", "room:1"};
    old_record.readings = {{"older", Reading{1, std::nullopt, 0, 5, std::nullopt}},
                           {"newer", Reading{2, std::nullopt, 0, 9, std::nullopt}},
                           {"tie", Reading{3, std::nullopt, 0, 7, std::nullopt}},
                           {"only_old", Reading{4, std::nullopt, 0, 1, std::nullopt}}};
    ChecklistCharacter& new_record = add("NEW");
    new_record.combat_power = 900;
    new_record.persistent_ids = {"room:1"};
    new_record.readings = {{"older", Reading{10, std::nullopt, 0, 6, std::nullopt}},
                           {"newer", Reading{20, std::nullopt, 0, 8, std::nullopt}},
                           {"tie", Reading{30, std::nullopt, 0, 7, std::nullopt}}};
    c.active_key = "OLD";
    c.applied_shop_keys.insert("x");
    ASSERT_TRUE(rename_checklist_character(c, "OLD", "NEW"));
    EXPECT_FALSE(c.characters.contains("OLD"));
    const auto& r = c.characters.at("NEW");
    // "Main" on the new record counts as no choice, so the old label "Alt" replaces it.
    EXPECT_EQ(r.account, "Alt");
    EXPECT_EQ(r.job_id, 4u);
    EXPECT_EQ(r.level, 50u);
    EXPECT_EQ(r.combat_power, 900);
    EXPECT_EQ(r.class_name, "Cleric");
    // The later of the two seen times, 30 and 10, is kept.
    EXPECT_EQ(r.seen_at_ms, 30);
    // The IDs are united without repeating room:1, which both records held.
    EXPECT_EQ(r.persistent_ids, (std::vector<std::string>{"force:2", "room:1"}));
    EXPECT_EQ(r.readings.at("older").value, 10);
    // Seen at 9 against 8, so the old record's value 2 wins; "older" goes the other way with 5
    // against 6.
    EXPECT_EQ(r.readings.at("newer").value, 2);
    EXPECT_EQ(r.readings.at("tie").value, 30);
    EXPECT_EQ(r.readings.at("only_old").value, 4);
    // The binding follows the merge; a key still naming OLD would point at a record that no longer
    // exists.
    EXPECT_EQ(c.active_key, "NEW");
    EXPECT_TRUE(c.applied_shop_keys.empty());
    EXPECT_TRUE(c.dirty);

    // A "Main" old label leaves the new one's label.
    c = ChecklistState{};
    add("OLD");
    add("NEW").account = "Alt";
    ASSERT_TRUE(rename_checklist_character(c, "OLD", "NEW"));
    EXPECT_EQ(c.characters.at("NEW").account, "Alt");
}

// The test creates no checklist file beforehand, so the backup must not depend on one being there.
// It is written next to the configured path, under a name derived from it.
TEST_F(ChecklistRenameTest, BackupBesideTheFile) {
    const auto folder = std::filesystem::temp_directory_path() / ("checklist-rename-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    c.path = (folder / "character_checklist_v1.json").string();
    add("OLD").readings["a"] = Reading{1, std::nullopt, 0, 1, std::nullopt};
    add("NEW");
    ASSERT_TRUE(rename_checklist_character(c, "OLD", "NEW"));
    const auto backup = folder / "character_checklist_v1.before-rename.json";
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_GT(std::filesystem::file_size(backup), 0u);
    std::filesystem::remove_all(folder);
}

// Labels are trimmed and then limited to 48 characters, not bytes: 47 letters and "é" take 49
// bytes but are accepted. Control characters are refused, including those above the ASCII range.
TEST_F(ChecklistRenameTest, AccountLabel) {
    add("K");
    struct Case {
        std::string label;
        std::optional<std::string> stored;
    } cases[] = {
        {"  " + std::string(48, 'x') + " ", std::string(48, 'x')},
        {std::string(47, 'x') + "é", std::string(47, 'x') + "é"},
        {"Bank Two", "Bank Two"},
        {std::string(49, 'x'), std::nullopt},
        {"   ", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\xC2\x85" "b", std::nullopt},  // U+0085
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        auto set = set_checklist_account(c, "K", k.label, kT);
        EXPECT_EQ(set.has_value(), k.stored.has_value());
        if (k.stored) {
            EXPECT_EQ(c.characters.at("K").account, *k.stored);
        } else {
            EXPECT_EQ(set.error(), "Account label must contain 1\u201348 printable characters");
        }
    }
    // The accepted labels may have marked the state as changed, so the flag is reset before
    // checking that an unknown key leaves it alone. Keys are matched by case: "k" is not "K".
    c.dirty = false;
    auto unknown = set_checklist_account(c, "k", "Alt", kT);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown character");
    EXPECT_FALSE(c.dirty);
}

// Level and power reach the checklist by name, ignoring case, and just for the active character.
// Level 101 is refused, so 55 stays.
TEST(ChecklistCharacterStats, LevelAndPowerForTheActiveNameOnly) {
    StoreHandle store = new_data_storage();
    auto& c = store->data.checklist.value;
    activate_checklist_character(c, "NAE", 2101, "Leader", kT);
    record_level_by_name(*store, "LEADER", 55);
    EXPECT_EQ(bound(c).level, 55u);
    record_level_by_name(*store, "leader", 101);
    record_level_by_name(*store, "Other", 60);
    EXPECT_EQ(bound(c).level, 55u);
    // The result is the key of the updated record, or empty when nothing was stored; a power of 0
    // counts as nothing to store.
    EXPECT_EQ(update_checklist_character(c, "lEADER", std::nullopt, 0), std::nullopt);
    EXPECT_EQ(update_checklist_character(c, "lEADER", std::nullopt, 1234), "NAE:2101:LEADER");
    EXPECT_EQ(bound(c).combat_power, 1234);
    EXPECT_EQ(update_checklist_character(c, "Other", 1, 99), std::nullopt);

    // The own combat power reaches the record once the store settled it.
    auto& s = store->data;
    // Owner name and server match the own character here, which is what lets the power of 50,000
    // pass on to the record.
    s.own_char_name = "leader";
    s.local_server_id = 2101;
    s.combat_power_owner_name = "leader";
    s.combat_power_owner_server = 2101;
    s.own_combat_power = 50'000;
    refresh_own_combat_power(*store);
    EXPECT_EQ(bound(c).combat_power, 50'000);
    EXPECT_EQ(s.checklist_combat_power, 50'000u);
}

// A player's server comes from the entity's own entry when there is one, otherwise from the party
// tag stored under the nickname. With the region set to TW, "SIE" gives 1001.
TEST(ServerOfPlayer, NicknameTagUnlessAmbiguous) {
    StoreHandle store = new_data_storage();
    auto& s = store->data;
    s.region = "TW";
    s.players.insert(5);
    s.nicknames[5] = "Mate";
    s.party_tag_by_name["Mate"] = "SIE";
    EXPECT_EQ(server_of_player(s, 5, "Mate"), 1001);
    record_player_power(*store, "Mate", 1001, 3300, true, 100);
    EXPECT_EQ(s.gear_score_by_entity_named.at(5).gear_score, 3300u);
    s.entity_server[5] = 2101;
    EXPECT_EQ(server_of_player(s, 5, "Mate"), 2101);
    // Without the direct entry the lookup depends on the tag again, and two players named "Mate"
    // make the tag useless.
    s.entity_server.erase(5);
    s.players.insert(6);
    s.nicknames[6] = "Mate";
    s.entity_server[6] = 2102;
    EXPECT_EQ(server_of_player(s, 5, "Mate"), std::nullopt);
    // Ambiguous: the tag no longer places player 5, so its reading stays.
    record_player_power(*store, "Mate", 1001, 4400, true, 200);
    EXPECT_EQ(s.gear_score_by_entity_named.at(5).gear_score, 3300u);
}

}  // namespace
}  // namespace store
