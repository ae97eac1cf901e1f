/*
 * Tests how captured character bonuses are matched to a character, merged, held until login and
 * cached on disk. A capture taken before the own character is known waits as pending;
 * switch_bonuses_character then adopts or drops it, while for a known character it is completed
 * from earlier data and stored at once. Merging for the cache yields a snapshot, which a separate
 * save writes to genus_pets_cache.json. Most tests use a shared setup with a temporary data
 * folder, and several pin the clock to reach exact time limits.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "common/json_reader.h"
#include "epoch_support.h"
#include "logging/logger.h"
#include "store/bonuses.h"
#include "store/cache_records.h"
#include "store/caches.h"

namespace store {
namespace {

namespace fs = std::filesystem;


// The name takes no part in deciding which slot wins, so the merge test uses it as a label for the
// side an entry came from.
GenusSlot genus(std::string type, uint8_t slot, uint8_t grade, int64_t value, std::string name = "") {
    return GenusSlot{std::move(type), slot, grade, 0, value, "", std::move(name)};
}

WingEntry wing(uint32_t id, uint8_t level, std::string name = "") {
    WingEntry w;
    w.wing_id = id;
    w.level = level;
    w.name = std::move(name);
    return w;
}

TEST(Bonuses, KeysAndSameCharacter) {
    // The key is server, nickname and job. The character number 5 is left out, so the key stays
    // the same when the number changes.
    EXPECT_EQ(stable_character_key(CharIdentity{"Arin", 5, 7, 2012}), "2012:Arin:7");
    // Without a nickname or a server id there is no key, and such an identity can only be matched
    // by number.
    EXPECT_FALSE(stable_character_key(CharIdentity{"", 5, 7, 2012}));
    EXPECT_FALSE(stable_character_key(CharIdentity{"Arin", 5, 7, 0}));
    struct Case {
        CharIdentity a, b;
        bool same;
    } cases[] = {
        {{"Arin", 5, 7, 2012}, {"Arin", 9, 7, 2012}, true},   // keys decide
        {{"Arin", 5, 7, 2012}, {"Arin", 5, 8, 2012}, false},  // equal numbers, other job
        {{"Arin", 5, 7, 2012}, {"", 5, 0, 0}, true},          // one not keyed: the number
        {{"", 0, 0, 0}, {"", 0, 0, 0}, false},                // number 0 never matches
        {{"", 5, 0, 0}, {"Arin", 6, 7, 2012}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_character(c.a, c.b), c.same) << c.a.nickname << c.a.char_no << " " << c.b.char_no;
        // Asked in both orders, because the answer must not depend on which identity is keyed.
        EXPECT_EQ(same_character(c.b, c.a), c.same);
    }
    EXPECT_EQ(common::json::to_text(CharIdentity{"A\"\n", 1, 2, 3}),
              R"({"charNo":1,"serverId":3,"nickname":"A\"\n","jobId":2})");
}

TEST(Bonuses, BuildBonusMapsRules) {
    // Both sides are filled so that each entry meets one merge rule, and the two genus slots of
    // type "atk" show that type and slot together identify an entry.
    LocalPlayerBonuses previous;
    previous.genus = {genus("atk", 1, 3, 100, "old"), genus("atk", 2, 3, 50, "old"), genus("def", 1, 2, 10, "old")};
    previous.pet_count = 5;
    previous.pet_effects = {{"hp", 10}};
    previous.farming_pet_ids = {1, 2};
    previous.pet_souls = std::map<uint32_t, uint32_t>{{1, 4}};
    previous.owned_pets = std::vector<OwnedPet>{{1, 3}, {3, 1}};
    previous.wings = {wing(10, 2, "old"), wing(11, 5, "old")};
    previous.equipped_wing_id = 11;

    LocalPlayerBonuses capture;
    capture.genus = {genus("atk", 1, 3, 100, "new"), genus("atk", 2, 4, 1, "new"), genus("def", 1, 2, 11, "new")};
    capture.pet_count = 4;
    capture.pet_effects = {{"atk", 1}};
    capture.farming_pet_ids = {2, 9};
    capture.owned_pets = std::vector<OwnedPet>{{1, 3}, {2, 0}};  // not newer: souls taken over
    capture.wings = {wing(10, 2, "new"), wing(11, 6, "new"), wing(12, 1, "new")};
    // Works on the capture in place: afterwards it holds the merged result, while previous is only
    // read.
    build_bonus_maps(previous, capture);

    ASSERT_EQ(capture.genus.size(), 3u);
    EXPECT_EQ(capture.genus[0].name, "old");  // equal grade and value: the earlier kept
    EXPECT_EQ(capture.genus[1].name, "new");  // higher grade
    EXPECT_EQ(capture.genus[2].name, "new");  // equal grade, higher value
    // The capture saw 4 pets against 5 before, so both the count and the effects of the earlier
    // record are kept. Its own effect, atk 1, is replaced and not added to hp 10.
    EXPECT_EQ(capture.pet_count, 5u);
    EXPECT_EQ(capture.pet_effects, (StatMap{{"hp", 10}}));
    // The capture's ids come first in their order, then the earlier ones it lacks; id 2 is in both
    // lists and appears once.
    EXPECT_EQ(capture.farming_pet_ids, (std::vector<uint32_t>{2, 9, 1}));
    EXPECT_EQ(capture.pet_souls, previous.pet_souls);
    // Pet 3 is missing from the capture and is appended from the earlier list, so a partial
    // capture does not lose pets.
    EXPECT_EQ(capture.owned_pets, (std::vector<OwnedPet>{{1, 3}, {2, 0}, {3, 1}}));
    ASSERT_EQ(capture.wings.size(), 3u);
    EXPECT_EQ(capture.wings[0].name, "old");  // same level keeps the earlier entry
    EXPECT_EQ(capture.wings[1].name, "new");
    EXPECT_EQ(capture.wings[2].name, "new");
    // The capture names no equipped wing, so the earlier id 11 is carried over.
    EXPECT_EQ(capture.equipped_wing_id, 11u);

    // A pet levelled up: the capture is newer and keeps its own (absent) souls.
    LocalPlayerBonuses newer;
    // Pet 1 goes from level 3 to 4. Souls read before the level-up are not carried into the newer
    // list.
    newer.owned_pets = std::vector<OwnedPet>{{1, 4}};
    build_bonus_maps(previous, newer);
    EXPECT_FALSE(newer.pet_souls);
    // Without an earlier pet list any levelled pet makes the capture newer.
    LocalPlayerBonuses no_list = previous;
    no_list.owned_pets.reset();
    LocalPlayerBonuses levelled;
    levelled.owned_pets = std::vector<OwnedPet>{{7, 1}};
    build_bonus_maps(no_list, levelled);
    EXPECT_FALSE(levelled.pet_souls);
    EXPECT_EQ(levelled.owned_pets, (std::vector<OwnedPet>{{7, 1}}));
}

// Gives each test a new storage and an empty data folder named after the process id, so that
// parallel test processes do not share files. The handle must be declared first, since store and s
// are references into it.
class BonusesStoreTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    fs::path folder = fs::temp_directory_path() / ("bonuses_test_" + std::to_string(::getpid()));

    void SetUp() override {
        fs::remove_all(folder);
        fs::create_directories(folder);
        s.data_dir.value = folder.string();
    }
    void TearDown() override { fs::remove_all(folder); }

    // A missing file reads as an empty string, so callers that compare content also notice when
    // nothing was written.
    std::string read(const char* name) {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Numbers the slots from 0, so the entries do not merge with each other. Two captures of sizes
    // 1 and 2 overlap in slot 0 and merge to 2 entries, not 3.
    static LocalPlayerBonuses capture_with(size_t genus_count) {
        LocalPlayerBonuses b;
        for (size_t i = 0; i < genus_count; ++i) b.genus.push_back(genus("atk", static_cast<uint8_t>(i), 1, 1));
        return b;
    }
};

TEST_F(BonusesStoreTest, IdentityWrittenOnceAndGenerationOnce) {
    const CharIdentity me{"Me", 5, 7, 2101};
    common::NowOverride at(kT0);
    const uint64_t generation = s.identity_generation;
    switch_bonuses_character(store, me);
    // The generation rises by one for a changed identity and stays put when the same one is set
    // again below.
    EXPECT_EQ(s.identity_generation, generation + 1);
    EXPECT_EQ(s.own_identity, me);
    EXPECT_EQ(read("own_char_identity.json"), common::json::to_text(me));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "own_char_identity.json").c_str(), &info), 0);
    // The identity file must be readable and writable by its owner alone; the mask drops the file
    // type bits from st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    fs::remove(folder / "own_char_identity.json");
    switch_bonuses_character(store, me);
    EXPECT_EQ(s.identity_generation, generation + 1);
    EXPECT_FALSE(fs::exists(folder / "own_char_identity.json"));  // unchanged: not written again

    // A character number of 0 does nothing at all.
    switch_bonuses_character(store, CharIdentity{"Other", 0, 7, 2101});
    EXPECT_EQ(s.own_identity, me);
}

TEST_F(BonusesStoreTest, CanonicalCharacterNumber) {
    common::NowOverride at(kT0);
    LocalPlayerBonuses known;
    known.identity = CharIdentity{"Me", 0x15, 7, 2101};
    s.bonuses_by_character["2101:Me:7"] = known;
    {
        logging::LogCapture log;
        // 0x40000015 is 1073741845 and contains all bits of the known 0x15, which is 21. What
        // remains is 0x40000000, and the earlier number is used in place of the one read.
        switch_bonuses_character(store, CharIdentity{"Me", 0x40000015, 7, 2101});
        EXPECT_EQ(s.own_identity->char_no, 0x15u);
        auto lines = log.matching("[CHAR_NO_CANON]");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("2101:Me:7 read 1073741845 but 21 was seen before → using 21 (session flag bits "
                                "0x40000000 dropped)"),
                  std::string::npos)
            << lines[0];
    }
    // No bit in common: the number read stays, nothing logged.
    logging::LogCapture log;
    // 0x20 and 0x15 share no bit, so the known number cannot be the same one with an extra flag.
    switch_bonuses_character(store, CharIdentity{"Me", 0x20, 7, 2101});
    EXPECT_EQ(s.own_identity->char_no, 0x20u);
    EXPECT_TRUE(log.matching("[CHAR_NO_CANON]").empty());
}

TEST_F(BonusesStoreTest, AnotherCharacterDropsBonusesAndHiddenCubes) {
    common::NowOverride at(kT0);
    s.own_identity = CharIdentity{"Me", 5, 7, 2101};
    LocalPlayerBonuses mine = capture_with(2);
    mine.identity = *s.own_identity;
    s.own_bonuses = mine;
    s.equipped_wing_id = 9;
    s.hidden_cube_session.value.key = "x";
    s.world_events.push_back(WorldEventSpawn{"hiddenCube", "", 1, {}});
    s.world_events.push_back(WorldEventSpawn{"fieldBoss", "", 2, {}});
    logging::LogCapture log;
    // Same number, other job: keyed identities compare by key.
    switch_bonuses_character(store, CharIdentity{"Me", 5, 8, 2101});
    // Everything tied to the old character goes: bonuses, equipped wing, the hidden cube session
    // and the hidden cube events. The field boss event stays, as it does not depend on the
    // character.
    EXPECT_FALSE(s.own_bonuses);
    EXPECT_EQ(s.equipped_wing_id, 0u);
    EXPECT_FALSE(s.hidden_cube_session.value.key);
    ASSERT_EQ(s.world_events.size(), 1u);
    EXPECT_EQ(s.world_events[0].kind, "fieldBoss");
    auto lines = log.matching("[BONUSES_SWITCH]");
    ASSERT_EQ(lines.size(), 1u);
    // Both names read 2101:Me, because the log leaves out the job, the only part in which the two
    // identities differ.
    EXPECT_NE(lines[0].find("own-char names 2101:Me — dropping in-memory bonuses of 2101:Me (2 genus, 0 wings, 0 pets)"),
              std::string::npos);
}

TEST_F(BonusesStoreTest, LoginWindowAdoptsWithin60000Ms) {
    // The limit is inclusive: a capture held for 60,000 ms is adopted, one held a millisecond
    // longer is dropped.
    for (int64_t held : {int64_t{60'000}, int64_t{60'001}}) {
        SCOPED_TRACE(held);
        StoreHandle fresh = new_data_storage();
        fresh->data.data_dir.value = folder.string();
        // Removes the file saved by the first pass, otherwise the check that the second pass wrote
        // nothing would fail.
        fs::remove(folder / "genus_pets_cache.json");
        {
            // This block ends the first clock override before the later one starts, so the capture
            // is stamped kT0 and the login happens held milliseconds after it.
            common::NowOverride at(kT0);
            hold_pending_bonuses(*fresh, capture_with(3));
        }
        ASSERT_TRUE(fresh->data.pending_login_bonuses);
        logging::LogCapture log;
        common::NowOverride at(kT0 + held);
        switch_bonuses_character(*fresh, CharIdentity{"Me", 5, 7, 2101});
        EXPECT_FALSE(fresh->data.pending_login_bonuses);
        if (held == 60'000) {
            ASSERT_TRUE(fresh->data.own_bonuses);
            // The capture carried no identity; adoption gives it the one that logged in, and it is
            // then filed under that character's key and saved.
            EXPECT_EQ(fresh->data.own_bonuses->identity, (CharIdentity{"Me", 5, 7, 2101}));
            EXPECT_EQ(fresh->data.bonuses_by_character.at("2101:Me:7").genus.size(), 3u);
            EXPECT_EQ(log.matching("adopted by own-char 2101:Me — 3 genus, 0 wings, 0 pets (held 60000 ms)").size(), 1u);
            auto saved = deserialize_bonuses_cache_file(read("genus_pets_cache.json"));
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(saved->v, 2u);
            EXPECT_TRUE(saved->chars.contains("2101:Me:7"));
        } else {
            EXPECT_FALSE(fresh->data.own_bonuses);
            // 60,001 ms is shown as whole seconds, hence 60.
            EXPECT_EQ(log.matching("dropped: 3 genus, 0 wings captured 60 s ago").size(), 1u);
            EXPECT_FALSE(fs::exists(folder / "genus_pets_cache.json"));
        }
    }
    // An empty capture is dropped without a line.
    StoreHandle fresh = new_data_storage();
    common::NowOverride at(kT0);
    hold_pending_bonuses(*fresh, LocalPlayerBonuses{});
    logging::LogCapture log;
    switch_bonuses_character(*fresh, CharIdentity{"Me", 5, 7, 2101});
    EXPECT_FALSE(fresh->data.own_bonuses);
    EXPECT_TRUE(log.matching("[BONUSES_PENDING]").empty());
}

TEST_F(BonusesStoreTest, SecondLoginCaptureAbsorbsTheFirst) {
    common::NowOverride at(kT0);
    LocalPlayerBonuses first = capture_with(1);
    first.wings = {wing(3, 1)};
    hold_pending_bonuses(store, first);
    hold_pending_bonuses(store, capture_with(2));
    ASSERT_TRUE(s.pending_login_bonuses);
    // Slot 0 occurs in both captures and slot 1 only in the second. The wing comes from the first,
    // which would be lost if the second capture simply replaced it.
    EXPECT_EQ(s.pending_login_bonuses->second.genus.size(), 2u);
    EXPECT_EQ(s.pending_login_bonuses->second.wings.size(), 1u);
}

TEST_F(BonusesStoreTest, KnownCharacterCaptureIsCompletedFromTheCache) {
    common::NowOverride at(kT0);
    LocalPlayerBonuses cached;
    cached.identity = CharIdentity{"Me", 5, 7, 2101};
    cached.wings = {wing(20, 3)};
    cached.pet_count = 6;
    s.bonuses_by_character["2101:Me:7"] = cached;
    // Makes the character known before the capture arrives, so hold_pending_bonuses has an owner
    // for it and stores it directly.
    switch_bonuses_character(store, CharIdentity{"Me", 5, 7, 2101});

    LocalPlayerBonuses capture = capture_with(1);
    capture.equipped_wing_id = 20;
    hold_pending_bonuses(store, capture);
    ASSERT_TRUE(s.own_bonuses);
    EXPECT_EQ(s.own_bonuses->identity, (CharIdentity{"Me", 5, 7, 2101}));
    // The capture held one genus slot and a wing id, nothing else; the pet count and the wing
    // itself come from the cached record.
    EXPECT_EQ(s.own_bonuses->pet_count, 6u);
    ASSERT_EQ(s.own_bonuses->wings.size(), 1u);
    // The flag is set on the cached wing because the capture's equipped id 20 matches it, so the
    // id has to be applied after the wings are merged.
    EXPECT_TRUE(s.own_bonuses->wings[0].equipped);
    EXPECT_EQ(s.equipped_wing_id, 20u);
    auto saved = deserialize_bonuses_cache_file(read("genus_pets_cache.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->chars.at("2101:Me:7"), *s.own_bonuses);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "genus_pets_cache.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(BonusesStoreTest, AnOlderSnapshotNeverReplacesANewerSave) {
    LocalPlayerBonuses b = capture_with(1);
    b.identity = CharIdentity{"Me", 5, 7, 2101};
    std::optional<BonusesCacheSnapshot> older, newer;
    // Both snapshots are taken before either is saved, as when two saves overtake each other. The
    // first holds one genus slot, the second two.
    older = merge_local_bonuses(s, b);
    b.genus.push_back(genus("def", 0, 1, 1));
    newer = merge_local_bonuses(s, b);
    ASSERT_TRUE(older && newer);
    save_genus_pets_cache(store, *newer);
    // Arrives after the newer snapshot was written and must leave the file alone, or the slot
    // added last would be gone from disk.
    save_genus_pets_cache(store, *older);
    auto saved = deserialize_bonuses_cache_file(read("genus_pets_cache.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->chars.at("2101:Me:7").genus.size(), 2u);

    // Not keyed: memory only.
    LocalPlayerBonuses anonymous = capture_with(1);
    // This capture has neither nickname nor server id, so there is no key to file it under and no
    // snapshot to save.
    EXPECT_FALSE(merge_local_bonuses(s, anonymous));
}

TEST_F(BonusesStoreTest, AFailedSaveWarnsAndAllowsTheNextOne) {
    LocalPlayerBonuses b = capture_with(1);
    b.identity = CharIdentity{"Me", 5, 7, 2101};
    auto snapshot = merge_local_bonuses(s, b);
    ASSERT_TRUE(snapshot);
    // A data folder that is not there any more: the write fails.
    const std::string kept = *s.data_dir.value;
    // The parent folder does not exist either, so the file cannot be created there.
    s.data_dir.value = (folder / "gone" / "deeper").string();
    {
        logging::LogCapture log(logging::Level::Warn);
        save_genus_pets_cache(store, *snapshot);
        const auto lines = log.matching("[CACHE] save failed: ");
        ASSERT_EQ(lines.size(), 1u);
        // The log was opened at Warn, so this also shows that the failure causes no second warning
        // and no error.
        EXPECT_EQ(log.lines().size(), 1u);
    }
    // The failed snapshot did not count as saved: the same one is written
    // once the folder is back.
    s.data_dir.value = kept;
    save_genus_pets_cache(store, *snapshot);
    auto saved = deserialize_bonuses_cache_file(read("genus_pets_cache.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->chars.contains("2101:Me:7"));
}

TEST_F(BonusesStoreTest, ChecklistJobFollowsTheIdentity) {
    common::NowOverride at(kT0);
    auto& checklist = s.checklist.value;
    ChecklistCharacter me;
    me.nickname = "ME";
    me.server_id = 2101;
    me.job_id = 5;
    checklist.characters["NAE:2101:ME"] = me;
    checklist.active_key = "NAE:2101:ME";
    // The nicknames differ only in case, "ME" and "me", and still match. The job changes from 5 to
    // 7 and the checklist is marked dirty.
    switch_bonuses_character(store, CharIdentity{"me", 5, 7, 2101});
    EXPECT_EQ(checklist.characters.at("NAE:2101:ME").job_id, 7u);
    EXPECT_TRUE(checklist.dirty);
}

}  // namespace
}  // namespace store
