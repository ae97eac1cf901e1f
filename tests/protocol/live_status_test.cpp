#include "protocol/decoders/live_status.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>

#include "game_frames.h"
#include "protocol/opcode_dispatch.h"
#include "store/ids.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// Opcode, two bytes, then a name entry at body offset 4 and `after` behind it.
Bytes body(uint8_t first, uint8_t second, const std::string& name, const Bytes& after, uint16_t sid = 1001) {
    return join({{first, second, 0, 0}, le16(sid), {static_cast<uint8_t>(name.size())}, text(name), after});
}

Bytes first_form(uint32_t job, uint32_t level, uint32_t gear) {
    return join({le32(job), le32(level), le32(gear), Bytes(16, 0)});
}

struct LiveStatusTest : ::testing::Test {
    DecodeFixture fx;

    std::optional<LiveStatusFinding> find(const Bytes& bytes, int64_t at = 0) {
        LiveStatusScan scan(*fx.processor, view(bytes));
        return scan.find(at);
    }

    void bind(store::EntityId entity, const std::string& name) {
        std::unique_lock lock(fx.store->mutex);
        fx.store->data.nicknames[entity] = name;
    }
};

TEST_F(LiveStatusTest, OpcodesAndShortBodies) {
    const struct {
        uint8_t first, second;
        bool decoded;
    } cases[] = {{0x02, 0x97, false}, {0x6A, 0xE2, false}, {0x1D, 0x97, false}, {0x0B, 0x97, true},
                 {0x01, 0xE2, true},  {0x0B, 0x96, false}};
    for (const auto& c : cases) {
        const auto found = find(body(c.first, c.second, "Alpha", first_form(9, 50, 3000)));
        EXPECT_EQ(found.has_value(), c.decoded) << int(c.first) << " " << int(c.second);
        if (found) {
            EXPECT_EQ(found->name, "Alpha");
            EXPECT_EQ(found->job_code, 9u);
            EXPECT_EQ(found->level, 50u);
            EXPECT_EQ(found->gear_score, 3000u);
        }
    }
    // Twenty bytes is the shortest body; the gear score is found by the
    // forward scan.
    Bytes twenty = body(0x0B, 0x97, "Ab", join({le32(3000), Bytes(7, 0)}));
    ASSERT_EQ(twenty.size(), 20u);
    ASSERT_TRUE(find(twenty));
    EXPECT_EQ(find(twenty)->gear_score, 3000u);
    twenty.pop_back();
    EXPECT_FALSE(find(twenty));
}

TEST_F(LiveStatusTest, NamesThatAreNotPlayers) {
    // An object identifier is passed over; the next name is the one.
    const Bytes identifier = join({body(0x0B, 0x97, "0123ABCD-xyz", {}), le16(1002), {5}, text("Bravo"),
                                   first_form(13, 40, 2000)});
    ASSERT_TRUE(find(identifier));
    EXPECT_EQ(find(identifier)->name, "Bravo");
    EXPECT_EQ(find(identifier)->server_id, 1002);

    // A server id behind the 762 marker and a zero is no name.
    const Bytes marked = join({{0x0B, 0x97, 0, 0}, le32(762), le16(0), le16(1001), {5}, text("Alpha"),
                               le16(1003), {5}, text("Bravo"), first_form(13, 40, 2000)});
    ASSERT_TRUE(find(marked));
    EXPECT_EQ(find(marked)->name, "Bravo");

    // Unknown server ids and one-character names are not names either.
    EXPECT_FALSE(find(body(0x0B, 0x97, "Alpha", first_form(9, 50, 3000), 1019)));
}

TEST_F(LiveStatusTest, FieldsAroundTheName) {
    // Job 41 fails the first form; the forward scan still finds the gear
    // score, nothing finds a job code.
    auto found = find(body(0x0B, 0x97, "Alpha", first_form(41, 50, 3000)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->job_code, 0u);
    EXPECT_EQ(found->level, 0u);
    EXPECT_EQ(found->gear_score, 3000u);

    // 45 sets the level while none is known, and is no gear score.
    found = find(body(0x0B, 0x97, "Alpha", join({le32(45), Bytes(30, 0)})));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->level, 45u);
    EXPECT_EQ(found->gear_score, 0u);

    // The backward scan finds a job code before the name.
    found = find(join({{0x0B, 0x97, 0, 0}, le32(17), le16(1001), {5}, text("Alpha"), Bytes(30, 0)}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->job_code, 17u);

    // Direct combat power up to 5,000,000; above it the windows are searched.
    const Bytes window = join({le16(1002), {0, 0, 4}, le32(70'000), Bytes(20, 0)});
    for (const auto& [power, expected] : {std::pair{4'999'999u, 4'999'999u}, std::pair{5'000'001u, 70'000u}}) {
        found = find(body(0x0B, 0x97, "Alpha", join({le16(1001), Bytes(4, 0), le32(power), Bytes(2, 0), window})));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->combat_power, expected);
    }
    // Window B: the kind byte right after the server id.
    found = find(body(0x0B, 0x97, "Alpha", join({Bytes(6, 0), le16(1002), {3}, le32(80'000), Bytes(20, 0)})));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->combat_power, 80'000u);
}

TEST_F(LiveStatusTest, StoreGetsOnlyWhatItLacks) {
    const Bytes message = body(0x0B, 0x97, "Alpha",
                               join({le32(9), le32(50), le32(3000), le16(1002), {0, 0, 4}, le32(70'000), Bytes(8, 0)}));
    // No entity carries the name: nothing changes.
    decode_live_status(*fx.processor, view(message), 0);
    {
        std::shared_lock lock(fx.store->mutex);
        EXPECT_TRUE(fx.store->data.class_by_name.empty());
        EXPECT_TRUE(fx.store->data.gear_score_by_entity.empty());
    }

    bind(100, "Alpha");
    {
        std::unique_lock lock(fx.store->mutex);
        fx.store->data.gear_score_by_entity[100] = 2500;
    }
    decode_live_status(*fx.processor, view(message), 0);
    std::shared_lock lock(fx.store->mutex);
    const auto& s = fx.store->data;
    ASSERT_TRUE(s.class_by_name.contains("Alpha"));
    EXPECT_EQ(s.class_by_name.at("Alpha"), 1);
    EXPECT_EQ(s.gear_score_by_entity.at(100), 2500u);
    ASSERT_TRUE(s.combat_power_by_entity.contains(100));
    EXPECT_EQ(s.combat_power_by_entity.at(100), 70'000u);
}

TEST_F(LiveStatusTest, TheDispatchHandsBothFamiliesToTheDecoder) {
    const struct {
        uint8_t first, second;
        store::EntityId entity;
        const char* name;
    } cases[] = {{0x30, 0x97, 100, "Alpha"}, {0x01, 0xE2, 101, "Bravo"}};
    for (const auto& c : cases) {
        bind(c.entity, c.name);
        dispatch_frame(*fx.processor, view(framed(body(c.first, c.second, c.name, first_form(9, 50, 3000)))));
        std::shared_lock lock(fx.store->mutex);
        EXPECT_TRUE(fx.store->data.class_by_name.contains(c.name)) << int(c.first) << " " << int(c.second);
    }
}

// The name entry is found wherever it lies in the block (the search tries
// many offsets at once), for the server ids at both ends of the home ranges
// and the shortest and longest names, with the block ending soon after it
// or later.
TEST_F(LiveStatusTest, EntryFoundWhereverItLies) {
    for (const uint16_t sid : {uint16_t{1001}, uint16_t{1018}, uint16_t{2001}, uint16_t{2018}}) {
        for (const std::string& name : {std::string("Ab"), std::string(36, 'q')}) {
            for (const size_t after : {size_t{13}, size_t{20}, size_t{47}}) {
                const Bytes message = body(0x0B, 0x97, name, Bytes(after, 0), sid);
                const auto alone = find(message);
                ASSERT_TRUE(alone) << sid << " " << name;
                EXPECT_EQ(alone->server_id, sid);
                for (size_t before = 1; before < 34; ++before) {
                    const Bytes block = join({Bytes(before, 0xEE), message});
                    EXPECT_EQ(find(block, static_cast<int64_t>(before)), alone)
                        << sid << " " << name << ", " << before << " before, " << after << " after";
                }
            }
        }
    }
}

// One scan over a block answers every offset as a fresh scan does.
TEST_F(LiveStatusTest, BlockWalkMatchesOffsetByOffset) {
    std::mt19937 rng(7);
    const Bytes pieces[] = {{0x0B, 0x97}, {0x01, 0xE2}, {0x02, 0x97}, le16(1001), le16(2005), le32(45), le32(762),
                            le32(17),     le32(3000),   le32(70'000), {5, 'A', 'l', 'p', 'h', 'a'},
                            {3, 'B', 'o', 'b'}, {0, 0}, {4}, {9, '0', '1', '2', '3', 'A', 'B', 'C', 'D', '-'}};
    int named = 0;
    for (int round = 0; round < 40; ++round) {
        Bytes block;
        while (block.size() < 600) {
            if (rng() % 4 == 0) {
                block.push_back(static_cast<uint8_t>(rng()));
            } else {
                const Bytes& p = pieces[rng() % std::size(pieces)];
                block.insert(block.end(), p.begin(), p.end());
            }
        }
        LiveStatusScan shared(*fx.processor, view(block));
        for (int64_t k = 0; k + 1 < static_cast<int64_t>(block.size()); ++k) {
            const auto walked = shared.find(k);
            const auto fresh = find(block, k);
            ASSERT_EQ(walked, fresh) << "round " << round << " offset " << k;
            if (walked && (walked->job_code || walked->gear_score || walked->combat_power)) ++named;
        }
    }
    EXPECT_GT(named, 100);  // the blocks do hold findings
}

}  // namespace
}  // namespace protocol
