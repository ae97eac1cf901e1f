#include "store/checklist.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logging/logger.h"
#include "store/data_storage.h"

namespace store {
namespace {

TEST(Checklist, ReadingsSerialiseInKeyOrder) {
    Readings readings;
    readings["odyle"] = Reading{44, 840, 10, 7, std::nullopt};
    readings["a\"b"] = Reading{1, std::nullopt, 0, 9, 12};
    EXPECT_EQ(serialize_reading(readings),
              "{\"a\\\"b\":{\"value\":1,\"cap\":null,\"bonus\":0,\"seenAtMs\":9,\"resetAtMs\":12},"
              "\"odyle\":{\"value\":44,\"cap\":840,\"bonus\":10,\"seenAtMs\":7}}");
}

TEST(Checklist, UpdatesQueueUntilACharacterIsBound) {
    ChecklistState state;
    const ChecklistUpdate update = UpdateList{{SetReading{840, "odyle", 1, 0, false}}};
    submit_checklist_update(state, update, 0);  // no time
    EXPECT_TRUE(state.queued_updates.empty());
    for (size_t i = 0; i < kQueuedChecklistUpdateLimit + 3; ++i) submit_checklist_update(state, update, 100);
    EXPECT_EQ(state.queued_updates.size(), kQueuedChecklistUpdateLimit);
    submit_checklist_update(state, update, 99);  // older than the newest time
    EXPECT_EQ(state.newest_activity_ms, 100);

    state.characters["k"] = ChecklistCharacter{};
    state.active_key = "k";
    submit_checklist_update(state, update, 200);
    EXPECT_EQ(state.characters["k"].readings.at("odyle"), (Reading{1, 840, 0, 200, std::nullopt}));
}

class ChecklistFileTest : public testing::Test {
protected:
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("checklist-file-" + std::to_string(::getpid()) + "-" +
                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
    void write(const std::string& text) {
        std::ofstream out(folder / "character_checklist_v1.json", std::ios::binary);
        out << text;
    }
    ChecklistState load() {
        ChecklistState state;
        state.version = 0;
        load_checklist_file(state, folder.string());
        return state;
    }

    // Array forms keep the large cases small.
    static std::string readings(size_t count) {
        std::string out = "{";
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ',';
            out += "\"r" + std::to_string(i) + "\":[1,null,0,5]";
        }
        return out + "}";
    }
    static std::string character(const std::string& nickname, int server, size_t reading_count) {
        return "[\"k\",\"" + nickname + "\"," + std::to_string(server) + ",\"NAE\",7,null,null,null,\"Main\",5," +
               readings(reading_count) + "]";
    }
    static std::string document(int version, size_t characters, size_t reading_count, size_t shared = 0,
                                size_t shared_readings = 0, const std::string& nickname = "Me", int server = 2101) {
        std::string chars = "{";
        for (size_t i = 0; i < characters; ++i) {
            if (i) chars += ',';
            chars += "\"c" + std::to_string(i) + "\":" + character(nickname, server, reading_count);
        }
        std::string scopes = "{";
        for (size_t i = 0; i < shared; ++i) {
            if (i) scopes += ',';
            scopes += "\"s" + std::to_string(i) + "\":" + readings(shared_readings);
        }
        return "{\"version\":" + std::to_string(version) + ",\"characters\":" + chars + "},\"shared\":" + scopes + "}}";
    }
};

TEST_F(ChecklistFileTest, LimitsAtAndOnePast) {
    const std::string malformed = "Unsupported or malformed checklist file";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {"128 characters of 256 readings", document(1, 128, 256, 128, 256), std::nullopt},
        {"129 characters", document(1, 129, 0), malformed},
        {"257 readings", document(1, 1, 257), malformed},
        {"129 shared scopes", document(1, 1, 0, 129, 0), malformed},
        {"257 shared readings", document(1, 1, 0, 1, 257), malformed},
        {"version 2", document(2, 1, 0), malformed},
        {"empty nickname", document(1, 1, 0, 0, 0, ""), malformed},
        {"server 0", document(1, 1, 0, 0, 0, "Me", 0), malformed},
        {"server 65536", document(1, 1, 0, 0, 0, "Me", 65536), malformed},
        {"2,000,000 bytes", document(1, 1, 1) + std::string(2'000'000 - document(1, 1, 1).size(), ' '), std::nullopt},
        {"2,000,001 bytes", document(1, 1, 1) + std::string(2'000'001 - document(1, 1, 1).size(), ' '),
         "Checklist file is too large"},
        {"text after the document", document(1, 1, 0) + " x", malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        logging::LogCapture log{logging::Level::Warn};
        const ChecklistState state = load();
        EXPECT_EQ(state.version, 1u);
        EXPECT_EQ(state.path, (folder / "character_checklist_v1.json").string());
        EXPECT_EQ(state.storage_error, c.error);
        EXPECT_EQ(state.read_only, c.error.has_value());
        if (c.error) {
            EXPECT_TRUE(state.characters.empty());
            EXPECT_EQ(log.matching("[CHECKLIST] " + *c.error + "; existing file preserved").size(), 1u);
        } else {
            EXPECT_FALSE(state.characters.empty());
        }
    }
}

TEST_F(ChecklistFileTest, FormsMissingAndUnreadable) {
    const ChecklistState missing = load();
    EXPECT_FALSE(missing.read_only);
    EXPECT_FALSE(missing.storage_error);
    EXPECT_EQ(missing.version, 1u);

    write(R"({"shared":{"[\"Main\",\"NAE\",2101]":{"a":{"value":1,"bonus":0,"seenAtMs":2,"cap":null}}},"version":1,
              "characters":{"NAE:2101:ME":{"key":"NAE:2101:ME","nickname":"Me","serverId":2101,"region":"NAE",
              "jobId":7,"level":55,"className":null,"account":"Main","seenAtMs":9,"readings":{},
              "persistentIds":["room:2","force:1","room:2"],"other":[1,{"x":null}]}}})");
    const ChecklistState object = load();
    ASSERT_FALSE(object.read_only) << object.storage_error.value_or("");
    const ChecklistCharacter& me = object.characters.at("NAE:2101:ME");
    EXPECT_EQ(me.level, 55u);
    EXPECT_FALSE(me.combat_power);
    EXPECT_FALSE(me.class_name);
    EXPECT_EQ(me.persistent_ids, (std::vector<std::string>{"force:1", "room:2"}));
    EXPECT_EQ(object.shared.begin()->second.at("a").seen_at_ms, 2);

    write("[1, {\"c\":" + character("Me", 2101, 1) + "}, {}]");
    const ChecklistState array = load();
    EXPECT_FALSE(array.read_only) << array.storage_error.value_or("");
    EXPECT_EQ(array.characters.at("c").readings.at("r0").value, 1);

    // A repeated member inside a record is an error.
    write(R"({"version":1,"version":1,"characters":{},"shared":{}})");
    EXPECT_TRUE(load().read_only);

    std::filesystem::remove(folder / "character_checklist_v1.json");
    std::filesystem::create_directory(folder / "character_checklist_v1.json");
    const ChecklistState unreadable = load();
    EXPECT_TRUE(unreadable.read_only);
    ASSERT_TRUE(unreadable.storage_error);
    EXPECT_TRUE(unreadable.storage_error->starts_with("Cannot read checklist: ")) << *unreadable.storage_error;
}

}  // namespace
}  // namespace store
