/*
 * Exercises the store's hidden cube session, the merchant state that follows the played character,
 * and the disk caches. Cube tests feed sightings into a storage and read back the session, the
 * queued world events and the marker placement. Merchant tests call the rescope on a bare cache
 * and check what stays, is dropped or waits. Disk tests write files into a folder of their own,
 * load them into a storage, and compare both the memory state and the bytes left on disk. Times
 * are milliseconds counted from kT0, and limits are checked on both sides of their edge.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "common/json_reader.h"
#include "epoch_support.h"
#include "logging/logger.h"
#include "store/cache_records.h"
#include "store/bonuses.h"
#include "store/caches.h"

namespace store {
namespace {

constexpr uint32_t kGoldCube = 1200036;
constexpr uint32_t kMap = 1010;

ObjectSighting appear(EntityId entity, uint32_t code, float x, float y, float z = 0) {
    return ObjectSighting{ObjectSighting::Kind::Appear, entity, code, x, y, z};
}

// Sets up a storage in which player 77 entered map 1010 one second before kT0 and has a fresh
// position. No own identity is set, so session keys start with "session:77" until a test supplies
// one.
class HiddenCubeTest : public testing::Test {
protected:
    // Must stay declared before the two references below: members are initialised in declaration
    // order, and both references point into what this handle holds.
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;

    void SetUp() override {
        s.local_player_id = 77;
        s.current_map = kMap;
        s.map_visit = MapVisit{kMap, kT0 - 1000};
        s.own_position.present = true;
        s.own_position.time_ms = kT0;
    }
    const HiddenCubeSession& session() { return s.hidden_cube_session.value; }
    // Hands over the queued events and leaves the queue empty, so each call returns just what was
    // queued since the last one. Tests also call it for that draining alone.
    std::vector<WorldEventSpawn> events() { return std::exchange(s.world_events, {}); }
};

// A sighting is judged by the cell its place falls in. From (1000, 1000) a shift to (1020, 990)
// stays in the cell and updates the stored place without an event or a new generation, while
// (1500, 1000) counts as new and raises both.
TEST_F(HiddenCubeTest, SameCellRefreshesOnlyAndAMoveIsANewSighting) {
    update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
    // The last part of the key is the time the map was entered, taken from the map visit, not the
    // time of the sighting.
    EXPECT_EQ(session().key, "session:77:1010:" + std::to_string(kT0 - 1000));
    EXPECT_EQ(s.appearance_generation, 1u);
    auto first = events();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, "hiddenCube");
    EXPECT_EQ(first[0].mob_code, kGoldCube);
    EXPECT_EQ(first[0].hidden_cube->color, "gold");
    EXPECT_EQ(first[0].hidden_cube->map_id, kMap);

    update_hidden_cube_session(store, appear(5, kGoldCube, 1020, 990), kT0 + 1);  // same cell
    EXPECT_EQ(s.appearance_generation, 1u);
    EXPECT_TRUE(events().empty());
    // The stored place follows the entity even when nothing is announced.
    EXPECT_EQ(session().sightings.at(5).x, 1020.0f);

    update_hidden_cube_session(store, appear(5, kGoldCube, 1500, 1000), kT0 + 2);  // another cell
    EXPECT_EQ(s.appearance_generation, 2u);
    EXPECT_EQ(events().size(), 1u);

    // The same entity now shows a code that is not a hidden cube, so its earlier sighting has to
    // go rather than linger with a stale code.
    update_hidden_cube_session(store, appear(5, 42, 1500, 1000), kT0 + 3);  // not catalogued
    EXPECT_FALSE(session().sightings.contains(5));
}

// The memory belongs to the place, not to the entity: entity 6 appears where entity 5 was
// announced and stays quiet for up to 299,999 ms. At exactly 300,000 ms the place is announced
// again.
TEST_F(HiddenCubeTest, AnnouncementMemoryOfFiveMinutes) {
    struct Case {
        int64_t later;
        bool announced;
    } cases[] = {{299'999, false}, {300'000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later);
        // The announcement memory lives in the session, so a new one keeps the first case from
        // silencing the second.
        s.hidden_cube_session.value = HiddenCubeSession{};
        s.own_position.time_ms = kT0 + c.later;
        update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
        // Drains the event of the first sighting, so the count below covers the second one alone.
        events();
        update_hidden_cube_session(store, appear(6, kGoldCube, 1000, 1000), kT0 + c.later);
        EXPECT_EQ(events().size(), c.announced ? 1u : 0u);
    }
}

// Distance is the length in coordinates divided by 100 and rounded: 1000 gives 10, and (40, 40)
// gives 56.6, then 0.57, then 1. Bearings run from 0 at smaller y through 90 at larger x. A
// position 59,999 ms old still serves; at 60,000 ms both values are left empty.
TEST_F(HiddenCubeTest, DistanceAndBearing) {
    struct Case {
        int64_t position_age;
        float x, y;
        std::optional<uint32_t> distance;
        std::optional<float> bearing;
    } cases[] = {
        {59'999, 0, -1000, 10, 0.0f},    // towards smaller y
        {0, 1000, 0, 10, 90.0f},         // towards larger x
        {0, 0, 1000, 10, 180.0f},
        {0, -1000, 0, 10, 270.0f},
        {60'000, 0, -1000, std::nullopt, std::nullopt},
        {0, 0, 0, 0, std::nullopt},      // at the own position
        {0, 40, 40, 1, std::nullopt},    // 0.57 before rounding: no bearing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position_age << " " << c.x << " " << c.y);
        // Its coordinates keep their defaults, and the expected values take these as the origin.
        OwnPosition own;
        own.present = true;
        own.time_ms = kT0;
        HiddenCubeMarker marker;
        place_hidden_cube_marker(marker, c.x, c.y, own, kT0 + c.position_age);
        EXPECT_EQ(marker.distance, c.distance);
        // Stops the test on a mismatch, so the dereference below cannot hit an empty bearing.
        ASSERT_EQ(marker.bearing_degrees.has_value(), c.bearing.has_value());
        if (c.bearing) {
            EXPECT_NEAR(*marker.bearing_degrees, *c.bearing, 0.01);
        }
    }
}

// A session is bound to one entry of a map, not to the map code. Entering 1010 again changes the
// time in the key, which discards both the sightings and the memory of announced places.
TEST_F(HiddenCubeTest, NewMapEntryStartsANewSessionAndNoLabelIgnores) {
    update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
    s.map_visit = MapVisit{kMap, kT0 + 5000};  // the same map entered again
    update_hidden_cube_session(store, appear(6, kGoldCube, 1000, 1000), kT0 + 6000);
    EXPECT_FALSE(session().sightings.contains(5));
    // The first sighting's event was not drained, so it is counted here with the one queued after
    // the new entry.
    EXPECT_EQ(events().size(), 2u);  // the place may be announced again

    // With neither a player id nor an identity there is nothing to build a key from, and the
    // sighting is dropped instead of being stored under the old session.
    s.local_player_id.reset();
    update_hidden_cube_session(store, appear(7, kGoldCube, 9000, 9000), kT0 + 7000);
    EXPECT_FALSE(session().sightings.contains(7));

    // An identity supplies the label as server, nickname and job: "1301:Me:5". The character
    // number 3 does not appear in the key.
    s.own_identity = CharIdentity{"Me", 3, 5, 1301};
    update_hidden_cube_session(store, appear(7, kGoldCube, 9000, 9000), kT0 + 7000);
    EXPECT_EQ(session().key, "1301:Me:5:1010:" + std::to_string(kT0 + 5000));
}

// Without a visit of the current map the session keys on the time the map
// was switched to, so the character's moves do not end it.
TEST_F(HiddenCubeTest, MovesDoNotEndTheSession) {
    s.map_visit.reset();
    s.map_switch_ms = kT0 - 500;
    update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
    EXPECT_EQ(session().key, "session:77:1010:" + std::to_string(kT0 - 500));
    // Both the time and the place of the own position change here. If either one fed the session
    // key, entity 5 would be lost with the old session.
    s.own_position.time_ms = kT0 + 900;
    s.own_position.x = 400;
    update_hidden_cube_session(store, appear(6, kGoldCube, 3000, 1000), kT0 + 1000);
    EXPECT_TRUE(session().sightings.contains(5));
    EXPECT_TRUE(session().sightings.contains(6));
}

TEST_F(HiddenCubeTest, FullQueueDropsTheOldestEvent) {
    // Fills the queue to its limit of 16 with mob codes 0 to 15. The next event pushes out code 0,
    // so code 1 becomes the front and the cube stands at the back.
    for (int i = 0; i < 16; ++i) s.world_events.push_back(WorldEventSpawn{"fieldBossSpawn", "x", static_cast<MobCode>(i), {}});
    update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
    ASSERT_EQ(s.world_events.size(), 16u);
    EXPECT_EQ(s.world_events.front().mob_code, 1u);
    EXPECT_EQ(s.world_events.back().kind, "hiddenCube");
}

// One category holding a single offer. The default refresh time lies an hour after kT0, later than
// the identification times these tests use.
CategoryStock stock_of(uint8_t category, int64_t refresh = kT0 + 3'600'000) {
    return CategoryStock{{StockOffer{1, 515810008, 1, 1, 100, 100, 0, false}}, refresh, category};
}

// Stock that arrived before any character was known can be claimed by the first one identified, if
// it was seen at most 60,000 ms earlier. So 101 stays, 102 is 1 ms too old, 103 was seen after the
// identification, and 104 has no time to judge by.
TEST(MerchantRescope, FirstKeyKeepsStockSeenShortlyBefore) {
    MerchantSkinCache state;
    for (uint8_t c : {101, 102, 103, 104}) state.stock[c] = stock_of(c);
    // 104 arrived with no time; 103 after the identification.
    state.unscoped_stock_ms = {{101, kT0 - 60'000}, {102, kT0 - 60'001}, {103, kT0 + 1}};
    // Skins saved earlier under the key that is about to be bound. The rescope brings them back
    // with their own capture time, kT0 - 5, and marks them as restored.
    state.chars["1301:Me:5"] = SavedSkins{kT0 - 5, {{1'000'009, 90}}};
    // Set beforehand so that the check below shows the rescope clearing it. The later steps set it
    // again for the same reason.
    state.memo = MerchantMemo{};
    rescope_merchant_state(state, "1301:Me:5", kT0);
    EXPECT_EQ(state.stock.size(), 1u);
    EXPECT_TRUE(state.stock.contains(101));
    EXPECT_TRUE(state.unscoped_stock_ms.empty());
    EXPECT_EQ(state.bound_key, "1301:Me:5");
    EXPECT_EQ(state.bound_identity_ms, kT0);
    EXPECT_EQ(state.confirmed_skins, (std::map<uint32_t, uint32_t>{{1'000'009, 90}}));
    EXPECT_EQ(state.captured_ms, kT0 - 5);
    EXPECT_TRUE(state.restored);
    EXPECT_FALSE(state.memo);

    // The same key at a later identification only moves the time.
    state.memo = MerchantMemo{};
    rescope_merchant_state(state, "1301:Me:5", kT0 + 10);
    EXPECT_EQ(state.bound_identity_ms, kT0 + 10);
    EXPECT_TRUE(state.stock.contains(101));
    EXPECT_TRUE(state.restored);
    EXPECT_FALSE(state.memo);

    // Same key and time: nothing changes, the memo stays.
    state.memo = MerchantMemo{};
    // A repeated call must be harmless: with neither key nor time changed it returns with the memo
    // intact, so the memo survives until something really changes.
    rescope_merchant_state(state, "1301:Me:5", kT0 + 10);
    EXPECT_TRUE(state.memo);
}

// Follows the state through three bindings: from one character to another, then to none, then
// back. Stock and skins of one character must not show up under the next.
TEST(MerchantRescope, AnotherCharacterDropsStockAndRebinds) {
    MerchantSkinCache state;
    state.bound_key = "1301:Me:5";
    state.bound_identity_ms = kT0;
    state.stock[101] = stock_of(101);
    state.confirmed_skins = std::map<uint32_t, uint32_t>{{1'000'001, 1}};
    state.captured_ms = kT0;
    // The character now played wins: the state follows it.
    rescope_merchant_state(state, "1302:Other:7", kT0 + 100);
    EXPECT_EQ(state.bound_key, "1302:Other:7");
    EXPECT_TRUE(state.stock.empty());
    // No skins are saved for the new key, so the confirmed skins and their time become empty
    // instead of keeping the old character's values.
    EXPECT_FALSE(state.confirmed_skins);
    EXPECT_FALSE(state.captured_ms);
    EXPECT_FALSE(state.restored);

    // Back to no character: stock gone again; a pending capture blocks the
    // restore of saved skins.
    state.stock[101] = stock_of(101);
    rescope_merchant_state(state, std::nullopt, kT0 + 200);
    EXPECT_FALSE(state.bound_key);
    EXPECT_TRUE(state.stock.empty());
    // Gives the key something to restore, so that the empty result below is due to the pending
    // capture and not to a lack of saved skins.
    state.chars["1302:Other:7"] = SavedSkins{kT0, {{1'000'002, 2}}};
    state.pending_capture = SavedSkins{kT0 + 300, {{1'000'003, 3}}};
    // This identification is 50 ms earlier than the pending capture at kT0 + 300, so the capture
    // cannot be assigned to it yet.
    rescope_merchant_state(state, "1302:Other:7", kT0 + 250);
    EXPECT_FALSE(state.restored);
    EXPECT_FALSE(state.confirmed_skins);
    EXPECT_TRUE(state.pending_capture);  // taken after the identification: still pending
}

// A capture belongs to an identification made 0 to 60,000 ms after it. One millisecond later it is
// discarded, neither committed nor pending. An identification before the capture leaves it waiting
// for a later one.
TEST(MerchantRescope, PendingCaptureCommitsWithinAMinuteOfIdentification) {
    struct Case {
        int64_t identified;
        bool committed;
        bool pending;
    } cases[] = {
        {kT0 + 60'000, true, false},
        {kT0 + 60'001, false, false},
        {kT0 - 1, false, true},
        {kT0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identified - kT0);
        MerchantSkinCache state;
        state.pending_capture = SavedSkins{kT0, {{1'000'004, 4}}};
        rescope_merchant_state(state, "1301:Me:5", c.identified);
        EXPECT_EQ(state.confirmed_skins.has_value(), c.committed);
        EXPECT_EQ(state.pending_capture.has_value(), c.pending);
        // Without a cache path a commit is saved in memory only.
        EXPECT_EQ(state.chars.contains("1301:Me:5"), c.committed);
        if (c.committed) {
            // The commit keeps the time of the capture, not that of the identification, and the
            // skins do not count as restored because they did not come from saved data.
            EXPECT_EQ(state.captured_ms, kT0);
            EXPECT_FALSE(state.restored);
        }
    }
}

// Gives each test a storage and a temporary folder. The folder name joins the process id and the
// test name, so tests running in parallel processes do not share files.
class DiskCacheTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("disk-caches-" + std::to_string(::getpid()) + "-" +
                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Binary mode keeps the bytes exactly as given, which the size limits and whole-file
    // comparisons depend on. The stream closes on return, so the text is on disk before the next
    // load.
    void write(const char* name, const std::string& text) {
        std::ofstream out(folder / name, std::ios::binary);
        out << text;
    }
    // Builds a skins file with characters c0, c1 and so on, each holding the same single skin.
    // Nothing is range checked here, so a test can produce files the loader must refuse.
    std::string skins_file(size_t characters, int64_t captured, uint32_t key, uint32_t value, int version = 1) {
        std::string chars;
        for (size_t i = 0; i < characters; ++i) {
            if (i) chars += ',';
            chars += "\"c" + std::to_string(i) + "\":{\"captured_at_ms\":" + std::to_string(captured) + ",\"skins\":{\"" +
                     std::to_string(key) + "\":" + std::to_string(value) + "}}";
        }
        return "{\"v\":" + std::to_string(version) + ",\"chars\":{" + chars + "}}";
    }
};

// Each refused text breaks one limit by one step. Accepted are up to 64 characters, capture times
// from 1,600,000,000,000 to 2,500,000,000,000, skin keys from 1,000,000 to 999,999,999, values up
// to 1,000,000, version 1 and files up to 4,194,304 bytes. One bad value rejects the whole file.
TEST_F(DiskCacheTest, MerchantSkinLimits) {
    struct Case {
        std::string text;
        bool loaded;
    } cases[] = {
        {skins_file(64, 1'600'000'000'000, 1'000'000, 1'000'000), true},
        {skins_file(1, 2'500'000'000'000, 999'999'999, 0), true},
        {skins_file(65, 1'600'000'000'000, 1'000'000, 1), false},
        {skins_file(1, 1'599'999'999'999, 1'000'000, 1), false},
        {skins_file(1, 2'500'000'000'001, 1'000'000, 1), false},
        {skins_file(1, 1'600'000'000'000, 999'999, 1), false},
        {skins_file(1, 1'600'000'000'000, 1'000'000'000, 1), false},
        {skins_file(1, 1'600'000'000'000, 1'000'000, 1'000'001), false},
        {skins_file(1, 1'600'000'000'000, 1'000'000, 1, 2), false},
        {"[1, {}]", true},
        {std::string(4'194'305, ' '), false},
        {skins_file(1, 1'600'000'000'000, 1'000'000, 1) +
             std::string(4'194'304 - skins_file(1, 1'600'000'000'000, 1'000'000, 1).size(), ' '),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // A new storage for each text, so characters loaded by an earlier case cannot pass for a
        // result of this one.
        StoreHandle fresh = new_data_storage();
        write("merchant_skins_v1.json", c.text);
        load_disk_caches(*fresh, folder.string());
        auto& cache = fresh->data.merchant_skin_cache.value;
        EXPECT_EQ(!cache.chars.empty() || c.text == "[1, {}]", c.loaded);
        // The path is set even when the content is refused, because a later save still needs to
        // know where to write.
        EXPECT_EQ(cache.path, (folder / "merchant_skins_v1.json").string());
    }
}

TEST_F(DiskCacheTest, OwnNameIdentityAndDataFolder) {
    // Trimming leaves one character, which is too short for a name. The two characters of the next
    // text are accepted.
    write("own_char_name.txt", " a \n");
    load_disk_caches(store, folder.string());
    EXPECT_FALSE(s.cached_own_name);
    EXPECT_EQ(s.data_dir.value, folder.string());

    write("own_char_name.txt", "  ab  ");
    write("own_char_identity.json", R"({"charNo":3,"serverId":2101,"nickname":"ab","jobId":7})");
    load_disk_caches(store, folder.string());
    EXPECT_EQ(s.cached_own_name, "ab");
    EXPECT_EQ(s.cached_own_identity, (CharIdentity{"ab", 3, 7, 2101}));

    // A corrupt (or oversized) identity is dropped and its file kept aside,
    // so the next identity save cannot replace what it held.
    for (const std::string& corrupt : {std::string(R"({"charNo":3})"), std::string(65'537, ' ')}) {
        SCOPED_TRACE(corrupt.size());
        // Clears what the previous round set aside, so the count of exactly one below refers to
        // this round.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("own_char_identity.json.corrupt-")) {
                std::filesystem::remove(entry.path());
            }
        }
        StoreHandle fresh = new_data_storage();
        write("own_char_identity.json", corrupt);
        load_disk_caches(*fresh, folder.string());
        EXPECT_FALSE(fresh->data.cached_own_identity);
        // Switching the character saves the new identity to the same file name. This is the write
        // that would destroy the unreadable text if loading had not moved it away first.
        switch_bonuses_character(*fresh, CharIdentity{"cd", 4, 8, 2101});
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("own_char_identity.json.corrupt-")) {
                aside.push_back(entry.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream in(aside.front());
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, corrupt);
        std::ifstream saved(folder / "own_char_identity.json");
        std::string now((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
        EXPECT_NE(now.find("\"nickname\":\"cd\""), std::string::npos) << now;
    }
}


// Job ids are corrected from the cached own identity and from the identities in the loaded
// bonuses. A nickname is trimmed and upper-cased to find its key, so " Me " reaches ME but not the
// mixed-case entry. Entries with no seen time and servers without a region keep job 5.
TEST_F(DiskCacheTest, ChecklistJobIdsFollowTheLoadedIdentities) {
    auto& checklist = s.checklist.value;
    ChecklistCharacter seen;
    seen.seen_at_ms = 5;
    seen.job_id = 5;
    // Character keys hold the nickname upper-cased.
    checklist.characters["NAE:2101:ME"] = seen;
    checklist.characters["NAE:2101:Me"] = seen;
    checklist.characters["NAE:2101:STRASSE"] = seen;
    ChecklistCharacter unseen = seen;
    unseen.seen_at_ms = 0;
    checklist.characters["NAE:2101:NEW"] = unseen;
    checklist.characters["NAE:2151:FAR"] = seen;
    s.cached_own_identity = CharIdentity{" Me ", 1, 7, 2101};
    LocalPlayerBonuses unseen_bonuses;
    unseen_bonuses.identity = CharIdentity{"New", 2, 7, 2101};
    s.bonuses_by_character["a"] = unseen_bonuses;
    LocalPlayerBonuses far;
    far.identity = CharIdentity{"Far", 3, 7, 2151};  // not a regional server
    s.bonuses_by_character["b"] = far;
    LocalPlayerBonuses sharp_s;
    // Upper-casing must follow Unicode: the sharp s becomes two letters, giving STRASSE. A
    // conversion limited to ASCII would miss this entry.
    sharp_s.identity = CharIdentity{"Stra\u00dfe", 4, 9, 2101};
    s.bonuses_by_character["c"] = sharp_s;
    correct_checklist_job_ids(store);
    EXPECT_EQ(checklist.characters.at("NAE:2101:ME").job_id, 7u);
    // The correction has to mark the checklist as changed, or the new job ids would exist in
    // memory alone.
    EXPECT_TRUE(checklist.dirty);
    EXPECT_EQ(checklist.characters.at("NAE:2101:Me").job_id, 5u);
    EXPECT_EQ(checklist.characters.at("NAE:2101:STRASSE").job_id, 9u);
    EXPECT_EQ(checklist.characters.at("NAE:2101:NEW").job_id, 5u);
    EXPECT_EQ(checklist.characters.at("NAE:2151:FAR").job_id, 5u);
}


// Returns the exact bytes. A file that cannot be opened reads as empty text, so comparing with
// non-empty text also proves that the file exists.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Serialises one character's bonuses with the given number of genus slots and a pet count of 3, so
// tests can tell whether the collections survived a load.
std::string bonuses_json(const CharIdentity& identity, size_t genus_count) {
    LocalPlayerBonuses b;
    b.identity = identity;
    for (size_t i = 0; i < genus_count; ++i) b.genus.push_back(GenusSlot{"atk", static_cast<uint8_t>(i), 1, 0, 5, "", ""});
    b.pet_count = 3;
    return common::json::to_text(b);
}

// Both limits are inclusive: 65,536 bytes for the identity and 4,096 for the name. The padding is
// spaces, which JSON permits after the value and which are trimmed from the name, so size alone
// decides the outcome.
TEST_F(DiskCacheTest, OwnNameAndIdentityFilesAreBounded) {
    const std::string identity = R"({"charNo":3,"serverId":2101,"nickname":"ab","jobId":7})";
    for (size_t size : {size_t{65'536}, size_t{65'537}}) {
        SCOPED_TRACE(size);
        StoreHandle fresh = new_data_storage();
        write("own_char_identity.json", identity + std::string(size - identity.size(), ' '));
        const size_t name_size = size == 65'536 ? 4096 : 4097;
        write("own_char_name.txt", "ab" + std::string(name_size - 2, ' '));
        load_disk_caches(*fresh, folder.string());
        EXPECT_EQ(fresh->data.cached_own_identity.has_value(), size == 65'536);
        EXPECT_EQ(fresh->data.cached_own_name.has_value(), size == 65'536);  // 4,096 and 4,097 bytes
    }
}

// The wrapped form with "v" and "chars" is taken as it is. Version 7 is no obstacle, the key is
// not rebuilt from the identity, and the file keeps its exact bytes.
TEST_F(DiskCacheTest, BonusesCurrentFormLoadsAsItStands) {
    const std::string text = R"({"v":7,"chars":{"any key":)" + bonuses_json(CharIdentity{"Me", 1, 7, 2101}, 2) + "}}";
    write("genus_pets_cache.json", text);
    logging::LogCapture log;
    load_disk_caches(store, folder.string());
    EXPECT_EQ(s.bonuses_by_character.at("any key").genus.size(), 2u);
    EXPECT_EQ(read_file(folder / "genus_pets_cache.json"), text);
    EXPECT_EQ(log.matching("[CACHE] loaded genus/pets for 1 character(s) from disk").size(), 1u);
}

// The older form is a bare map from key to bonuses, without the wrapper. A single entry keeps its
// collections, moves to the key built from server, nickname and job, and is written back at once
// as version 2.
TEST_F(DiskCacheTest, OlderBonusesWithOneEntryAreRekeyedAndRewritten) {
    struct Case {
        CharIdentity identity;
        std::string key;
    } cases[] = {
        {CharIdentity{"Me", 1, 7, 2101}, "2101:Me:7"},
        {CharIdentity{"", 1, 7, 0}, "old key"},  // not keyed: keeps its key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        StoreHandle fresh = new_data_storage();
        write("genus_pets_cache.json", R"({"old key":)" + bonuses_json(c.identity, 2) + "}");
        load_disk_caches(*fresh, folder.string());
        ASSERT_EQ(fresh->data.bonuses_by_character.size(), 1u);
        EXPECT_EQ(fresh->data.bonuses_by_character.at(c.key).genus.size(), 2u);
        auto rewritten = deserialize_bonuses_cache_file(read_file(folder / "genus_pets_cache.json"));
        ASSERT_TRUE(rewritten) << rewritten.error();
        EXPECT_EQ(rewritten->v, 2u);
        EXPECT_EQ(rewritten->chars.at(c.key).pet_count, 3u);
    }
    // An empty older map becomes an empty current file.
    write("genus_pets_cache.json", "{}");
    StoreHandle empty = new_data_storage();
    load_disk_caches(*empty, folder.string());
    EXPECT_EQ(read_file(folder / "genus_pets_cache.json"), R"({"v":2,"chars":{}})");
}

// With more than one entry the collections are given up and just the identities stay, after the
// old text has been copied. The third entry has no name or server to build a key from, so it is
// dropped and the log speaks of 2 characters.
TEST_F(DiskCacheTest, OlderBonusesWithSeveralEntriesAreBackedUpAndReducedToIdentities) {
    const std::string text = R"({"a":)" + bonuses_json(CharIdentity{"Me", 1, 7, 2101}, 2) + R"(,"b":)" +
                             bonuses_json(CharIdentity{"Alt", 2, 3, 2101}, 1) + R"(,"c":)" +
                             bonuses_json(CharIdentity{"", 3, 0, 0}, 4) + "}";
    write("genus_pets_cache.json", text);
    logging::LogCapture log{logging::Level::Warn};
    // The backup name contains the current time. Pinning the clock makes the name predictable.
    common::NowOverride at(kT0);
    load_disk_caches(store, folder.string());
    const auto backup = folder / ("genus_pets_cache.backup-" + std::to_string(kT0) + ".json");
    EXPECT_EQ(read_file(backup), text);
    ASSERT_EQ(s.bonuses_by_character.size(), 2u);
    LocalPlayerBonuses identity_only;
    identity_only.identity = CharIdentity{"Me", 1, 7, 2101};
    // Compares the whole record, so a genus slot or the pet count of 3 left over from the file
    // would fail here.
    EXPECT_EQ(s.bonuses_by_character.at("2101:Me:7"), identity_only);
    EXPECT_TRUE(s.bonuses_by_character.contains("2101:Alt:3"));
    auto rewritten = deserialize_bonuses_cache_file(read_file(folder / "genus_pets_cache.json"));
    ASSERT_TRUE(rewritten) << rewritten.error();
    EXPECT_EQ(rewritten->v, 2u);
    EXPECT_EQ(rewritten->chars.size(), 2u);
    auto lines = log.matching("[CACHE] genus_pets_cache.json held 2 characters");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("backed up to " + backup.string() + "; collections reset (identities kept)"),
              std::string::npos);
}

// The backup is a condition for the rewrite. If the copy fails, the old file must stay byte for
// byte as it was, since it is then the sole place holding the collections.
TEST_F(DiskCacheTest, WithoutItsBackupTheOlderBonusesFileIsKept) {
    const std::string text = R"({"a":)" + bonuses_json(CharIdentity{"Me", 1, 7, 2101}, 2) + R"(,"b":)" +
                             bonuses_json(CharIdentity{"Alt", 2, 3, 2101}, 1) + "}";
    write("genus_pets_cache.json", text);
    // A folder in the backup's place makes the copy fail.
    const auto backup = folder / ("genus_pets_cache.backup-" + std::to_string(kT0) + ".json");
    std::filesystem::create_directories(backup / "x");
    logging::LogCapture log{logging::Level::Warn};
    common::NowOverride at(kT0);
    load_disk_caches(store, folder.string());
    EXPECT_EQ(read_file(folder / "genus_pets_cache.json"), text);
    EXPECT_EQ(s.bonuses_by_character.size(), 2u);
    EXPECT_EQ(log.matching("failed").size(), 1u);
}

// Breaks four files in different ways: a missing field, cut-off text, a missing nickname and a
// text where a number belongs. Each failure must leave its part empty or read-only, be logged
// once, and leave the original text somewhere on disk.
TEST_F(DiskCacheTest, CorruptCachesAreLoggedAndStillThereAfterStartUp) {
    const std::string bonuses = R"({"v":2,"chars":{"k":{"genus":[]}}})";
    const std::string checklist = R"({"version":1,"characters":{},"shared":)";
    const std::string identity = R"({"charNo":3,"serverId":1})";
    const std::string skins = R"({"v":1,"chars":{"a":{"captured_at_ms":"x","skins":{}}}})";
    write("genus_pets_cache.json", bonuses);
    write("character_checklist_v1.json", checklist);
    write("own_char_identity.json", identity);
    write("merchant_skins_v1.json", skins);
    logging::LogCapture log{logging::Level::Warn};
    {
        // Pinned for this load alone. The name of the set-aside bonuses file checked further down
        // is built from the same time.
        common::NowOverride at(kT0);
        load_disk_caches(store, folder.string());
    }
    EXPECT_TRUE(s.bonuses_by_character.empty());
    EXPECT_FALSE(s.cached_own_identity);
    // Read-only keeps the unreadable checklist file from being overwritten by an empty one.
    EXPECT_TRUE(s.checklist.value.read_only);
    EXPECT_TRUE(s.merchant_skin_cache.value.chars.empty());
    EXPECT_EQ(read_file(folder / "genus_pets_cache.json"), bonuses);
    EXPECT_EQ(read_file(folder / "character_checklist_v1.json"), checklist);
    // The identity is saved at every character switch: its file is moved aside at once.
    std::string identity_aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("own_char_identity.json.corrupt-")) {
            identity_aside = read_file(entry.path());
        }
    }
    EXPECT_EQ(identity_aside, identity);
    EXPECT_EQ(read_file(folder / "merchant_skins_v1.json"), skins);
    auto bonus_lines = log.matching("[CACHE] genus_pets_cache.json parse failed: missing field `genus`");
    EXPECT_EQ(bonus_lines.size(), 0u);  // the first parse's error is given
    EXPECT_EQ(log.matching("[CACHE] genus_pets_cache.json parse failed: missing field `petCount`").size(), 1u);
    EXPECT_EQ(log.matching("[CACHE] own_char_identity.json not loaded: missing field `nickname`").size(), 1u);
    EXPECT_EQ(log.matching("[CACHE] merchant_skins_v1.json not loaded:").size(), 1u);
    EXPECT_EQ(log.matching("[CHECKLIST] Unsupported or malformed checklist file; existing file preserved").size(), 1u);

    // What did not parse is kept aside, so the next save cannot lose it.
    const auto aside = folder / ("genus_pets_cache.corrupt-" + std::to_string(kT0) + ".json");
    // The bonuses file was copied, not moved: the same text is also still under its original name.
    EXPECT_EQ(read_file(aside), bonuses);

    // Too large counts as unreadable, and the file stays too.
    StoreHandle fresh = new_data_storage();
    const std::string huge(kMaxCacheRecordTextBytes + 1, ' ');
    write("genus_pets_cache.json", huge);
    load_disk_caches(*fresh, folder.string());
    EXPECT_TRUE(fresh->data.bonuses_by_character.empty());
    EXPECT_EQ(std::filesystem::file_size(folder / "genus_pets_cache.json"), huge.size());
}

// Saves from a bare cache instead of a loaded one, which leaves each test free to choose the other
// characters held next to the current one.
class MerchantSkinsFileTest : public DiskCacheTest {
protected:
    MerchantSkinCache state;
    void SetUp() override {
        // The base version creates the folder and has to run, or the saves would have no place to
        // write to.
        DiskCacheTest::SetUp();
        state.path = (folder / "merchant_skins_v1.json").string();
    }
    // Makes the given character the current one and saves. The save also enters the confirmed
    // skins into the character map under the bound key, which is why tests find that key in it
    // afterwards.
    void confirm(const std::string& key, int64_t captured, std::map<uint32_t, uint32_t> skins) {
        state.bound_key = key;
        state.confirmed_skins = std::move(skins);
        state.captured_ms = captured;
        save_merchant_skins_cache(state);
    }
};

// The expected text fixes the format: no spaces, characters and skins in key order whatever order
// they were added in, the umlaut kept as UTF-8, and the quote escaped.
TEST_F(MerchantSkinsFileTest, WritesCompactOrderedUtf8) {
    state.chars["2101:Zed:1"] = SavedSkins{kT0 + 1, {{1'000'000, 0}}};
    confirm("1101:Ärger\"q:7", kT0, {{999'999'999, 1'000'000}, {1'000'001, 1}});
    EXPECT_EQ(read_file(folder / "merchant_skins_v1.json"),
              "{\"v\":1,\"chars\":{\"1101:Ärger\\\"q:7\":{\"captured_at_ms\":1700000000000,\"skins\":{\"1000001\":1,"
              "\"999999999\":1000000}},\"2101:Zed:1\":{\"captured_at_ms\":1700000000001,\"skins\":{\"1000000\":0}}}}");
    // What is written loads back.
    StoreHandle fresh = new_data_storage();
    load_disk_caches(*fresh, folder.string());
    EXPECT_EQ(fresh->data.merchant_skin_cache.value.chars, state.chars);
}

// The 64 saved characters plus the current one exceed the limit by one. The oldest of the others
// goes, and on equal times the first in key order, so c10 leaves and c20 stays.
TEST_F(MerchantSkinsFileTest, EvictsTheOldestOtherCharacter) {
    for (int i = 0; i < 64; ++i) {
        // c10 is the oldest; c20 ties with it but comes later in key order.
        const int64_t captured = i == 10 || i == 20 ? kT0 : kT0 + 1000 + i;
        state.chars["c" + std::to_string(i)] = SavedSkins{captured, {{1'000'000, 1}}};
    }
    confirm("me", kT0 - 5, {{1'000'000, 1}});  // the current one is older still, and stays
    EXPECT_EQ(state.chars.size(), 64u);
    EXPECT_FALSE(state.chars.contains("c10"));
    EXPECT_TRUE(state.chars.contains("c20"));
    EXPECT_TRUE(state.chars.contains("me"));
    StoreHandle fresh = new_data_storage();
    load_disk_caches(*fresh, folder.string());
    // Memory and file must agree after the eviction, so the dropped character does not return at
    // the next start.
    EXPECT_EQ(fresh->data.merchant_skin_cache.value.chars, state.chars);
}

TEST_F(MerchantSkinsFileTest, ByteBound) {
    // Two characters of ~2.2 MB each do not fit together: the other goes.
    std::map<uint32_t, uint32_t> many;
    // Each skin takes about 20 bytes: a quoted nine-digit key, a colon, seven digits and a comma.
    // 110,000 of them make 2.2 MB, so two characters come to 4.4 MB, past the limit of 4,194,304
    // bytes.
    for (uint32_t i = 0; i < 110'000; ++i) many.emplace(100'000'000 + i, 1'000'000);
    state.chars["other"] = SavedSkins{kT0, many};
    confirm("me", kT0 + 1, many);
    EXPECT_EQ(state.chars.size(), 1u);
    EXPECT_TRUE(state.chars.contains("me"));
    EXPECT_LE(std::filesystem::file_size(folder / "merchant_skins_v1.json"), 4'194'304u);

    // The current character alone past the bound: nothing is written.
    std::filesystem::remove(folder / "merchant_skins_v1.json");
    // Continues the numbering, because emplace skips keys already present. The result is 220,000
    // skins, about 4.4 MB for the current character, with no other one left to evict.
    for (uint32_t i = 110'000; i < 220'000; ++i) many.emplace(100'000'000 + i, 1'000'000);
    logging::LogCapture log;
    confirm("me", kT0 + 2, many);
    EXPECT_FALSE(std::filesystem::exists(folder / "merchant_skins_v1.json"));
    EXPECT_EQ(log.matching("[MERCHANT_SKINS_CACHE] save failed: skin cache exceeds bound").size(), 1u);
}

// A file of an unsupported version is ignored on loading but not touched. The first save sets it
// aside before writing, so its content is not lost to the new file.
TEST_F(MerchantSkinsFileTest, IgnoredFileIsKeptAsideBeforeTheFirstSave) {
    write("merchant_skins_v1.json", R"({"v":2,"chars":{}})");
    StoreHandle fresh = new_data_storage();
    load_disk_caches(*fresh, folder.string());
    auto& loaded = fresh->data.merchant_skin_cache.value;
    EXPECT_TRUE(loaded.chars.empty());
    EXPECT_EQ(read_file(folder / "merchant_skins_v1.json"), R"({"v":2,"chars":{}})");  // untouched at load
    // Binds a character by hand, giving the save something to write.
    loaded.bound_key = "me";
    loaded.confirmed_skins = std::map<uint32_t, uint32_t>{{1'000'000, 1}};
    loaded.captured_ms = kT0;
    save_merchant_skins_cache(loaded);
    // The aside name here puts ".corrupt-" in place of the extension, while the identity file gets
    // it appended after ".json". Searches for these files have to use the matching form.
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("merchant_skins_v1.corrupt-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), R"({"v":2,"chars":{}})");
    EXPECT_EQ(read_file(folder / "merchant_skins_v1.json"),
              R"({"v":1,"chars":{"me":{"captured_at_ms":1700000000000,"skins":{"1000000":1}}}})");
    // Only once.
    save_merchant_skins_cache(loaded);
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.path().filename().string().starts_with("merchant_skins_v1.corrupt-");
    }
    EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace store
