/*
 * Checks how field boss timer tables are parsed, filed per server and recognised on a moved
 * opcode, and then the log lines that help find unknown timer data. The fixture builds frames,
 * sets the processor's replay_now as the capture time and reads back the store behind
 * field_boss_timers_mutex(). That store is not owned by the fixture, so it is reset around each
 * test. The TimerDiscovery tests need neither store and judge the logging functions by captured
 * lines, called directly and through dispatch_frame.
 */
#include "protocol/decoders/field_boss_timer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "game_frames.h"
#include "logging/logger.h"
#include "protocol/opcode_dispatch.h"
#include "store/data_storage.h"
#include "store/field_boss_timers.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// One hour in milliseconds, the unit of the capture and spawn times here.
constexpr int64_t kHour = 3'600'000;

// Header, then per boss: marker 0, its timer code, its spawn time.
Bytes timer_payload(uint32_t map, uint8_t count, const std::vector<std::pair<uint32_t, int64_t>>& bosses) {
    // The header takes 8 bytes: two zeros, the map in four, the count and a zero. The count is
    // separate from the boss list so that a test can report a number the list does not match.
    Bytes out = join({{0, 0}, le32(map), {count, 0}});
    for (const auto& [code, at] : bosses) out = join({out, {0}, varint(code), le64(at)});
    return out;
}

// Verteron's first three bosses of the Global catalogue.
const std::vector<std::pair<uint32_t, int64_t>> kThree = {
    {101001, kT0 + kHour}, {101002, kT0 + 2 * kHour}, {101003, kT0 + 3 * kHour}};

// Timers are filed by server key and boss code, so the tests read them back through timers() with
// keys such as "EU:1301" or "unbound".
class FieldBossTimer : public ::testing::Test {
protected:
    // Assigning a fresh store clears the timers, the sightings and a learned opcode together. A
    // leftover opcode would change which frames the next test's handler accepts.
    void SetUp() override {
        std::lock_guard lock(store::field_boss_timers_mutex());
        store::field_boss_timers() = store::FieldBossTimerStore{};
    }
    // Clears again afterwards, so tests outside this fixture do not see these timers either.
    void TearDown() override { SetUp(); }

    store::StoreHandle store = store::new_data_storage();
    std::unique_ptr<StreamProcessor> processor = create_stream_processor(store, nullptr, nullptr);

    // Calls the timer handler directly, without the dispatcher. The time has to be set before the
    // call, as the handler stamps and compares entries with it.
    void feed(uint8_t first, uint8_t second, const Bytes& payload, int64_t at) {
        processor->replay_now = at;
        const Bytes frame = framed(join({{first, second}, payload}));
        handle_field_boss_timer_frame(*processor, view(frame));
    }
    // Returns a copy, so callers can look at it after the lock is released. It uses find because
    // operator[] would insert an empty entry for an unknown key.
    std::map<int32_t, store::BossTimer> timers(const std::string& key) {
        std::lock_guard lock(store::field_boss_timers_mutex());
        const auto& all = store::field_boss_timers().timers;
        const auto it = all.find(key);
        return it == all.end() ? std::map<int32_t, store::BossTimer>{} : it->second;
    }
    uint16_t timer_opcode() {
        std::lock_guard lock(store::field_boss_timers_mutex());
        return store::field_boss_timers().timer_opcode;
    }
};

TEST_F(FieldBossTimer, ParserReadsThreeBosses) {
    // The timer codes on the wire are not the boss codes in the result: 101001 comes back as
    // 2100003, 101002 as 2100040 and 101003 as 2100050.
    const auto table = parse_field_boss_timer_packet(view(timer_payload(1010, 3, kThree)), kT0, true);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->map_id, 1010u);
    EXPECT_EQ(table->reported_count, 3);
    EXPECT_EQ(table->entries, (std::vector<TimerEntry>{
                                  {2100003, kT0 + kHour}, {2100040, kT0 + 2 * kHour}, {2100050, kT0 + 3 * kHour}}));
    Bytes nonzero_head = timer_payload(1010, 3, kThree);
    nonzero_head[1] = 1;
    // The refusals cover a payload of nine bytes, a nonzero second byte, map ids 0 and 100,001,
    // and counts 0 and 201. The bad counts are refused although three readable entries follow.
    const std::vector<Bytes> refused = {
        Bytes(9, 0),
        nonzero_head,
        timer_payload(0, 3, kThree),
        timer_payload(100'001, 3, kThree),
        timer_payload(1010, 0, kThree),
        timer_payload(1010, 201, kThree),
    };
    for (const Bytes& p : refused) EXPECT_FALSE(parse_field_boss_timer_packet(view(p), kT0, true));
}

TEST_F(FieldBossTimer, ThreeBossesOnAGlobalServer) {
    store->data.local_server_id = 1301;
    logging::LogCapture lines{logging::Level::Info};
    feed(0x01, 0x91, timer_payload(1010, 3, kThree), kT0);
    const auto held = timers("EU:1301");
    ASSERT_EQ(held.size(), 3u);
    // The entry holds the map, the spawn time and the capture time kT0, which is what a later
    // table is compared with.
    EXPECT_EQ(held.at(2100040), (store::BossTimer{1010, kT0 + 2 * kHour, kT0, false}));
    EXPECT_EQ(lines.matching("[FIELD_BOSS_TIMER] map=1010 reported 3 boss(es), read 3, timed=3, no_time=0, unread=0, "
                             "3 changed")
                  .size(),
              1u);
    {
        // The block releases the lock before timers() takes the same mutex further down.
        std::lock_guard lock(store::field_boss_timers_mutex());
        EXPECT_EQ(store::field_boss_timers().local_sightings.size(), 3u);
    }

    // Replayed with an older capture time: every entry is skipped.
    auto older = kThree;
    // The changed spawn time makes an overwrite visible. This table was captured one second before
    // the stored one, so the boss must keep kT0 + 1 hour.
    older[0].second = kT0 + 5 * kHour;
    feed(0x01, 0x91, timer_payload(1010, 3, older), kT0 - 1000);
    EXPECT_EQ(timers("EU:1301").at(2100003).spawnAtMs, kT0 + kHour);
}

TEST_F(FieldBossTimer, WithoutAServerTimersGoUnbound) {
    // No server id is set here, so the timer is kept under "unbound" and no local sighting is
    // recorded.
    feed(0x01, 0x91, timer_payload(20, 1, {{2001, kT0 + kHour}}), kT0);
    const auto held = timers("unbound");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.at(2600068).spawnAtMs, kT0 + kHour);
    std::lock_guard lock(store::field_boss_timers_mutex());
    EXPECT_TRUE(store::field_boss_timers().local_sightings.empty());
}

TEST_F(FieldBossTimer, MovedOpcodeNeedsThreeZoneBosses) {
    store->data.local_server_id = 1301;
    // Two known bosses on another opcode are not enough: nothing is stored and the opcode stays.
    // The third boss below tips it, and the opcode is then kept as first byte times 256 plus
    // second, 0x0A0B.
    feed(0x0A, 0x0B, timer_payload(1010, 2, {kThree[0], kThree[1]}), kT0);
    EXPECT_EQ(timer_opcode(), store::kDefaultFieldBossTimerOpcode);
    EXPECT_TRUE(timers("EU:1301").empty());

    feed(0x0A, 0x0B, timer_payload(1010, 3, kThree), kT0);
    EXPECT_EQ(timer_opcode(), 0x0A0B);
    EXPECT_EQ(timers("EU:1301").size(), 3u);

    // 01 91 is now a foreign opcode: a table of two bosses is not taken.
    feed(0x01, 0x91, timer_payload(1010, 2, {{101004, kT0 + kHour}, {101002, kT0 + 9 * kHour}}), kT0 + 10);
    // The refused table was captured 10 ms later than the stored one and put this boss at 9 hours,
    // so its age cannot be the reason that 2 hours still stands.
    EXPECT_EQ(timers("EU:1301").at(2100040).spawnAtMs, kT0 + 2 * kHour);
}

TEST_F(FieldBossTimer, TheDispatchHandsTablesToTheTimers) {
    store->data.local_server_id = 1301;
    processor->replay_now = kT0;
    dispatch_frame(*processor, view(framed(join({{0x01, 0x91}, timer_payload(1010, 3, kThree)}))));
    EXPECT_EQ(timers("EU:1301").size(), 3u);
}

TEST_F(FieldBossTimer, TruncatedTablesChangeNothing) {
    store->data.local_server_id = 1301;
    const Bytes payload = timer_payload(1010, 3, kThree);
    // After the 8-byte header each entry takes 12 bytes: marker, three-byte varint and eight-byte
    // time. One entry is whole from a cut of 20 and two from 32, up to the last cut of 43. The
    // timers are not cleared between cuts, so the limit holds for all cuts so far together.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        feed(0x01, 0x91, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut)), kT0);
        // Cut inside the last entry: at most the two whole entries are read.
        ASSERT_LE(timers("EU:1301").size(), 2u) << cut;
    }
}

TEST(TimerDiscovery, CandidateLogsAndBudgets) {
    logging::LogCapture lines{logging::Level::Info};
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    processor->replay_now = kT0;
    // 24 bytes with now in its last 8: no 8-byte candidate there.
    const Bytes tail = join({Bytes(16, 0xEE), le64(kT0)});
    const Bytes tail_frame = framed(join({{0xEE, 0xEF}, tail}));
    log_timer_candidates(*processor, view(tail_frame));
    EXPECT_TRUE(lines.matching("[TIMER_CANDIDATE]").empty());

    // The timestamps sit at offsets 0 and 8, and the nine filler bytes keep both clear of the last
    // eight.
    const Bytes two = join({le64(kT0), le64(kT0 + 1000), Bytes(9, 0xEE)});
    const Bytes frame = framed(join({{0xEE, 0xEF}, two}));
    for (int i = 0; i < 5; ++i) log_timer_candidates(*processor, view(frame));
    const auto logged = lines.matching("[TIMER_CANDIDATE] op=EEEF len=25 timestamps=2");
    ASSERT_EQ(logged.size(), 3u);  // three per opcode
    // kT0 is a Tuesday 22:13 UTC; shown 8 hours later.
    EXPECT_NE(logged[0].find("tw_time=[\"@0m=Wed 06:13\", \"@8m=Wed 06:13\"]"), std::string::npos) << logged[0];
}

TEST(TimerDiscovery, TheDispatchHandsTheLogsTheirFrames) {
    logging::LogCapture lines{logging::Level::Info};
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    processor->replay_now = kT0;
    const Bytes two = join({le64(kT0), le64(kT0 + 1000), Bytes(9, 0xEE)});
    // Each value is followed by four zero bytes, so the six values make 48 bytes, the len in the
    // expected line.
    Bytes run;
    for (uint32_t v : {5400u, 60u, 120u, 3600u, 7200u, 90000u}) run = join({run, le32(v), {0, 0, 0, 0}});
    dispatch_frame(*processor, view(framed(join({{0x49, 0x36}, two}))));  // a named opcode is no candidate
    dispatch_frame(*processor, view(framed(join({{0xEE, 0xEF}, two}))));
    dispatch_frame(*processor, view(framed(join({{0x8D, 0xE2}, {1, 1, 1, 7}, Bytes(12, 0)}))));
    dispatch_frame(*processor, view(framed(join({{0x11, 0x22}, run}))));
    EXPECT_TRUE(lines.matching("op=4936").empty());
    EXPECT_EQ(lines.matching("[TIMER_CANDIDATE] op=EEEF len=25 timestamps=2").size(), 1u);
    EXPECT_EQ(lines.matching("[MAP_CONTENTS] len=16 count=7").size(), 1u);
    EXPECT_EQ(lines.matching("[COUNTDOWN_TABLE] op=1122 len=48 stride=4 start=0 count=6").size(), 1u);
}

TEST(TimerDiscovery, MapContentsAndCountdownTables) {
    logging::LogCapture lines{logging::Level::Info};
    auto processor = create_stream_processor(nullptr, nullptr, nullptr);
    const Bytes contents = framed(join({{0x8D, 0xE2}, {1, 1, 1, 7}, Bytes(12, 0)}));
    // The processor stops after 40 of these lines, so the last five of the 45 frames add none.
    for (int i = 0; i < 45; ++i) log_map_contents(*processor, view(contents));
    EXPECT_EQ(lines.matching("[MAP_CONTENTS] len=16 count=7").size(), 40u);

    // Eight readings would be enough for a table, since six are logged below, so it is their being
    // equal that keeps this one out.
    Bytes equal;
    for (int i = 0; i < 8; ++i) equal = join({equal, le32(5400)});
    const Bytes equal_frame = framed(join({{0x11, 0x22}, equal}));
    log_countdown_table(*processor, view(equal_frame));
    EXPECT_TRUE(lines.matching("[COUNTDOWN_TABLE]").empty());

    Bytes run;
    // Values out of range between them are passed over, so stride 4 finds the
    // same six and wins the tie.
    for (uint32_t v : {5400u, 60u, 120u, 3600u, 7200u, 90000u}) run = join({run, le32(v), {0, 0, 0, 0}});
    const Bytes run_frame = framed(join({{0x11, 0x22}, run}));
    log_countdown_table(*processor, view(run_frame));
    const auto logged = lines.matching("[COUNTDOWN_TABLE] op=1122 len=48 stride=4 start=0 count=6");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("\"5400=1h30m00s\""), std::string::npos);

    // Eight readings seven bytes apart from offset 1: no shorter stride
    // lines up six of them, and the bytes between read out of range.
    Bytes spaced{0xFF};
    // One leading byte plus eight readings of seven bytes each gives the expected length of 57.
    for (uint32_t v : {600u, 700u, 800u, 900u, 1000u, 1100u, 1200u, 1300u}) spaced = join({spaced, le32(v), {0, 0, 0}});
    log_countdown_table(*processor, view(framed(join({{0x11, 0x22}, spaced}))));
    const auto spaced_logged = lines.matching("[COUNTDOWN_TABLE] op=1122 len=57 stride=7 start=1 count=8");
    ASSERT_EQ(spaced_logged.size(), 1u);
    EXPECT_NE(spaced_logged[0].find("\"600=0h10m00s\", \"700=0h11m40s\""), std::string::npos);
}

}  // namespace
}  // namespace protocol
