/*
 * Tests how checklist state takes in updates and how it is loaded from and saved to a JSON file.
 * The file tests run on a fixture that gives each test its own folder: text is written there,
 * loaded into a ChecklistState, or a sample state is saved and its bytes compared with fixed text.
 * A refused load and a failed save both set storage_error, but only the refused load makes the
 * state read_only, which stops later saves. The size limits are tried on both sides, so that what
 * a save writes is also what a load accepts. The last tests work on states in memory only: finding
 * characters by a persistent id, and adding shop purchases to shared readings.
 */
#include "store/checklist.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/json_reader.h"
#include "logging/logger.h"
#include "store/checklist_state.h"

namespace store {
namespace {

// The keys go in as odyle then a"b and must come out sorted, with the quote escaped. An absent cap
// is written as null, while an absent resetAtMs is left out altogether; both forms are in the
// expected text.
TEST(Checklist, ReadingsSerialiseInKeyOrder) {
    Readings readings;
    readings["odyle"] = Reading{44, 840, 10, 7, std::nullopt};
    readings["a\"b"] = Reading{1, std::nullopt, 0, 9, 12};
    EXPECT_EQ(common::json::to_text(readings),
              "{\"a\\\"b\":{\"value\":1,\"cap\":null,\"bonus\":0,\"seenAtMs\":9,\"resetAtMs\":12},"
              "\"odyle\":{\"value\":44,\"cap\":840,\"bonus\":10,\"seenAtMs\":7}}");
}

// With no active character, updates wait in a bounded queue; once one is bound, an update lands in
// that character's readings.
TEST(Checklist, UpdatesQueueUntilACharacterIsBound) {
    ChecklistState state;
    // SetReading does not take its values in the order Reading does: 840 ends up as the cap and 1
    // as the value, as the last check of this test shows.
    const ChecklistUpdate update = UpdateList{{SetReading{840, "odyle", 1, 0, false}}};
    submit_checklist_update(state, update, 0);  // no time
    EXPECT_TRUE(state.queued_updates.empty());
    // Three more than the limit are submitted, so a queue without a bound would fail the size
    // check below.
    for (size_t i = 0; i < kQueuedChecklistUpdateLimit + 3; ++i) submit_checklist_update(state, update, 100);
    EXPECT_EQ(state.queued_updates.size(), kQueuedChecklistUpdateLimit);
    submit_checklist_update(state, update, 99);  // older than the newest time
    // The newest time only moves forward: 99 arrives after 100 and leaves it at 100.
    EXPECT_EQ(state.newest_activity_ms, 100);

    state.characters["k"] = ChecklistCharacter{};
    // active_key names an entry of characters, so the entry is made first.
    state.active_key = "k";
    submit_checklist_update(state, update, 200);
    EXPECT_EQ(state.characters["k"].readings.at("odyle"), (Reading{1, 840, 0, 200, std::nullopt}));
}

// Owns a temporary folder for one test and builds checklist documents whose counts can be set
// exactly at a limit or one past it.
class ChecklistFileTest : public testing::Test {
protected:
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("checklist-file-" + std::to_string(::getpid()) + "-" +
                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
    void write(const std::string& text) {
        // Binary mode keeps the byte count exact, which the 2,000,000 byte cases rely on. Opening
        // truncates the earlier text, and the stream closes on return, so a load that follows sees
        // the whole file.
        std::ofstream out(folder / "character_checklist_v1.json", std::ios::binary);
        out << text;
    }
    ChecklistState load() {
        ChecklistState state;
        // Set to a value no load should leave, so that a version of 1 afterwards proves the loader
        // set it.
        state.version = 0;
        load_checklist_file(state, folder.string());
        return state;
    }

    // Array forms keep the large cases small.
    static std::string readings(size_t count) {
        std::string out = "{";
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ',';
            // The places are value, cap, bonus and seenAtMs, in the order the object form writes
            // them; the trailing resetAtMs is left out.
            out += "\"r" + std::to_string(i) + "\":[1,null,0,5]";
        }
        return out + "}";
    }
    // The places follow the member order of the object form, with the trailing persistentIds left
    // out. The inner key is the same "k" for each character, whatever key the surrounding map
    // uses. The nickname is pasted in unescaped, so pass only text that needs no JSON escaping.
    static std::string character(const std::string& nickname, int server, size_t reading_count) {
        return "[\"k\",\"" + nickname + "\"," + std::to_string(server) + ",\"NAE\",7,null,null,null,\"Main\",5," +
               readings(reading_count) + "]";
    }
    // The outer level is an object and the records inside it are arrays. The later parameters have
    // defaults, so a case names only what it wants to push past a limit.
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

// The first case stands at all four count limits at once. Its 256 maps of 256 readings make 65,536
// readings of about 20 bytes, near 1.3 MB, so it stays under the byte limit too. The byte cases
// pad a small valid document with spaces: trailing blanks are accepted, while other trailing text
// is malformed.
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
        // Made anew for each case, so the count of one below covers this load alone.
        logging::LogCapture log{logging::Level::Warn};
        const ChecklistState state = load();
        // Version and path are set even when the file is refused.
        EXPECT_EQ(state.version, 1u);
        EXPECT_EQ(state.path, (folder / "character_checklist_v1.json").string());
        EXPECT_EQ(state.storage_error, c.error);
        EXPECT_EQ(state.read_only, c.error.has_value());
        if (c.error) {
            // A refusal leaves nothing half loaded: the case with 129 shared scopes also holds a
            // character within the limits, and it must not appear.
            EXPECT_TRUE(state.characters.empty());
            EXPECT_EQ(log.matching("[CHECKLIST] " + *c.error + "; existing file preserved").size(), 1u);
        } else {
            EXPECT_FALSE(state.characters.empty());
        }
    }
}

TEST_F(ChecklistFileTest, FormsMissingAndUnreadable) {
    // Nothing has been written yet. A missing file is an ordinary first start, so the state stays
    // writable and carries no error.
    const ChecklistState missing = load();
    EXPECT_FALSE(missing.read_only);
    EXPECT_FALSE(missing.storage_error);
    EXPECT_EQ(missing.version, 1u);

    // Members may come in any order, and an unknown one ("other") is skipped with its nested
    // content. combatPower is absent and className is null, and both load as empty. The repeated
    // "room:2" is dropped and the ids come out sorted.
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

    // The whole document as an array: version, characters, shared. Object and array forms may be
    // mixed by level, as the map of characters here holds an array record.
    write("[1, {\"c\":" + character("Me", 2101, 1) + "}, {}]");
    const ChecklistState array = load();
    EXPECT_FALSE(array.read_only) << array.storage_error.value_or("");
    EXPECT_EQ(array.characters.at("c").readings.at("r0").value, 1);

    // A repeated member inside a record is an error.
    write(R"({"version":1,"version":1,"characters":{},"shared":{}})");
    EXPECT_TRUE(load().read_only);

    // A directory in the file's place exists but cannot be read as a file. The file has to go
    // first, as the directory takes its name.
    std::filesystem::remove(folder / "character_checklist_v1.json");
    std::filesystem::create_directory(folder / "character_checklist_v1.json");
    const ChecklistState unreadable = load();
    EXPECT_TRUE(unreadable.read_only);
    ASSERT_TRUE(unreadable.storage_error);
    // Only the start of the message is checked; the text after it is left open.
    EXPECT_TRUE(unreadable.storage_error->starts_with("Cannot read checklist: ")) << *unreadable.storage_error;
}

// Two characters and one scope: absent and present optionals, an empty
// readings map, persistent ids held out of order.
ChecklistState sample_checklist() {
    ChecklistState state;
    ChecklistCharacter me;
    me.key = "NAE:2101:ME";
    me.nickname = "Me";
    me.server_id = 2101;
    me.region = "NAE";
    me.job_id = 7;
    me.level = 55;
    me.class_name = "Gladiator";
    me.account = "Main";
    me.seen_at_ms = 9;
    // Added before "A", and sorted after it in the saved text.
    me.readings["b"] = Reading{1, std::nullopt, 0, 9, std::nullopt};
    me.readings["A"] = Reading{2, 5, 1, 9, 20};
    // Held unsorted on purpose: the saved text must list force:1 first, which shows that saving
    // sorts them.
    me.persistent_ids = {"room:2", "force:1"};
    state.characters[me.key] = me;
    // jobId and seenAtMs are not set here and appear as 0 in the saved text. Without persistent
    // ids that member is left out rather than written as an empty list.
    ChecklistCharacter you;
    you.key = "EU:1301:YOU";
    you.nickname = "You";
    you.server_id = 1301;
    you.region = "EU";
    you.combat_power = 123;
    you.account = "Alt";
    state.characters[you.key] = you;
    // The scope key is itself JSON text, so its quotes are escaped once more in the file.
    state.shared["[\"Main\",\"NAE\",2101]"]["shop_1"] = Reading{3, 5, 0, 8, std::nullopt};
    // A state that is not dirty is not written, even by a forced save.
    state.dirty = true;
    return state;
}

// The exact bytes of a saved sample_checklist(). Any change to member order, to sorting or to what
// is left out when absent shows up here.
constexpr const char* kCompact =
    R"({"version":1,"characters":{"EU:1301:YOU":{"key":"EU:1301:YOU","nickname":"You","serverId":1301,)"
    R"("region":"EU","jobId":0,"level":null,"combatPower":123,"className":null,"account":"Alt","seenAtMs":0,)"
    R"("readings":{}},"NAE:2101:ME":{"key":"NAE:2101:ME","nickname":"Me","serverId":2101,"region":"NAE",)"
    R"("jobId":7,"level":55,"combatPower":null,"className":"Gladiator","account":"Main","seenAtMs":9,)"
    R"("readings":{"A":{"value":2,"cap":5,"bonus":1,"seenAtMs":9,"resetAtMs":20},)"
    R"("b":{"value":1,"cap":null,"bonus":0,"seenAtMs":9}},"persistentIds":["force:1","room:2"]}},)"
    R"("shared":{"[\"Main\",\"NAE\",2101]":{"shop_1":{"value":3,"cap":5,"bonus":0,"seenAtMs":8}}}})";

// The same content and member order as kCompact, indented by two spaces. An empty map stays "{}"
// on one line, and no newline follows the last brace.
constexpr const char* kIndented = R"({
  "version": 1,
  "characters": {
    "EU:1301:YOU": {
      "key": "EU:1301:YOU",
      "nickname": "You",
      "serverId": 1301,
      "region": "EU",
      "jobId": 0,
      "level": null,
      "combatPower": 123,
      "className": null,
      "account": "Alt",
      "seenAtMs": 0,
      "readings": {}
    },
    "NAE:2101:ME": {
      "key": "NAE:2101:ME",
      "nickname": "Me",
      "serverId": 2101,
      "region": "NAE",
      "jobId": 7,
      "level": 55,
      "combatPower": null,
      "className": "Gladiator",
      "account": "Main",
      "seenAtMs": 9,
      "readings": {
        "A": {
          "value": 2,
          "cap": 5,
          "bonus": 1,
          "seenAtMs": 9,
          "resetAtMs": 20
        },
        "b": {
          "value": 1,
          "cap": null,
          "bonus": 0,
          "seenAtMs": 9
        }
      },
      "persistentIds": [
        "force:1",
        "room:2"
      ]
    }
  },
  "shared": {
    "[\"Main\",\"NAE\",2101]": {
      "shop_1": {
        "value": 3,
        "cap": 5,
        "bonus": 0,
        "seenAtMs": 8
      }
    }
  }
})";

// Adds reading files back and giving a state the path it needs before it can be saved.
class ChecklistSaveTest : public ChecklistFileTest {
protected:
    std::filesystem::path file() const { return folder / "character_checklist_v1.json"; }
    std::string read(const std::filesystem::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Takes the state by value, so the caller's own copy keeps its empty path.
    ChecklistState with_path(ChecklistState state) const {
        state.path = file().string();
        return state;
    }
};

TEST_F(ChecklistSaveTest, CompactFileAndIndentedBackup) {
    ChecklistState state = with_path(sample_checklist());
    save_checklist(state, 10'000, false);
    EXPECT_EQ(read(file()), kCompact);
    EXPECT_FALSE(state.dirty);
    EXPECT_EQ(state.last_save_ms, 10'000);
    // The saved file can be read and written by its owner and by nobody else.
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_EQ(serialize_checklist_file(state), kIndented);
    ASSERT_TRUE(backup_checklist_file(state));
    const auto backup = folder / "character_checklist_v1.before-rename.json";
    EXPECT_EQ(read(backup), kIndented);
    // Only the state and the backup lose this character. No save follows, so the main file loaded
    // below is still the first one.
    state.characters.erase("EU:1301:YOU");
    ASSERT_TRUE(backup_checklist_file(state));  // replaces the earlier backup
    EXPECT_EQ(read(backup).find("EU:1301:YOU"), std::string::npos);

    // What was written reads back as it was.
    const ChecklistState loaded = load();
    ASSERT_FALSE(loaded.read_only);
    const ChecklistState expected = sample_checklist();
    EXPECT_EQ(loaded.characters.at("NAE:2101:ME").readings, expected.characters.at("NAE:2101:ME").readings);
    // Compared with the sorted list and not with the sample, which holds the ids unsorted.
    EXPECT_EQ(loaded.characters.at("NAE:2101:ME").persistent_ids, (std::vector<std::string>{"force:1", "room:2"}));
    EXPECT_EQ(loaded.shared, expected.shared);

    ChecklistState no_path = sample_checklist();
    // Without a path there is nothing to back up, and that counts as success. A save, even forced,
    // leaves the state dirty.
    EXPECT_TRUE(backup_checklist_file(no_path));
    save_checklist(no_path, 10'000, true);
    EXPECT_TRUE(no_path.dirty);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);  // the file and its backup
}

// Time is counted from the last write. After the save at 20,000, a try at 24,999 is 4,999 ms later
// and is skipped, and 25,000 is written. From there 21,000 gives a negative gap and is skipped,
// 30,000 is written, and 30,001 is written only because it is forced.
TEST_F(ChecklistSaveTest, UnforcedSavesAreFiveSecondsApart) {
    ChecklistState state = with_path(sample_checklist());
    save_checklist(state, 20'000, false);
    ASSERT_FALSE(state.dirty);
    struct Step {
        int64_t now;
        bool force;
        bool writes;
    } steps[] = {
        {24'999, false, false}, {25'000, false, true},
        {21'000, false, false},  // the clock went back
        {29'999, false, false}, {30'000, false, true},
        {30'001, true, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        const int64_t before = state.last_save_ms;
        // Set again for each step, as a write clears it; otherwise later steps would have nothing
        // to save.
        state.dirty = true;
        save_checklist(state, step.now, step.force);
        EXPECT_EQ(!state.dirty, step.writes);
        EXPECT_EQ(state.last_save_ms, step.writes ? step.now : before);
    }

    // Nothing changed: even a forced save writes nothing and keeps the time.
    std::filesystem::remove(file());
    save_checklist(state, 40'000, true);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(state.last_save_ms, 30'001);
}

// The parent folder does not exist, and saving does not create it, so the first save fails.
TEST_F(ChecklistSaveTest, AFailedSaveStaysDirtyUntilOneSucceeds) {
    ChecklistState state = sample_checklist();
    state.path = (folder / "gone" / "character_checklist_v1.json").string();
    logging::LogCapture log{logging::Level::Warn};
    save_checklist(state, 10'000, true);
    EXPECT_TRUE(state.dirty);
    ASSERT_TRUE(state.storage_error);
    EXPECT_FALSE(state.read_only);
    EXPECT_EQ(log.matching("[CHECKLIST] save failed: " + *state.storage_error).size(), 1u);
    // The time moves on after a failure as well, so unforced retries keep the same spacing: the
    // next one at 15,000 is exactly 5,000 ms later and goes through.
    EXPECT_EQ(state.last_save_ms, 10'000);

    std::filesystem::create_directory(folder / "gone");
    save_checklist(state, 15'000, false);
    EXPECT_FALSE(state.dirty);
    EXPECT_FALSE(state.storage_error);
    EXPECT_EQ(read(folder / "gone" / "character_checklist_v1.json"), kCompact);
}

TEST_F(ChecklistSaveTest, ReadOnlyNeverWrites) {
    write("{\"version\":2}");
    ChecklistState state = load();
    ASSERT_TRUE(state.read_only);
    // Characters and the dirty flag give the save something to write, so that only read_only can
    // hold it back.
    state.characters = sample_checklist().characters;
    state.dirty = true;
    save_checklist(state, 10'000, true);
    save_checklist(state, 20'000, false);
    EXPECT_EQ(read(file()), "{\"version\":2}");
    EXPECT_EQ(state.storage_error, "Unsupported or malformed checklist file");
    // One entry: neither a temporary file nor a backup was left beside the refused file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// What the next start would refuse is not written: the old file stays.
TEST_F(ChecklistSaveTest, PastTheLoadLimitsNothingIsWritten) {
    // Builds a state of the wanted shape. key_length must be at least the number of digits in the
    // highest index, or resize would cut keys short and make them collide: 257 readings need 3,
    // for "256".
    auto wide = [](size_t characters, size_t readings, size_t key_length) {
        ChecklistState state = sample_checklist();
        state.characters.clear();
        for (size_t c = 0; c < characters; ++c) {
            ChecklistCharacter character = sample_checklist().characters.at("NAE:2101:ME");
            character.readings.clear();
            for (size_t r = 0; r < readings; ++r) {
                std::string key = std::to_string(r);
                key.resize(key_length, 'k');
                character.readings[key] = Reading{1, 2, 0, 3, std::nullopt};
            }
            state.characters["c" + std::to_string(c)] = character;
        }
        return state;
    };
    // The sample already has one scope, so 128 more make 129.
    ChecklistState too_many_scopes = sample_checklist();
    for (int i = 0; i < 128; ++i) too_many_scopes.shared["s" + std::to_string(i)] = {};
    struct Case {
        const char* what;
        ChecklistState state;
    } cases[] = {
        {"129 characters", wide(129, 0, 1)},
        {"257 readings", wide(1, 257, 3)},
        {"129 scopes", too_many_scopes},
        {"more than 2,000,000 bytes", wide(128, 256, 16)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("old");
        ChecklistState state = with_path(std::move(c.state));
        logging::LogCapture log{logging::Level::Warn};
        save_checklist(state, 10'000, true);
        // The second try fails in the same way but must not log again, hence the single match
        // below.
        save_checklist(state, 20'000, true);
        EXPECT_EQ(read(file()), "old");
        EXPECT_TRUE(state.dirty);
        EXPECT_FALSE(state.read_only);
        EXPECT_EQ(state.storage_error, std::string(kChecklistLimitError));
        EXPECT_EQ(log.matching("[CHECKLIST] Checklist exceeds storage limits").size(), 1u);
    }

    // The same counts with 4-letter keys: 12 bytes less for each reading brings the total to about
    // 1.66 MB, which is saved and loads again.
    ChecklistState fits = with_path(wide(128, 256, 4));
    save_checklist(fits, 10'000, true);
    EXPECT_FALSE(fits.dirty);
    EXPECT_FALSE(fits.storage_error);
    EXPECT_FALSE(load().read_only);
}

TEST(Checklist, CharactersHoldingAPersistentId) {
    ChecklistState state;
    auto add = [&](std::string key, uint16_t server, std::string region, int64_t seen, std::vector<std::string> ids) {
        ChecklistCharacter c;
        // Copied, as key itself is moved into the map at the end.
        c.key = key;
        c.server_id = server;
        c.region = std::move(region);
        c.seen_at_ms = seen;
        c.persistent_ids = std::move(ids);
        state.characters[std::move(key)] = std::move(c);
    };
    // Added before "a", yet the result lists "a" first. Each entry from "self" on fails one
    // condition: the character asked about, a seen time of 0, another server, a region differing
    // only in case, or another id.
    add("b", 2101, "NAE", 5, {"room:7"});
    add("a", 2101, "NAE", 5, {"force:1", "room:7"});
    add("self", 2101, "NAE", 5, {"room:7"});
    add("never seen", 2101, "NAE", 0, {"room:7"});
    add("other server", 2102, "NAE", 5, {"room:7"});
    add("other region", 2101, "nae", 5, {"room:7"});
    add("other id", 2101, "NAE", 5, {"room:8"});
    EXPECT_EQ(characters_holding_persistent_id(state, "self", 2101, "NAE", "room:7"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(characters_holding_persistent_id(state, "self", 2101, "NAE", "room:9").empty());
}

// A purchase is added only to a reading that carries the marker and is between 0 ms and one day
// old, both ends included. With a purchase of 2, a value of 3 becomes 5; at 86,400,001 ms it stays
// 3. Near INT64_MAX the sum stops at the maximum instead of overflowing.
TEST(Checklist, ShopPurchasesAddToAFreshLimitReading) {
    constexpr int64_t kT = 1'700'000'000'000;
    const std::string scope = R"(["Main","EU",2001])";
    const std::string key = "shop_134019901";
    struct Case {
        const char* what;
        int64_t reading_age;
        bool marked;
        int64_t value;
        int64_t expected;
    } cases[] = {
        {"ten minutes after the limit list", 600'000, true, 3, 5},
        {"a day after", 86'400'000, true, 3, 5},
        {"one millisecond past a day", 86'400'001, true, 3, 3},
        {"without the marker", 600'000, false, 3, 3},
        {"a reading newer than the purchase", -1, true, 3, 3},
        {"saturating", 0, true, INT64_MAX - 1, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChecklistState state;
        state.shared[scope][key] = Reading{c.value, 5, 0, kT - c.reading_age, std::nullopt};
        // The marker is the scope and the reading's key joined by a colon.
        if (c.marked) state.applied_shop_keys.insert(scope + ":" + key);
        apply_shop_purchases(state, scope, ShopPurchases{{{134019901, 2}, {134019902, 1}}}, kT);
        const Reading& after = state.shared[scope][key];
        EXPECT_EQ(after.value, c.expected);
        // Works as a test for applied because each case that applies also changes the value.
        const bool applied = c.expected != c.value;
        EXPECT_EQ(state.dirty, applied);
        EXPECT_EQ(after.seen_at_ms, applied ? kT : kT - c.reading_age);
        // The cap is left alone and does not bound the value: the saturating case ends far above
        // 5.
        EXPECT_EQ(after.cap, 5);
        // The second purchase has no reading to add to, and none is made for it.
        EXPECT_FALSE(state.shared[scope].contains("shop_134019902"));
    }

    ChecklistState empty;
    apply_shop_purchases(empty, scope, ShopPurchases{{{134019901, 2}}}, kT);
    ASSERT_TRUE(empty.shared.contains(scope));  // the scope's map is made
    EXPECT_TRUE(empty.shared.at(scope).empty());
    EXPECT_FALSE(empty.dirty);
}

}  // namespace
}  // namespace store
