/*
 * Checks the fight store on a real folder: a JSON file per fight, a compressed replay beside it
 * where one was captured, and an index that feeds the listing. Tests go through the public
 * functions and then read or replace files directly to see what reached the disk. They cover
 * merging with an earlier save, refused ids, damaged files, several writers at once and writes
 * that fail halfway. Saves go in the order replay, record, index, and the failure test relies on
 * it.
 */
#include "history/fight_history.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "common/json_reader.h"
#include "file_limit_support.h"

namespace history {
namespace {

namespace fs = std::filesystem;
using fixture::FileSizeLimit;

// Gives each test a data directory of its own. The store keeps its files in the "history" folder
// below it, so data_ can also hold files that the store must not touch.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name keep test processes that run at the same time out of each
        // other's files.
        data_ = fs::temp_directory_path() / ("fight_history_test_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(data_);
    }
    void TearDown() override {
        // With an error code remove_all does not throw on a file system error, so a failed cleanup
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    fs::path folder() const { return data_ / "history"; }
    // Writes past the store, replacing the whole file. The folder must exist already, or the
    // stream fails without a sign.
    void put(const std::string& name, std::string_view text) const {
        std::ofstream(folder() / name, std::ios::binary) << text;
    }
    std::string get(const std::string& name) const {
        std::ifstream in(folder() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path data_;
};

FightRecord record(std::string id, int64_t start) {
    FightRecord f;
    f.id = std::move(id);
    f.boss_name = "Boss";
    f.start_time_ms = start;
    f.duration_ms = 1000;
    return f;
}

// Keeps the order of the listing, so comparing ids also checks the sorting.
std::vector<std::string> ids(const std::vector<FightSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
}

TEST_F(HistoryTest, MissingIndexIsRebuiltNewestFirstAndEmptyIndexIsNot) {
    fs::create_directories(folder());
    const std::string a = common::json::to_text(record("a", 10));
    const std::string b = common::json::to_text(record("b", 30));
    put("a.json", a);
    put("b.json", b);
    put("broken.json", "{\"id\":");
    auto h = open_fight_history(data_);
    // With no index the records themselves are read. Start time 30 comes before 10, and the record
    // that cannot be parsed is skipped.
    EXPECT_EQ(ids(list_fights(*h)), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(fs::exists(folder() / "broken.json"));  // left on disk

    // An empty list is a valid index. It must stay as it is although a.json and b.json are there,
    // since only a missing index leads to a rebuild here.
    put("index.json", "[]");
    open_fight_history(data_);
    EXPECT_EQ(get("index.json"), "[]");
}

TEST_F(HistoryTest, SaveMergesWithTheEarlierRecord) {
    auto h = open_fight_history(data_);
    FightRecord first = record("auto_-5_100", 100);
    first.map_visit = MapVisit{7, 50};
    first.spiritstone_events = std::vector<SpiritstoneEvent>{{1, 10, std::nullopt}};
    first.upload_status = "ok";
    auto captured = std::make_shared<replay::ReplayData>();
    captured->end_ms = 1000;
    // Two events lie after the end at 1000. They are there for the second save to carry over.
    captured->events = {replay::DeathEvent{500, 1}, replay::DeathEvent{1500, 2}, replay::DeathEvent{1600, 3}};
    first.captured_replay = captured;
    ASSERT_TRUE(save_fight_record(*h, first));
    EXPECT_EQ(list_fights(*h).size(), 1u);
    EXPECT_FALSE(first.replay);  // the caller's record is never changed

    FightRecord second = record("auto_-5_100", 100);
    second.spiritstone_events = std::vector<SpiritstoneEvent>{{2, 20, std::nullopt}};
    auto newer = std::make_shared<replay::ReplayData>();
    newer->end_ms = 1200;
    // The new end is 1200, so of the earlier events 500 is dropped, 1500 is carried over, and 1600
    // is already present and not added twice. The stored order is 1100, 1600, 1500: carried events
    // are appended and not sorted in by time.
    newer->events = {replay::DeathEvent{1100, 9}, replay::DeathEvent{1600, 3}};
    second.captured_replay = newer;
    ASSERT_TRUE(save_fight_record(*h, second));
    auto stored = read_fight_record(*h, "auto_-5_100");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->map_visit, (MapVisit{7, 50}));  // carried over
    ASSERT_TRUE(stored->spiritstone_events);
    // Both saves have a list, so the two are joined: one use from each.
    EXPECT_EQ(stored->spiritstone_events->size(), 2u);
    // The new content has not been uploaded yet, so an "ok" from the earlier save would be wrong
    // here.
    EXPECT_EQ(stored->upload_status, "");  // never carried over
    ASSERT_TRUE(stored->replay);
    EXPECT_EQ(stored->replay->file, "auto_-5_100.replay.lz4");
    auto data = read_fight_replay(*h, "auto_-5_100");
    ASSERT_TRUE(data) << data.error();
    // New events, then the earlier ones after the new end that are not already there.
    ASSERT_EQ(data->events.size(), 3u);
    EXPECT_EQ(data->events[2], (replay::Event{replay::DeathEvent{1500, 2}}));
    EXPECT_EQ(stored->replay->events, 3u);
    auto index = list_fights(*h);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].spiritstones, 2u);
    EXPECT_EQ(index[0].map_visit, (MapVisit{7, 50}));

    // No replay data and no reference: the earlier reference stays; no list: no count.
    ASSERT_TRUE(save_fight_record(*h, record("auto_-5_100", 100)));
    stored = read_fight_record(*h, "auto_-5_100");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->replay);
    // Unlike the map visit and the replay reference, the earlier list is not brought back when the
    // new record has none.
    EXPECT_FALSE(stored->spiritstone_events);
    EXPECT_FALSE(list_fights(*h)[0].spiritstones);
    EXPECT_EQ(get("auto_-5_100.json"), common::json::to_text(*stored, common::json::kPretty));
}

// A fight saved again as it goes on: the earlier replay's events after the
// new end are carried over, whether the file on disk is the one this
// history wrote last or was replaced since by another writer.
TEST_F(HistoryTest, LaterSavesCarryOverWhatTheReplayOnDiskHoldsAfterTheirEnd) {
    struct Case {
        const char* name;
        std::vector<int64_t> second;  // event times of the second save (end 2000)
        bool replaced;                // then the file rewritten behind the history's back
        std::vector<int64_t> stored;  // event times after the third save (end 3000)
    };
    // The third save ends at 3000 and brings the event 2900. Of what the disk holds only later
    // events are added: none in the first case, 3500 in the second, and 5000 from the replaced
    // file in the third. A save that relied on what it remembered of its own last write would miss
    // that 5000.
    const Case cases[] = {
        {"nothing after the end", {500, 1000, 1900}, false, {2900}},
        {"an event after the end carried in", {500, 1900, 3500}, false, {2900, 3500}},
        {"a file written since by another", {500, 1000, 1900}, true, {2900, 5000}},
    };
    const std::string id = "auto_-5_100";
    auto events_at = [](const std::vector<int64_t>& times) {
        std::vector<replay::Event> events;
        for (const int64_t t : times) events.emplace_back(replay::DeathEvent{t, 1});
        return events;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = open_fight_history(data_);
        // A failed ASSERT inside this lambda leaves only the lambda, so the case itself would go
        // on to its later checks.
        auto save = [&](int64_t end_ms, const std::vector<int64_t>& times) {
            FightRecord f = record(id, 100);
            auto captured = std::make_shared<replay::ReplayData>();
            captured->end_ms = end_ms;
            captured->events = events_at(times);
            f.captured_replay = captured;
            ASSERT_TRUE(save_fight_record(*h, f));
        };
        save(1000, {500, 1000});
        save(2000, c.second);
        if (c.replaced) {
            replay::ReplayData other;
            other.end_ms = 5000;
            other.events = events_at({1900, 5000});
            ASSERT_TRUE(write_fight_replay(*h, id, other));
        }
        save(3000, {2900});
        auto data = read_fight_replay(*h, id);
        ASSERT_TRUE(data) << data.error();
        std::vector<int64_t> times;
        for (const auto& event : data->events) times.push_back(replay::event_time_ms(event));
        EXPECT_EQ(times, c.stored);
        // The cases share one id. Without the deletion the next case would merge with this one's
        // replay.
        ASSERT_TRUE(delete_fight(*h, id));
    }
}

TEST_F(HistoryTest, ReplayContainerAndReaderErrorsInOrder) {
    auto h = open_fight_history(data_);
    // The id is checked first, then the record is read, then its replay reference, and only then
    // the replay file. Each step below gets past one more of these checks.
    EXPECT_EQ(read_fight_replay(*h, "../x").error(), "Invalid fight ID");
    EXPECT_TRUE(read_fight_replay(*h, "nope").error().starts_with("Read error: "));
    ASSERT_TRUE(save_fight_record(*h, record("r", 1)));
    EXPECT_EQ(read_fight_replay(*h, "r").error(), "No replay was captured for this fight");

    FightRecord with = record("r", 1);
    // The reference must name the fight's own replay file. Any other name is refused, so a record
    // cannot lead the reader to another file.
    with.replay = ReplayInfo{2, "other.replay.lz4", true, 0, 0};
    ASSERT_TRUE(save_fight_record(*h, with));
    EXPECT_EQ(read_fight_replay(*h, "r").error(), "Invalid replay reference");
    with.replay->file = "r.replay.lz4";
    ASSERT_TRUE(save_fight_record(*h, with));
    EXPECT_FALSE(read_fight_replay(*h, "r").error().empty());  // no file: the system's text
    // Three bytes are fewer than the four of the size header.
    put("r.replay.lz4", "\x01\x02\x03");
    EXPECT_EQ(read_fight_replay(*h, "r").error(), "Invalid replay header");
    // The header is little endian and claims 0x20000001 bytes, one more than 512 MiB. The size is
    // judged before any decompression, or the single byte after it would give an LZ4 error
    // instead. The length 4 is passed because the literal contains zero bytes.
    put("r.replay.lz4", std::string("\x01\x00\x00\x20", 4) + "x");
    EXPECT_EQ(read_fight_replay(*h, "r").error(), "Replay exceeds size limit");
    // The claimed size of 16 is acceptable, so the error now comes from the body, which is no
    // valid LZ4 block.
    put("r.replay.lz4", std::string("\x10\x00\x00\x00", 4) + "\xff\xff");
    EXPECT_TRUE(read_fight_replay(*h, "r").error().starts_with("LZ4 decompression failed"));

    // A hand-built block of one literal run: token 0xF0 + length 0x0D (15 + 13 = 28 bytes).
    const std::string json = R"({"version":2,"startMs":1,"x")";
    ASSERT_EQ(json.size(), 28u);
    put("r.replay.lz4", std::string("\x1c\x00\x00\x00\xf0\x0d", 6) + json);
    auto partial = read_fight_replay(*h, "r");
    ASSERT_FALSE(partial);
    // The block decompresses to exactly the 28 bytes claimed, but the JSON object is never closed,
    // so the parser is the one to fail.
    EXPECT_TRUE(partial.error().starts_with("EOF while parsing")) << partial.error();

    replay::ReplayData data;
    data.start_ms = 5;
    data.events = {replay::MapEvent{6, 7}};
    ASSERT_TRUE(write_fight_replay(*h, "r", data));
    auto back = read_fight_replay(*h, "r");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, data);
    const std::string file = get("r.replay.lz4");
    const std::string text = common::json::to_text(data);
    ASSERT_GE(file.size(), 4u);
    // The header holds the size of the uncompressed text, lowest byte first.
    EXPECT_EQ(static_cast<uint8_t>(file[0]), text.size() & 0xFF);
    std::string decoded(text.size(), '\0');
    // The rest is a plain LZ4 block without a frame, so the library's own function must be able to
    // read it.
    EXPECT_EQ(LZ4_decompress_safe(file.data() + 4, decoded.data(), int(file.size() - 4), int(decoded.size())),
              int(text.size()));
    EXPECT_EQ(decoded, text);
}

TEST_F(HistoryTest, DeletionAndStatusUpdates) {
    auto h = open_fight_history(data_);
    EXPECT_TRUE(delete_fight(*h, "missing").error().starts_with("Delete error: "));
    ASSERT_TRUE(save_fight_record(*h, record("a", 1)));
    ASSERT_TRUE(save_fight_record(*h, record("b", 2)));
    // Two entries of one id in the index: a status update changes the first.
    auto list = list_fights(*h);
    // The listing is newest first: b, then a. Repeating the last entry puts a at positions 1 and
    // 2.
    list.push_back(list.back());
    ASSERT_TRUE(write_fight_index(*h, list));
    update_upload_status(*h, "a", "pending");
    list = list_fights(*h);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].upload_status, "pending");
    EXPECT_EQ(list[2].upload_status, "");
    EXPECT_EQ(read_fight_record(*h, "a")->upload_status, "pending");

    ASSERT_TRUE(delete_fight(*h, "a"));
    // Deletion removes both entries of the id, unlike the status update, which stops at the first.
    EXPECT_EQ(ids(list_fights(*h)), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(fs::exists(folder() / "a.json"));
    auto removed = delete_all_fights(*h);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(get("index.json"), "[]");
    // Deleting from an empty history is no error and reports 0.
    EXPECT_EQ(*delete_all_fights(*h), 0u);
}

TEST_F(HistoryTest, IdsThatNameOtherPathsAreRefusedBeforeAnyFile) {
    auto h = open_fight_history(data_);
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // Only the owner may enter or list the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The id "../settings" would reach this file if it were joined to the folder unchecked.
    std::ofstream(data_ / "settings.json") << "{}";
    for (const char* id : {"../settings", "a/b", "..", ".", "a b", "", "é"}) {
        EXPECT_EQ(read_fight_record(*h, id).error(), "Invalid fight ID") << id;
        EXPECT_EQ(delete_fight(*h, id).error(), "Invalid fight ID") << id;
        EXPECT_EQ(save_fight_record(*h, record(id, 1)).error(), "Invalid fight ID") << id;
        // The update returns nothing, so its refusal can only be seen from the unchanged index and
        // files below.
        update_upload_status(*h, id, "ok");
    }
    EXPECT_TRUE(fs::exists(data_ / "settings.json"));
    EXPECT_EQ(get("index.json"), "[]");

    // Ids that name the folder's own files: "index" would be index.json.
    ASSERT_TRUE(save_fight_record(*h, record("kept", 1)));
    const std::string index = get("index.json");
    // Refused in upper and mixed case too, because on a file system that ignores case INDEX.json
    // is the same file as index.json.
    for (const char* id : {"index", "INDEX", "Index"}) {
        EXPECT_EQ(read_fight_record(*h, id).error(), "Invalid fight ID") << id;
        EXPECT_EQ(delete_fight(*h, id).error(), "Invalid fight ID") << id;
        EXPECT_EQ(save_fight_record(*h, record(id, 1)).error(), "Invalid fight ID") << id;
        EXPECT_EQ(read_fight_replay(*h, id).error(), "Invalid fight ID") << id;
        update_upload_status(*h, id, "ok");
        EXPECT_EQ(get("index.json"), index) << id;
    }
    EXPECT_EQ(ids(list_fights(*h)), (std::vector<std::string>{"kept"}));
    // Only the whole word is reserved. Names that merely contain it remain valid.
    for (const char* id : {"index_1", "indexes", "an-index", "indeX2"}) EXPECT_TRUE(is_valid_fight_id(id)) << id;
    EXPECT_TRUE(is_valid_fight_id(std::string(160, 'a')));
    EXPECT_FALSE(is_valid_fight_id(std::string(161, 'a')));
}

// Writes killed between the temporary file and the rename leave files that
// opening the history removes once they are a minute old.
TEST_F(HistoryTest, OpeningRemovesStaleTemporaryFiles) {
    {
        auto h = open_fight_history(data_);
        ASSERT_TRUE(save_fight_record(*h, record("a", 1)));
    }
    // Sets the access and modification times of the file back by the given seconds, so the test
    // need not wait for files to grow old.
    const auto put_aged = [&](const std::string& name, int seconds) {
        put(name, "partial");
        timespec times[2] {};
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / name).c_str(), times, 0), 0);
    };
    put_aged("index.json.tmp-Ab12cZ", 300);
    put_aged("a.json.tmp-x1y2z3", 61);
    put_aged("a.replay.lz4.tmp-QQQQQQ", 3600);
    // Two seconds old: another process might still be writing it, so it must survive the opening.
    put_aged("a.json.tmp-Young1", 2);
    auto h = open_fight_history(data_);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    // Directory order is not defined, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "a.json.tmp-Young1", "index.json"}));
    EXPECT_EQ(ids(list_fights(*h)), (std::vector<std::string>{"a"}));
}

TEST_F(HistoryTest, BadIndexIsKeptAndRebuiltBeforeAWrite) {
    auto h = open_fight_history(data_);
    ASSERT_TRUE(save_fight_record(*h, record("a", 1)));
    put("index.json", "[{\"id\":");
    // Listing only reads: a damaged index gives an empty list and is neither repaired nor moved.
    EXPECT_TRUE(list_fights(*h).empty());
    ASSERT_TRUE(save_fight_record(*h, record("b", 2)));
    // The write had to rebuild the index from the record files first. Starting from the empty list
    // would have lost "a" from the listing.
    EXPECT_EQ(ids(list_fights(*h)), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(get("index.json.bad"), "[{\"id\":");
}

TEST_F(HistoryTest, ListingFollowsAnotherStoresWrites) {
    auto mine = open_fight_history(data_);
    // A second store on the same folder stands in for another process. It takes the history folder
    // itself, while open_fight_history takes the data directory above it.
    auto other = std::make_shared<FightHistory>(folder());
    EXPECT_TRUE(list_fights(*mine).empty());
    ASSERT_TRUE(save_fight_record(*other, record("x", 1)));
    // The first store has already listed an empty history, so it must notice that the index has
    // changed since.
    EXPECT_EQ(ids(list_fights(*mine)), (std::vector<std::string>{"x"}));
    // An outside edit of the same size is seen through the file's time.
    put("index.json", "[]");
    EXPECT_TRUE(list_fights(*mine).empty());
}

TEST_F(HistoryTest, ConcurrentWritersLoseNoIndexEntry) {
    auto one = open_fight_history(data_);
    auto two = std::make_shared<FightHistory>(folder());
    constexpr int kPerThread = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads share one store and even threads the other, so writers compete both
            // within one object and between two.
            const FightHistory& h = t % 2 ? *one : *two;
            for (int i = 0; i < kPerThread; ++i) {
                const std::string id = "f" + std::to_string(t) + "_" + std::to_string(i);
                ASSERT_TRUE(save_fight_record(h, record(id, t * 1000 + i)));
                update_upload_status(h, id, "ok");
                // Deletes i = 0, 5, 10 and 15, which is 4 of the 20 fights of each thread.
                if (i % 5 == 0) {
                    ASSERT_TRUE(delete_fight(h, id));
                }
            }
        });
    }
    // A lock-free reader beside the writers: every listing and record read
    // sees whole files.
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing.load()) {
            for (const auto& s : list_fights(*two)) {
                auto r = read_fight_record(*two, s.id);
                if (r) {
                    EXPECT_EQ(r->id, s.id);
                } else {
                    // Deleted between the listing and the read.
                    EXPECT_TRUE(r.error().starts_with("Read error: ")) << r.error();
                }
            }
        }
    });
    for (auto& t : threads) t.join();
    // Cleared only after the writers have been joined, so the reader runs beside them to their
    // end.
    writing = false;
    reader.join();
    const auto list = list_fights(*one);
    // Four threads keep 20 - 4 = 16 fights each, so 64 must remain. A writer that replaced the
    // index from an outdated reading would leave fewer, or bring deleted ones back.
    EXPECT_EQ(list.size(), 4u * (kPerThread - kPerThread / 5));
    for (const auto& s : list) EXPECT_EQ(s.upload_status, "ok") << s.id;
    struct stat st {};
    ASSERT_EQ(::stat((folder() / "index.json").c_str(), &st), 0);
    // The index is readable and writable by its owner alone, even after many replacements.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, WriteFailingBeforeItsRenameLeavesTheEarlierFileWhole) {
    auto h = open_fight_history(data_);
    FightRecord first = record("a", 100);
    auto captured = std::make_shared<replay::ReplayData>();
    captured->end_ms = 1000;
    captured->events = {replay::DeathEvent{500, 1}};
    first.captured_replay = captured;
    ASSERT_TRUE(save_fight_record(*h, first));
    const std::string record_before = get("a.json");
    const std::string replay_before = get("a.replay.lz4");
    const std::string index_before = get("index.json");
    const auto list_before = ids(list_fights(*h));
    // The earlier replay must be longer than the limit of 16 bytes set below, so that a file cut
    // off at the limit could not pass for the old one.
    ASSERT_GT(replay_before.size(), 16u);

    FightRecord second = record("a", 100);
    second.boss_name = "Other boss";
    auto larger = std::make_shared<replay::ReplayData>();
    larger->end_ms = 2000;
    // A hundred events make the new replay far larger than the limit, even when compressed.
    for (int64_t t = 0; t < 100; ++t) larger->events.push_back(replay::DeathEvent{t * 10, static_cast<int32_t>(t)});
    second.captured_replay = larger;
    FightRecord plain = record("a", 100);
    plain.boss_name = "Third boss";
    {
        // The limit holds for this block, so the checks after it read the files under normal
        // conditions.
        FileSizeLimit limit(16);
        // The three writes each fail at another stage: this record carries a replay and stops
        // there, the next has none and stops at its own file, and the last writes the index
        // directly.
        const auto replay_write = save_fight_record(*h, second);
        ASSERT_FALSE(replay_write);
        EXPECT_TRUE(replay_write.error().starts_with("Replay write: ")) << replay_write.error();
        const auto record_write = save_fight_record(*h, plain);
        ASSERT_FALSE(record_write);
        EXPECT_TRUE(record_write.error().starts_with("Write error: ")) << record_write.error();
        auto changed = list_fights(*h);
        changed.at(0).upload_status = "ok";
        const auto index_write = write_fight_index(*h, changed);
        ASSERT_FALSE(index_write);
        EXPECT_TRUE(index_write.error().starts_with("Index write error: ")) << index_write.error();
    }
    // Nothing of the failed saves may show: the new content goes to a temporary file, and without
    // the rename the old names still lead to the old bytes.
    EXPECT_EQ(get("a.json"), record_before);
    EXPECT_EQ(get("a.replay.lz4"), replay_before);
    EXPECT_EQ(get("index.json"), index_before);
    EXPECT_EQ(ids(list_fights(*h)), list_before);
    for (const auto& entry : fs::directory_iterator(folder())) {
        // A failed write also has to remove its temporary file at once, and not leave it for the
        // next opening.
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace history
