/*
 * Drives the history listing, run statistics and loading commands against files in a temporary
 * folder. A case writes an index.json and the fight or replay files it needs, then calls a command
 * with a FightHistory opened on that folder. Listings and run statistics go by the index, while
 * loading goes straight to a fight's own file. parse_fight_metadata and build_run_players are also
 * called directly: one reads a record's actors and spiritstone events, the other turns such data
 * into players.
 */
#include "history/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/json_reader.h"

namespace history {
namespace {

namespace fs = std::filesystem;

// data_ is the parent of the history folder the commands see, which leaves room to place a file
// just outside it.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        data_ = fs::temp_directory_path() / ("history_commands_test_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(data_ / "history");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing.
        fs::remove_all(data_, ec);
    }
    FightHistory store() const { return FightHistory(data_ / "history"); }
    void put(const std::string& name, std::string_view text) const {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a command reads it; binary mode keeps the bytes as given.
        std::ofstream(data_ / "history" / name, std::ios::binary) << text;
    }
    void index(const std::vector<FightSummary>& list) const { put("index.json", common::json::to_text(list)); }
    fs::path data_;
};

FightSummary summary(std::string id, int64_t start) {
    FightSummary s;
    s.id = std::move(id);
    s.boss_name = "Boss";
    s.start_time_ms = start;
    return s;
}

std::vector<std::string> ids_of(const std::vector<FightSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
}

// a and b share start 30 and must keep their index order, which an unstable sort could swap.
TEST_F(CommandsTest, ListsAreNewestFirstAndStableForEqualStarts) {
    index({summary("old", 10), summary("a", 30), summary("b", 30), summary("new", 50)});
    EXPECT_EQ(ids_of(collect_fight_history(store())), (std::vector<std::string>{"new", "a", "b", "old"}));
    for (const char* id : {"old", "a", "b", "new"}) put(std::string(id) + ".replay.lz4", "x");
    EXPECT_EQ(ids_of(collect_replay_fights(store())), (std::vector<std::string>{"new", "a", "b", "old"}));
}

TEST_F(CommandsTest, MissingOrUnreadableIndexAnswersAnEmptyList) {
    EXPECT_EQ(common::json::to_text(collect_fight_history(store())), "[]");
    EXPECT_EQ(common::json::to_text(collect_replay_fights(store())), "[]");
    put("index.json", "[{\"id\":");
    EXPECT_EQ(common::json::to_text(collect_fight_history(store())), "[]");
}

TEST_F(CommandsTest, OldIndexEntriesReadWithTheirDefaultsAndWithoutOptionalKeys) {
    put("index.json", R"([{"id":"f1","bossName":"B","targetId":1,"startTimeMs":5,"durationMs":1,"totalDamage":2,"jobs":[],"jobIds":[]}])");
    const std::string text = common::json::to_text(collect_fight_history(store()));
    EXPECT_NE(text.find("\"id\":\"f1\""), std::string::npos) << text;
    for (const char* key : {"deaths", "spiritstones", "mapVisit", "bossKilledMs"}) {
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    }
}

TEST_F(CommandsTest, ReplayListKeepsOnlyValidIdsWithARegularReplayFile) {
    const std::string longest(160, 'a');
    const std::string too_long(161, 'b');
    index({summary("has", 9), summary("missing", 8), summary("folder", 7), summary("dot.x", 6), summary("sp ace", 5),
           summary("caf\xc3\xa9", 4), summary("", 3), summary(longest, 2), summary(too_long, 1), summary("link", 0)});
    // The dotted, spaced and accented ids do have files, so it is the id check that keeps them out
    // of the result.
    for (const std::string id : {"has", "dot.x", "sp ace", "caf\xc3\xa9", ".replay.lz4"}) put(id + ".replay.lz4", "x");
    put(longest + ".replay.lz4", "x");
    fs::create_directory(data_ / "history" / "folder.replay.lz4");
    // The file check follows links, so a link to a regular replay file counts as one.
    fs::create_symlink(data_ / "history" / "has.replay.lz4", data_ / "history" / "link.replay.lz4");
    EXPECT_EQ(ids_of(collect_replay_fights(store())), (std::vector<std::string>{"has", longest, "link"}));
    EXPECT_EQ(collect_fight_history(store()).size(), 10u);
}

// --- run statistics ---------------------------------------------------------

std::string actor_text(int32_t id, std::string_view nickname, uint32_t deaths) {
    // The nickname is pasted in unescaped, so it must not contain quotes or backslashes.
    return "{\"actorId\":" + std::to_string(id) + ",\"nickname\":\"" + std::string(nickname) +
           "\",\"job\":\"J\",\"jobId\":11,\"serverTag\":\"S1\",\"deaths\":" + std::to_string(deaths) + "}";
}

// The nested details and unknownKey members make the parser step over content it does not use. A
// stones_member must bring its own leading comma.
std::string record_text(const std::string& actors, std::string_view stones_member = "") {
    return "{\"id\":\"x\",\"details\":{\"skills\":[{\"deep\":[1,2,{\"a\":null}]}]},\"actors\":[" + actors + "]" +
           std::string(stones_member) + ",\"unknownKey\":{\"k\":[true]}}";
}

TEST(FightMetadata, ReadsTheTwoMembersAndRefusesBadRecords) {
    auto ok = parse_fight_metadata(
        record_text(actor_text(1, "Ab", 2), ",\"spiritstoneEvents\":[{\"actorId\":1,\"atMs\":5}]"));
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->actors.size(), 1u);
    EXPECT_EQ(ok->actors[0].server_tag, "S1");
    ASSERT_TRUE(ok->spiritstone_events);
    EXPECT_EQ(ok->spiritstone_events->size(), 1u);
    auto null_stones = parse_fight_metadata(record_text("", ",\"spiritstoneEvents\":null"));
    ASSERT_TRUE(null_stones) << null_stones.error();
    EXPECT_FALSE(null_stones->spiritstone_events);

    // A record needs exactly one actors array inside an object, and nothing but whitespace after
    // that object. A repeated member is refused even when the second is null, and a member that is
    // not read must still be well formed.
    const std::string refused[] = {
        "",
        "  \n",
        record_text("") + " x",
        record_text("") + "{}",
        "{\"actors\":[],\"actors\":[]}",
        "{\"actors\":[],\"spiritstoneEvents\":[],\"spiritstoneEvents\":null}",
        "{\"id\":\"no actors\"}",
        "{\"actors\":null}",
        "{\"actors\":[{\"actorId\":\"one\"}]}",
        "{\"actors\":[],\"spiritstoneEvents\":[{\"atMs\":1}]}",
        "{\"actors\":[],\"other\":[1,}",
        "[]",
    };
    for (const auto& text : refused) EXPECT_FALSE(parse_fight_metadata(text)) << text;
    EXPECT_TRUE(parse_fight_metadata(" \t\r\n{\"actors\":[]} \n"));
}

// Empty and ASCII-digit names are dropped, while a letter, a minus sign or non-ASCII bytes make
// the name a player's. Actor 4 is listed twice and stays twice, each entry with the full count of
// 2.
TEST(RunPlayers, DigitsOnlyNamesAreNoPlayersAndStonesCountPerActor) {
    std::vector<analysis::DetailsActorSummary> actors;
    for (auto [id, name] : std::vector<std::pair<int32_t, std::string>>{
             {1, ""}, {2, "12345"}, {3, "007"}, {4, "Ab"}, {5, "12a"}, {6, "-5"}, {7, "\xef\xbc\x91\xef\xbc\x92"}, {4, "Ab"}}) {
        analysis::DetailsActorSummary a;
        a.actor_id = id;
        a.nickname = name;
        a.deaths = 1;
        actors.push_back(a);
    }
    std::vector<SpiritstoneEvent> events = {{4, 1, {}}, {4, 2, {}}, {2, 3, {}}, {99, 4, {}}};
    auto players = build_run_players(actors, events);
    std::vector<int32_t> ids;
    for (const auto& p : players) ids.push_back(p.actor_id);
    EXPECT_EQ(ids, (std::vector<int32_t>{4, 5, 6, 7, 4}));
    EXPECT_EQ(players[0].spiritstones, 2u);
    EXPECT_EQ(players[1].spiritstones, 0u);
    EXPECT_EQ(players[4].spiritstones, 2u);
    // No event list at all gives an unknown count, unlike a list without events for the actor,
    // which gives 0.
    EXPECT_EQ(build_run_players(actors, std::nullopt)[0].spiritstones, std::nullopt);
}

// Results follow the request order, and a repeated id is answered once. An id is skipped when it
// is not in the index, as with unlisted and the lower-case a, when its file is absent, as with
// gone, or when its record fails to parse.
TEST_F(CommandsTest, RunStatsFollowTheRequestAndSkipWhatYieldsNothing) {
    std::vector<FightSummary> list;
    for (const char* id : {"A", "B", "bad", "trailing", "twice", "nostones", "nulls", "empty", "gone"}) {
        list.push_back(summary(id, 1));
    }
    index(list);
    // Actor 2 has a digits-only name, so its 5 deaths stay out of the fight's total of 2. Its
    // spiritstone event still counts there: the fight shows 2 stones although its one player has
    // 1.
    put("A.json", record_text(actor_text(1, "Ab", 2) + "," + actor_text(2, "123", 5),
                              ",\"spiritstoneEvents\":[{\"actorId\":1,\"atMs\":5},{\"actorId\":2,\"atMs\":6}]"));
    put("B.json", record_text(actor_text(3, "Cd", 1)));
    put("bad.json", "{\"actors\":[]}\xff");
    put("trailing.json", record_text("") + "x");
    put("twice.json", "{\"actors\":[],\"actors\":[]}");
    put("nostones.json", record_text(""));
    // A null or missing event list gives null stones; the empty list below gives 0.
    put("nulls.json", record_text(actor_text(4, "Ef", 0), ",\"spiritstoneEvents\":null"));
    put("empty.json", record_text(actor_text(4, "Ef", 0), ",\"spiritstoneEvents\":[]"));
    put("unlisted.json", record_text(""));

    auto stats = collect_fight_run_stats(
        store(), {"A", "B", "A", "bad", "bad", "trailing", "twice", "unlisted", "gone", "nostones", "nulls", "empty", "a"});
    EXPECT_EQ(serialize_fight_run_stats(stats),
              R"([{"id":"A","deaths":2,"spiritstones":2,"players":[{"actorId":1,"nickname":"Ab","job":"J","serverTag":"S1","deaths":2,"spiritstones":1}]},)"
              R"({"id":"B","deaths":1,"spiritstones":null,"players":[{"actorId":3,"nickname":"Cd","job":"J","serverTag":"S1","deaths":1,"spiritstones":null}]},)"
              R"({"id":"nostones","deaths":0,"spiritstones":null,"players":[]},)"
              R"({"id":"nulls","deaths":0,"spiritstones":null,"players":[{"actorId":4,"nickname":"Ef","job":"J","serverTag":"S1","deaths":0,"spiritstones":null}]},)"
              R"({"id":"empty","deaths":0,"spiritstones":0,"players":[{"actorId":4,"nickname":"Ef","job":"J","serverTag":"S1","deaths":0,"spiritstones":0}]}])");
    EXPECT_EQ(serialize_fight_run_stats(collect_fight_run_stats(store(), {})), "[]");
}

TEST_F(CommandsTest, RunStatsLookAtTheFirst256ElementsOnly) {
    std::vector<FightSummary> list;
    std::vector<std::string> request;
    for (int i = 0; i < 300; ++i) {
        const std::string id = "f" + std::to_string(i);
        list.push_back(summary(id, i));
        put(id + ".json", record_text(""));
        request.push_back(id);
    }
    index(list);
    EXPECT_EQ(collect_fight_run_stats(store(), request).size(), 256u);

    // The limit of 256 counts requested ids, not results: the unknown ones use it up, so the
    // listed f1 in place 257 is not reached.
    std::vector<std::string> late(256, "unknown");
    late.push_back("f1");
    EXPECT_TRUE(collect_fight_run_stats(store(), late).empty());
}

TEST_F(CommandsTest, RunStatsNeverOpenAFileNamedByATamperedIndexEntry) {
    // The record sits outside the history folder; the index names it.
    std::ofstream(data_ / "outside.json") << record_text(actor_text(1, "Ab", 0));
    index({summary("../outside", 1)});
    // The name would resolve to an existing record, so the empty answer comes from refusing the id
    // and not from a missing file.
    EXPECT_TRUE(collect_fight_run_stats(store(), {"../outside"}).empty());
}

TEST_F(CommandsTest, LoadErrorsComeInTheReadersOrder) {
    // The id check comes first: neither file exists, yet the answer is not a read error.
    EXPECT_EQ(load_fight(store(), "../x").error(), "Invalid fight ID");
    EXPECT_EQ(load_fight_replay(store(), "a/b").error(), "Invalid fight ID");
    EXPECT_EQ(load_fight(store(), "none").error().rfind("Read error: ", 0), 0u);
    put("broken.json", "{");
    EXPECT_EQ(load_fight(store(), "broken").error().rfind("Parse error: ", 0), 0u);
    FightRecord record;
    record.id = "r";
    const std::string text = common::json::to_text(record);
    put("r.json", text);
    auto loaded = load_fight(store(), "r");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, text);
    // With the record present but no replay file, the answer is a message of its own and not a
    // read error.
    EXPECT_EQ(load_fight_replay(store(), "r").error(), "No replay was captured for this fight");
}

}  // namespace
}  // namespace history
