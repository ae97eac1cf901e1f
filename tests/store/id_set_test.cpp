/*
 * Checks a set of 32-bit ids, a map keyed by such ids, and the per-thread sequence of hash seeds.
 * The container tests apply each operation both to the store's container and to a standard ordered
 * one, compare the results as they come, and then compare whole contents through a full walk.
 * Further tests cover erasing in mid-walk, values that keep their addresses, copies and moves, and
 * maps rebuilt from spare nodes. The seed tests each start a new thread, because they compare
 * counts and seeds that depend on what the thread has drawn before.
 */
#include "store/id_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace store {
namespace {

// The ordered set refuses a second insert of the same id, so a walk that visits an id twice is
// reported here and not hidden by the copy.
std::set<uint32_t> as_set(const IdSet& ids) {
    std::set<uint32_t> out;
    for (uint32_t id : ids) EXPECT_TRUE(out.insert(id).second) << "id " << id << " walked twice";
    return out;
}

// A failed ASSERT leaves only this helper, not the test that called it. Size is compared on its
// own because a wrong count could go with a correct walk.
void expect_same(const IdSet& ids, const std::set<uint32_t>& model) {
    ASSERT_EQ(ids.size(), model.size());
    EXPECT_EQ(as_set(ids), model);
}

// Random inserts and erases, the free and erased marks among the ids, over a
// small range so that probes collide and erased slots are used again.
TEST(IdSetTest, FollowsAnOrderedSetThroughRandomChanges) {
    // The fixed seed gives the same steps on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (uint32_t range : {4u, 40u, 5000u}) {
        IdSet ids;
        std::set<uint32_t> model;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t id = random() % range;
            // Two of the four draws insert and one erases, so the set leans towards full while
            // erased slots keep appearing. With range 4 it can hold no more than the ids 0 to 3.
            switch (random() % 4) {
                case 0:
                case 1:
                    EXPECT_EQ(ids.insert(id).second, model.insert(id).second);
                    break;
                case 2:
                    EXPECT_EQ(ids.erase(id), model.erase(id));
                    break;
                default:
                    EXPECT_EQ(ids.contains(id), model.contains(id));
                    EXPECT_EQ(ids.find(id) == ids.end(), !model.contains(id));
                    if (ids.find(id) != ids.end()) {
                        EXPECT_EQ(*ids.find(id), id);
                    }
                    break;
            }
            // Checked after each step and fatal, so the test stops at the first step where the two
            // sizes part.
            ASSERT_EQ(ids.size(), model.size());
        }
        expect_same(ids, model);
    }
}

TEST(IdSetTest, KeepsTheMarkIdsAndTheTopIdsLikeAnyOther) {
    IdSet ids;
    // 0x80000000 has only the top bit set and UINT32_MAX is the largest id, so arithmetic that
    // treated ids as signed or reserved the last value would show here.
    for (uint32_t id : {0u, 1u, 2u, UINT32_MAX, 0x80000000u}) {
        EXPECT_FALSE(ids.contains(id));
        EXPECT_TRUE(ids.insert(id).second);
        EXPECT_FALSE(ids.insert(id).second);
    }
    expect_same(ids, {0u, 1u, 2u, UINT32_MAX, 0x80000000u});
    // Erasing 0 must leave its neighbour 1 in place, and the second erase must report that nothing
    // was removed.
    EXPECT_EQ(ids.erase(0u), 1u);
    EXPECT_EQ(ids.erase(0u), 0u);
    EXPECT_FALSE(ids.contains(0u));
    EXPECT_TRUE(ids.contains(1u));
    expect_same(ids, {1u, 2u, UINT32_MAX, 0x80000000u});
}

// Erasing through the iterator while walking visits every id once.
TEST(IdSetTest, ErasesWhileWalking) {
    IdSet ids;
    std::set<uint32_t> kept;
    for (uint32_t id = 0; id < 3000; ++id) {
        // The largest product, 2999 * 7919 = 23749081, fits in 32 bits, so dividing by 7919 in the
        // walk gives the index back exactly: 23757 / 7919 = 3, which is erased.
        ids.insert(id * 7919u);
        if (id % 3 != 0) kept.insert(id * 7919u);
    }
    std::set<uint32_t> seen;
    for (auto it = ids.begin(); it != ids.end();) {
        EXPECT_TRUE(seen.insert(*it).second);
        if (*it / 7919u % 3 == 0) {
            // The post-increment moves the iterator on before the erase empties its old position.
            // The walk therefore needs an erase that leaves the other positions valid.
            ids.erase(it++);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(seen.size(), 3000u);
    expect_same(ids, kept);
    // The expected count must be taken before the model is trimmed below. As 7919 is odd, an id is
    // even just when its index is, so 1000 of the 2000 kept ids go.
    EXPECT_EQ(erase_if(ids, [](uint32_t id) { return id % 2 == 0; }),
              static_cast<size_t>(std::count_if(kept.begin(), kept.end(), [](uint32_t id) { return id % 2 == 0; })));
    std::erase_if(kept, [](uint32_t id) { return id % 2 == 0; });
    expect_same(ids, kept);
}

// A set used as a queue of one (insert, erase, insert another, ...) reuses
// its erased slots and stays small.
TEST(IdSetTest, ChurnNeitherLosesIdsNorGrowsWithoutEnd) {
    IdSet ids;
    // Id 5 stays in throughout, so each look-up has to find it among the slots that the passing
    // ids used and left.
    ids.insert(5u);
    for (uint32_t id = 100; id < 200000; ++id) {
        ids.insert(id);
        ASSERT_TRUE(ids.contains(5u));
        ids.erase(id);
    }
    expect_same(ids, {5u});
    ids.reserve(100);
    expect_same(ids, {5u});
}

TEST(IdSetTest, CopiesMovesComparesAndClears) {
    IdSet a{3u, 4u, 0u, 900u};
    IdSet b = a;
    EXPECT_EQ(a, b);
    // Changing the copy must not reach the set it was made from.
    b.insert(7u);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.contains(7u));
    IdSet c = std::move(b);
    expect_same(c, {0u, 3u, 4u, 7u, 900u});
    a = c;
    EXPECT_EQ(a, c);
    const std::vector<uint32_t> listed{9u, 9u, 10u};
    // The repeated 9 in the range is taken once, which leaves two ids.
    expect_same(IdSet(listed.begin(), listed.end()), {9u, 10u});
    c.clear();
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.begin(), c.end());
    c.insert(11u);
    expect_same(c, {11u});
}

}  // namespace
}  // namespace store

namespace store {
namespace {

using Model = std::map<uint32_t, std::string>;

void expect_same_map(const IdMap<std::string>& map, const Model& model) {
    ASSERT_EQ(map.size(), model.size());
    Model walked;
    for (const auto& [id, value] : map) EXPECT_TRUE(walked.emplace(id, value).second) << "id " << id << " walked twice";
    EXPECT_EQ(walked, model);
}

// Every way in and out of the map, against an ordered map, over ranges small
// enough that probes collide; the mark ids 0 and 1 among them.
TEST(IdMapTest, FollowsAnOrderedMapThroughRandomChanges) {
    std::mt19937 random(11);
    for (uint32_t range : {3u, 50u, 4000u}) {
        IdMap<std::string> map;
        Model model;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t id = random() % range;
            // The value is the step number, so no two steps write the same text. A try_emplace or
            // emplace on an id already held must keep the older text, while operator[] and
            // insert_or_assign must replace it; a mix-up shows at the next find or the final walk.
            const std::string value = std::to_string(step);
            switch (random() % 7) {
                case 0:
                    EXPECT_EQ(map.try_emplace(id, value).second, model.try_emplace(id, value).second);
                    break;
                case 1:
                    map[id] = value;
                    model[id] = value;
                    break;
                case 2:
                    EXPECT_EQ(map.emplace(id, value).second, model.emplace(id, value).second);
                    break;
                case 3:
                    map.insert_or_assign(id, value);
                    model.insert_or_assign(id, value);
                    break;
                case 4:
                    EXPECT_EQ(map.erase(id), model.erase(id));
                    break;
                case 5: {
                    auto node = map.extract(id);
                    auto expected = model.extract(id);
                    // Fatal on a mismatch, so the key and mapped value are read only when both
                    // nodes hold an entry.
                    ASSERT_EQ(static_cast<bool>(node), static_cast<bool>(expected));
                    if (node) {
                        EXPECT_EQ(node.key(), id);
                        EXPECT_EQ(node.mapped(), expected.mapped());
                    }
                    break;
                }
                default: {
                    auto it = map.find(id);
                    ASSERT_EQ(it == map.end(), !model.contains(id));
                    if (it != map.end()) {
                        EXPECT_EQ(it->second, model.at(id));
                    }
                    EXPECT_EQ(map.contains(id), model.contains(id));
                    break;
                }
            }
            ASSERT_EQ(map.size(), model.size());
        }
        expect_same_map(map, model);
    }
}

TEST(IdMapTest, ValuesStayWhereTheyAreWhileTheMapGrows) {
    IdMap<std::string> map;
    std::string& zero = map[0u];
    zero = "zero";
    std::string& first = map[1000u];
    first = "first";
    const std::string* one = &map.try_emplace(1u, "one").first->second;
    // The ids are multiples of 31 from 62 to 154969. None of 0, 1, 7 and 1000 is among them, so
    // the loop never writes the three held values, and id 7 is still absent for the throw check.
    for (uint32_t id = 2; id < 5000; ++id) map[id * 31u] = std::to_string(id);
    EXPECT_EQ(&map.at(0u), &zero);
    EXPECT_EQ(&map.at(1000u), &first);
    EXPECT_EQ(&map.at(1u), one);
    EXPECT_EQ(zero, "zero");
    EXPECT_EQ(first, "first");
    EXPECT_THROW(map.at(7u), std::out_of_range);
}

TEST(IdMapTest, ErasesWhileWalkingCopiesAndClears) {
    IdMap<std::string> map;
    Model model;
    for (uint32_t id = 0; id < 2000; ++id) {
        map[id * 13u] = std::to_string(id);
        model[id * 13u] = std::to_string(id);
    }
    for (auto it = map.begin(); it != map.end();) {
        if (it->first % 2 == 0) {
            map.erase(it++);
        } else {
            ++it;
        }
    }
    std::erase_if(model, [](const auto& entry) { return entry.first % 2 == 0; });
    expect_same_map(map, model);
    // Both calls run once and remove entries, so this line also keeps the model in step with the
    // map.
    EXPECT_EQ(erase_if(map, [](const auto& entry) { return entry.first % 3 == 0; }),
              static_cast<size_t>(std::erase_if(model, [](const auto& entry) { return entry.first % 3 == 0; })));
    expect_same_map(map, model);

    IdMap<std::string> copy = map;
    EXPECT_EQ(copy, map);
    copy.begin()->second = "changed";
    EXPECT_FALSE(copy == map);
    IdMap<std::string> moved = std::move(copy);
    EXPECT_EQ(moved.size(), model.size());
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    map[5u] = "five";
    expect_same_map(map, {{5u, "five"}});
    const IdMap<std::string>& read = moved;
    // Id 13 comes from index 1 and is neither even nor divisible by 3, so it outlives both
    // erasures.
    EXPECT_EQ(read.find(13u)->second, "1");
}

// A map rebuilt round after round from the memory its last round gave back:
// duplicates, the mark ids, erasing and extracting spare-made nodes, values
// that own memory of their own; the spare holds exactly what was given back.
TEST(IdMapTest, RebuildsFromSpareNodes) {
    std::mt19937 random(5);
    IdMap<std::string>::SpareNodes spare;
    for (int round = 0; round < 40; ++round) {
        IdMap<std::string> map;
        Model model;
        const size_t spare_before = spare.size();
        size_t made = 0;
        // Odd rounds draw from six ids and are mostly duplicates; even rounds mostly meet new ids.
        const uint32_t range = round % 2 ? 6u : 3000u;
        for (int step = 0; step < 400; ++step) {
            const uint32_t id = random() % range;
            const std::string value(40 + step % 7, static_cast<char>('a' + step % 26));
            const bool added = map.try_emplace_spare(spare, id, value).second;
            EXPECT_EQ(added, model.try_emplace(id, value).second);
            if (added) ++made;
            if (step % 9 == 0) {
                EXPECT_EQ(map.erase(id), model.erase(id));
            }
        }
        // Only entries really added take a spare node, and the count stops at zero: 300 spares and
        // 25 additions leave 275, 10 spares leave none. Duplicates take nothing, and erased
        // entries do not go back to the spare.
        EXPECT_EQ(spare.size(), spare_before - std::min(spare_before, made));
        if (auto node = map.extract(static_cast<uint32_t>(random() % range))) model.erase(node.key());
        expect_same_map(map, model);
        const size_t held = spare.size();
        map.clear_into(spare);
        EXPECT_TRUE(map.empty());
        // The spare gains one node for each entry still in the map, so those erased or extracted
        // earlier are not counted.
        EXPECT_EQ(spare.size(), held + model.size());
        map.try_emplace_spare(spare, 7u, "again");
        EXPECT_EQ(map.at(7u), "again");
    }
}

}  // namespace
TEST(HashSeedsTest, SkippingLeavesTheSequenceWhereDrawingWould) {
    // A thread of its own: the sequence starts where every thread's does.
    std::thread([] {
        EXPECT_EQ(hash_seeds_drawn(), 0u);
        IdSet made;  // draws one
        const uint64_t after_one = hash_seeds_drawn();
        EXPECT_EQ(after_one, 1u);
        {
            const SideHashSeeds side;
            IdSet aside;
            EXPECT_EQ(hash_seeds_drawn(), after_one) << "side tables draw from their own sequence";
        }
        const uint64_t drawn = next_hash_seed();
        EXPECT_EQ(hash_seeds_drawn(), 2u);

        std::thread([drawn] {
            // The skip stands in for the seed that the set in the outer thread drew. Both threads
            // start at the same place, so the next draw here must equal the outer thread's second
            // seed.
            skip_hash_seeds(1);
            EXPECT_EQ(next_hash_seed(), drawn) << "a skip lands where a draw would";
            skip_hash_seeds(1000);
            // One skipped, one drawn and 1000 skipped.
            EXPECT_EQ(hash_seeds_drawn(), 1002u);
        }).join();
    }).join();
}

// Work run beside the main sequence moves it by nothing, whether a cache
// answers it (a skip) or it is worked out (draws); a keyed side run draws
// the same seeds whatever side work came before, and puts the side
// sequence back.
TEST(HashSeedsTest, SideRunsLeaveTheMainSequenceAndKeyTheirOwn) {
    std::thread([] {
        const uint64_t main_before = hash_seeds_drawn();
        uint64_t keyed_first = 0;
        uint64_t unkeyed_after = 0;
        {
            const SideHashSeeds side(7);
            const uint64_t side_before = hash_seeds_drawn();
            keyed_first = next_hash_seed();
            skip_hash_seeds(5);
            // One draw and five skips.
            EXPECT_EQ(hash_seeds_drawn() - side_before, 6u) << "skips and counts follow the side sequence";
            {
                const SideHashSeeds inner(99);  // nested: the outer run's sequence goes on
                (void)next_hash_seed();
            }
            EXPECT_EQ(hash_seeds_drawn() - side_before, 7u);
        }
        EXPECT_EQ(hash_seeds_drawn(), main_before);
        {
            const SideHashSeeds side(7);
            EXPECT_EQ(next_hash_seed(), keyed_first) << "same key, same seeds";
        }
        {
            const SideHashSeeds side(8);
            EXPECT_NE(next_hash_seed(), keyed_first);
        }
        {
            const SideHashSeeds side;
            // This is the thread's first unkeyed side draw, though three keyed runs came before
            // it. The new thread below makes the same draw with no keyed run at all, and the two
            // must match.
            unkeyed_after = next_hash_seed();
        }
        EXPECT_EQ(hash_seeds_drawn(), main_before);
        // The unkeyed side sequence went on as if no keyed run had been.
        std::thread([unkeyed_after] {
            const SideHashSeeds side;
            EXPECT_EQ(next_hash_seed(), unkeyed_after);
        }).join();
    }).join();
}

}  // namespace store
