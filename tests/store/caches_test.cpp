#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "store/caches.h"

namespace store {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;
constexpr uint32_t kGoldCube = 1200036;
constexpr uint32_t kMap = 1010;

ObjectSighting appear(EntityId entity, uint32_t code, float x, float y, float z = 0) {
    return ObjectSighting{ObjectSighting::Kind::Appear, entity, code, x, y, z};
}

class HiddenCubeTest : public testing::Test {
protected:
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
    std::vector<WorldEventSpawn> events() { return std::exchange(s.world_events, {}); }
};

TEST_F(HiddenCubeTest, SameCellRefreshesOnlyAndAMoveIsANewSighting) {
    update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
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
    EXPECT_EQ(session().sightings.at(5).x, 1020.0f);

    update_hidden_cube_session(store, appear(5, kGoldCube, 1500, 1000), kT0 + 2);  // another cell
    EXPECT_EQ(s.appearance_generation, 2u);
    EXPECT_EQ(events().size(), 1u);

    update_hidden_cube_session(store, appear(5, 42, 1500, 1000), kT0 + 3);  // not catalogued
    EXPECT_FALSE(session().sightings.contains(5));
}

TEST_F(HiddenCubeTest, AnnouncementMemoryOfFiveMinutes) {
    struct Case {
        int64_t later;
        bool announced;
    } cases[] = {{299'999, false}, {300'000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later);
        s.hidden_cube_session.value = HiddenCubeSession{};
        s.own_position.time_ms = kT0 + c.later;
        update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
        events();
        update_hidden_cube_session(store, appear(6, kGoldCube, 1000, 1000), kT0 + c.later);
        EXPECT_EQ(events().size(), c.announced ? 1u : 0u);
    }
}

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
        OwnPosition own;
        own.present = true;
        own.time_ms = kT0;
        HiddenCubeMarker marker;
        place_hidden_cube_marker(marker, c.x, c.y, own, kT0 + c.position_age);
        EXPECT_EQ(marker.distance, c.distance);
        ASSERT_EQ(marker.bearing_degrees.has_value(), c.bearing.has_value());
        if (c.bearing) EXPECT_NEAR(*marker.bearing_degrees, *c.bearing, 0.01);
    }
}

TEST_F(HiddenCubeTest, NewMapEntryStartsANewSessionAndNoLabelIgnores) {
    update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
    s.map_visit = MapVisit{kMap, kT0 + 5000};  // the same map entered again
    update_hidden_cube_session(store, appear(6, kGoldCube, 1000, 1000), kT0 + 6000);
    EXPECT_FALSE(session().sightings.contains(5));
    EXPECT_EQ(events().size(), 2u);  // the place may be announced again

    s.local_player_id.reset();
    update_hidden_cube_session(store, appear(7, kGoldCube, 9000, 9000), kT0 + 7000);
    EXPECT_FALSE(session().sightings.contains(7));

    s.own_identity = CharIdentity{"Me", 3, 5, 1301};
    update_hidden_cube_session(store, appear(7, kGoldCube, 9000, 9000), kT0 + 7000);
    EXPECT_EQ(session().key, "1301:Me:5:1010:" + std::to_string(kT0 + 5000));
}

TEST_F(HiddenCubeTest, FullQueueDropsTheOldestEvent) {
    for (int i = 0; i < 16; ++i) s.world_events.push_back(WorldEventSpawn{"fieldBossSpawn", "x", static_cast<MobCode>(i), {}});
    update_hidden_cube_session(store, appear(5, kGoldCube, 1000, 1000), kT0);
    ASSERT_EQ(s.world_events.size(), 16u);
    EXPECT_EQ(s.world_events.front().mob_code, 1u);
    EXPECT_EQ(s.world_events.back().kind, "hiddenCube");
}

TEST(MerchantSkins, FirstBindingAdoptsRecentObservationsAndSavedSkins) {
    MerchantSkinCache cache;
    cache.unbound_skins = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
    cache.unbound_seen_ms = {{1, kT0 - 60'000}, {2, kT0 - 60'001}, {3, kT0 + 1}};  // 4: no time
    cache.chars["EU:1301:Me"] = SavedSkins{kT0 - 5, {{9, 90}}};
    cache.held_record = "record";
    bind_merchant_skins_character(cache, "EU:1301:Me", kT0);
    EXPECT_EQ(cache.unbound_skins, (std::map<uint32_t, uint32_t>{{1, 10}}));
    EXPECT_TRUE(cache.unbound_seen_ms.empty());
    EXPECT_EQ(cache.bound_key, "EU:1301:Me");
    EXPECT_EQ(cache.live_skins, (std::map<uint32_t, uint32_t>{{9, 90}}));
    EXPECT_TRUE(cache.restored);
    EXPECT_FALSE(cache.held_record);

    // A second key only moves the identity time.
    cache.held_record = "record";
    bind_merchant_skins_character(cache, "EU:1301:Other", kT0 + 10);
    EXPECT_EQ(cache.bound_key, "EU:1301:Me");
    EXPECT_EQ(cache.bound_identity_ms, kT0 + 10);
    EXPECT_FALSE(cache.held_record);
}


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
    void write(const char* name, const std::string& text) {
        std::ofstream out(folder / name, std::ios::binary);
        out << text;
    }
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        StoreHandle fresh = new_data_storage();
        write("merchant_skins_v1.json", c.text);
        load_disk_caches(*fresh, folder.string());
        auto& cache = fresh->data.merchant_skin_cache.value;
        EXPECT_EQ(!cache.chars.empty() || c.text == "[1, {}]", c.loaded);
        EXPECT_EQ(cache.path, (folder / "merchant_skins_v1.json").string());
    }
}

TEST_F(DiskCacheTest, OwnNameIdentityAndDataFolder) {
    write("own_char_name.txt", " a \n");
    load_disk_caches(store, folder.string());
    EXPECT_FALSE(s.cached_own_name);
    EXPECT_EQ(s.data_dir.value, folder.string());

    write("own_char_name.txt", "  ab  ");
    write("own_char_identity.json", R"({"charNo":3,"serverId":2101,"nickname":"ab","jobId":7})");
    load_disk_caches(store, folder.string());
    EXPECT_EQ(s.cached_own_name, "ab");
    EXPECT_EQ(s.cached_own_identity, (CharIdentity{"ab", 3, 7, 2101}));

    // A corrupt identity is dropped, and the file stays as it is.
    StoreHandle fresh = new_data_storage();
    write("own_char_identity.json", R"({"charNo":3})");
    load_disk_caches(*fresh, folder.string());
    EXPECT_FALSE(fresh->data.cached_own_identity);
    std::ifstream in(folder / "own_char_identity.json");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, R"({"charNo":3})");
}


TEST_F(DiskCacheTest, ChecklistJobIdsFollowTheLoadedIdentities) {
    auto& checklist = s.checklist.value;
    ChecklistCharacter seen;
    seen.seen_at_ms = 5;
    seen.job_id = 5;
    checklist.characters["NAE:2101:Me"] = seen;
    ChecklistCharacter unseen = seen;
    unseen.seen_at_ms = 0;
    checklist.characters["NAE:2101:New"] = unseen;
    checklist.characters["NAE:2151:Far"] = seen;
    s.cached_own_identity = CharIdentity{" Me ", 1, 7, 2101};
    LocalPlayerBonuses unseen_bonuses;
    unseen_bonuses.identity = CharIdentity{"New", 2, 7, 2101};
    s.bonuses_by_character["a"] = unseen_bonuses;
    LocalPlayerBonuses far;
    far.identity = CharIdentity{"Far", 3, 7, 2151};  // not a regional server
    s.bonuses_by_character["b"] = far;
    correct_checklist_job_ids(store);
    EXPECT_EQ(checklist.characters.at("NAE:2101:Me").job_id, 7u);
    EXPECT_TRUE(checklist.dirty);
    EXPECT_EQ(checklist.characters.at("NAE:2101:New").job_id, 5u);
    EXPECT_EQ(checklist.characters.at("NAE:2151:Far").job_id, 5u);
}

}  // namespace
}  // namespace store
