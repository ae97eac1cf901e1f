/*
 * Checks the skill table as an ordered map and as a value that can be copied and moved. One test
 * inserts keys in shuffled order and after each insert compares the table with a sorted list and
 * each row with the figures it was given. The other builds and copies tables on four threads at
 * once, each with its own key range and result flag.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "store/skill_rows.h"

namespace store {
namespace {

using Key = SkillTable::key_type;

std::vector<Key> keys_of(const SkillTable& table) {
    std::vector<Key> keys;
    for (const auto& [key, stats] : table) keys.push_back(key);
    return keys;
}

// Rows stay in key order and keep their figures, extras and samples while
// inserts in any order shift them and grow the table from the pooled sizes
// to the large ones; a copy is deep and a move leaves the source empty.
TEST(SkillTable, KeepsOrderAndFiguresThroughInsertsGrowthAndCopies) {
    std::vector<Key> keys;
    // Each code goes in with both values of the flag, so the table must order by code first and by
    // flag second. 0 and 4'294'967'295 are the ends of the unsigned 32-bit range.
    for (SkillCode code : {11'010'000u, 11'020'000u, 12'000'000u, 7u, 0u, 4'294'967'295u, 11'010'001u}) {
        keys.push_back({code, false});
        keys.push_back({code, true});
    }
    for (SkillCode code = 20'000'000; code < 20'000'030; ++code) keys.push_back({code, code % 3 == 0});
    std::mt19937 shuffle(7);
    std::shuffle(keys.begin(), keys.end(), shuffle);

    SkillTable table;
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.begin(), table.end());
    EXPECT_FALSE(table.contains(keys.front()));
    std::vector<Key> inserted;
    for (size_t n = 0; n < keys.size(); ++n) {
        const Key key = keys[n];
        auto [it, created] = table.try_emplace(key);
        ASSERT_TRUE(created);
        it->second.hits = static_cast<uint32_t>(key.first % 1000) + (key.second ? 1 : 0);
        it->second.hit_samples.push_back(HitSample{static_cast<int64_t>(n), static_cast<int32_t>(n), false});
        // Only every fourth row gets extras, so the check below also reads rows without them,
        // which must give block 0.
        if (n % 4 == 0) it->second.edit_extras().block = static_cast<uint32_t>(n);
        inserted.push_back(key);
        EXPECT_FALSE(table.try_emplace(key).second);

        std::vector<Key> want = inserted;
        std::sort(want.begin(), want.end());
        ASSERT_EQ(keys_of(table), want) << "after " << n + 1 << " inserts";
        // Earlier rows are checked again because an insert may have shifted them or moved them to
        // a larger block. The sample's amount is the insert number, which ties a row to its key
        // even where hits repeat: 11'010'000 % 1000 and 12'000'000 % 1000 are both 0.
        for (size_t m = 0; m <= n; ++m) {
            const SkillStats& row = table.at(keys[m]);
            ASSERT_EQ(row.hits, static_cast<uint32_t>(keys[m].first % 1000) + (keys[m].second ? 1 : 0));
            ASSERT_EQ(row.hit_samples.size(), 1u);
            ASSERT_EQ(row.hit_samples.items()[0].amount, static_cast<int32_t>(m));
            ASSERT_EQ(row.extras().block, m % 4 == 0 ? m : 0u);
        }
    }
    EXPECT_EQ(table.find({5u, false}), table.end());
    EXPECT_THROW(table.at({5u, false}), std::out_of_range);

    SkillTable copy = table;
    copy[keys.front()].hits = 999'999;
    copy[{5u, false}].hits = 1;
    EXPECT_NE(table.at(keys.front()).hits, 999'999u);
    EXPECT_FALSE(table.contains({5u, false}));
    EXPECT_EQ(copy.size(), table.size() + 1);

    SkillTable taken = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(taken.at({5u, false}).hits, 1u);
    copy = taken;
    EXPECT_EQ(keys_of(copy), keys_of(taken));
}

// The small blocks come from a shared pool: tables made, grown, copied and
// dropped on several threads at once keep their own rows.
TEST(SkillTable, TablesOnManyThreadsKeepTheirRows) {
    auto work = [](SkillCode base, bool* ok) {
        for (int round = 0; round < 200; ++round) {
            std::vector<SkillTable> tables(8);
            for (size_t t = 0; t < tables.size(); ++t) {
                for (SkillCode k = 0; k < t + 1; ++k) tables[t][{base + k, false}].hits = base + k;
            }
            std::vector<SkillTable> copies = tables;
            for (size_t t = 0; t < copies.size(); ++t) {
                // Table t was given the codes base to base + t, which makes t + 1 rows.
                if (copies[t].size() != t + 1) *ok = false;
                for (const auto& [key, stats] : copies[t]) {
                    if (stats.hits != key.first) *ok = false;
                }
            }
        }
    };
    // Each thread writes only its own element, so the flags need no lock; they are read after the
    // joins.
    bool ok[4] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(work, static_cast<SkillCode>(1000 * (i + 1)), &ok[i]);
    for (auto& thread : threads) thread.join();
    for (bool each : ok) EXPECT_TRUE(each);
}

}  // namespace
}  // namespace store
