#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "store/data_storage.h"

namespace store {
namespace {

std::vector<uint32_t> sorted(const EntityFlagSet& set) {
    std::vector<uint32_t> ids(set.begin(), set.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The facts of one entity are independent: clearing one keeps the others, and
// a record goes only with its last fact, to be reused by the next id.
TEST(EntityTable, FlagsAreIndependentSetsOverOneRecord) {
    StoreFields s;
    EXPECT_TRUE(s.players.insert(7u).second);
    EXPECT_FALSE(s.players.insert(7u).second);
    EXPECT_TRUE(s.dead.insert(7u).second);
    s.bosses.insert(0u);  // ids 0 and 1 are ids like any other
    s.bosses.insert(1u);
    EXPECT_EQ(s.players.size(), 1u);
    EXPECT_EQ(s.entities.live_records(), 3u);

    EXPECT_EQ(s.players.erase(7u), 1u);
    EXPECT_EQ(s.players.erase(7u), 0u);
    EXPECT_TRUE(s.dead.contains(7u));
    EXPECT_FALSE(s.players.contains(7u));
    EXPECT_EQ(s.dead.erase(7u), 1u);
    EXPECT_EQ(s.entities.live_records(), 2u);
    EXPECT_TRUE(s.entities.find(7) == nullptr);

    EXPECT_FALSE(s.players.contains(int64_t{-1}));  // outside the id range
    EXPECT_TRUE(s.bosses.contains(int64_t{1}));
    EXPECT_EQ(sorted(s.bosses), (std::vector<uint32_t>{0, 1}));
    s.bosses.clear();
    EXPECT_TRUE(s.bosses.empty());
    EXPECT_EQ(s.entities.live_records(), 0u);
}

// Many ids in and out: the index grows past its erased marks and every answer
// matches a plain set's.
TEST(EntityTable, ChurnMatchesAPlainSet) {
    StoreFields s;
    IdSet players;
    IdSet dead;
    for (uint32_t round = 0; round < 20; ++round) {
        for (uint32_t i = 0; i < 500; ++i) {
            const uint32_t id = (i * 2654435761u + round * 97) % 3000;
            if ((i + round) % 3 == 0) {
                EXPECT_EQ(s.players.erase(id), players.erase(id));
            } else {
                EXPECT_EQ(s.players.insert(id).second, players.insert(id).second);
            }
            if (i % 5 == round % 5) {
                EXPECT_EQ(s.dead.insert(id).second, dead.insert(id).second);
            } else if (i % 7 == 0) {
                EXPECT_EQ(s.dead.erase(id), dead.erase(id));
            }
        }
        ASSERT_EQ(s.players.size(), players.size());
        ASSERT_EQ(s.dead.size(), dead.size());
    }
    EXPECT_TRUE(static_cast<IdSet>(s.players) == players);
    EXPECT_TRUE(static_cast<IdSet>(s.dead) == dead);
}

// The ids of `ids` in the order of their records, as a walk gives them.
std::vector<uint32_t> by_position(const EntityTable& table, const IdSet& ids) {
    std::vector<std::pair<uint32_t, uint32_t>> placed;
    for (uint32_t id : ids) placed.emplace_back(table.position_of(id), id);
    std::sort(placed.begin(), placed.end());
    std::vector<uint32_t> out;
    for (const auto& [position, id] : placed) out.push_back(id);
    return out;
}

std::vector<uint32_t> walked(const EntityFlagSet& set) { return {set.begin(), set.end()}; }

std::vector<uint32_t> live_bosses(const EntityTable& table) {
    std::vector<uint32_t> out;
    for (uint32_t at = table.next_live_boss(0); at != EntityTable::kNoRecord; at = table.next_live_boss(at + 1)) {
        out.push_back(table.at(at).id);
    }
    return out;
}

// A walk reads each fact's own members: over tens of thousands of records
// (records freed and reused, members far apart and packed together) every
// walk gives a plain set's ids in record order, and the bosses not dead
// follow both of their facts, through copies and a fact cleared everywhere.
TEST(EntityTable, WalksFollowEachFactsMembersInRecordOrder) {
    EntityFacts s;
    IdSet mobs, bosses, dead;
    auto check = [&](const EntityFacts& f, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(walked(f.hostile_targets), by_position(f.entities, mobs));
        EXPECT_EQ(walked(f.bosses), by_position(f.entities, bosses));
        EXPECT_EQ(walked(f.dead), by_position(f.entities, dead));
        IdSet alive;
        for (uint32_t boss : bosses) {
            if (!dead.contains(boss)) alive.insert(boss);
        }
        EXPECT_EQ(live_bosses(f.entities), by_position(f.entities, alive));
    };
    for (uint32_t round = 0; round < 6; ++round) {
        for (uint32_t i = 0; i < 12'000; ++i) {
            const uint32_t id = round * 7'000 + i;  // rounds overlap: some ids come back
            s.hostile_targets.insert(id);
            mobs.insert(id);
            if (i % 997 == round) {
                s.bosses.insert(id);
                bosses.insert(id);
            }
            if (i % 3 == 0 || i % 1'991 == 5) {
                s.dead.insert(id);
                dead.insert(id);
            }
        }
        // Most of the round's mobs go again, their records freed for the next.
        for (uint32_t i = 0; i < 12'000; ++i) {
            const uint32_t id = round * 7'000 + i;
            if (i % 50 == 0) continue;
            s.hostile_targets.erase(id);
            mobs.erase(id);
            if (i % 1'991 == 5 && s.dead.erase(id) == 1) dead.erase(id);
        }
        check(s, "after a round");
    }
    s.bosses.insert(900'000u);  // a boss in a freed record
    bosses.insert(900'000u);
    const EntityFacts copy(s);
    check(copy, "a copy");
    s.dead.clear();
    dead.clear();
    check(s, "dead cleared");
    EXPECT_EQ(s.bosses.size(), bosses.size());
}

// A walk over one fact survives records made for another meanwhile (the
// index grows) and the erasing of the entry it stands on.
TEST(EntityTable, WalkSurvivesGrowthAndErase) {
    StoreFields s;
    for (uint32_t id = 100; id < 110; ++id) s.bosses.insert(id);
    std::vector<uint32_t> seen;
    for (auto it = s.bosses.begin(), last = s.bosses.end(); it != last;) {
        seen.push_back(*it);
        for (uint32_t k = 0; k < 50; ++k) s.hostile_targets.insert(*it * 1000 + k);
        if (*it % 2 == 0) {
            s.bosses.erase(it++);
        } else {
            ++it;
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(s.bosses.size(), 5u);
    EXPECT_EQ(s.hostile_targets.size(), 500u);
    EXPECT_EQ(erase_if(s.bosses, [](uint32_t id) { return id > 105; }), 2u);
    EXPECT_EQ(sorted(s.bosses), (std::vector<uint32_t>{101, 103, 105}));
}

// Copies and moves of the store's fields (the character switch assigns them
// whole) carry the facts, and each copy's views answer from its own table.
TEST(EntityTable, CopiedFieldsKeepTheirOwnTable) {
    EntityFacts a;
    a.players = {1, 2, 3};
    a.summons.insert(9u);
    EntityFacts b(a);
    b.players.erase(2u);
    EXPECT_TRUE(a.players.contains(2u));
    EXPECT_FALSE(b.players.contains(2u));
    EXPECT_TRUE(b.summons.contains(9u));

    StoreFields c;
    c.dead.insert(5u);
    StoreFields moved;
    moved.players = b.players;
    c = std::move(moved);
    EXPECT_FALSE(c.dead.contains(5u));
    EXPECT_EQ(sorted(c.players), (std::vector<uint32_t>{1, 3}));
    c.players = c.players;  // assigning a view to itself keeps it
    EXPECT_EQ(c.players.size(), 2u);
    a.dead = c.players;
    EXPECT_EQ(sorted(a.dead), (std::vector<uint32_t>{1, 3}));
}

// The roster stamp moves with every change to the players or the names (a
// write through a walk included) and with nothing else, and a copied or
// moved table never shows a stamp another table has shown.
TEST(EntityTable, RosterStampFollowsPlayersAndNamesOnly) {
    StoreFields s;
    s.players.insert(1u);
    s.nicknames[1] = "A";
    s.class_by_entity[2] = 3;
    struct Step {
        const char* what;
        std::function<void(StoreFields&)> change;
        bool moves;
    } steps[] = {
        {"a class", [](StoreFields& f) { f.class_by_entity[1] = 4; }, false},
        {"another fact", [](StoreFields& f) { f.dead.insert(1u); f.bosses.insert(7u); }, false},
        {"a player already held", [](StoreFields& f) { f.players.insert(1u); }, false},
        {"reads", [](StoreFields& f) {
             const StoreFields& r = f;
             for (const auto& [id, name] : r.nicknames) EXPECT_FALSE(name.empty()) << id;
             EXPECT_EQ(r.nicknames.at(1), "A");
             EXPECT_EQ(*f.nicknames.get(1), "A");
             for (uint32_t id : f.players) EXPECT_EQ(id, 1u);
         }, false},
        {"a new player", [](StoreFields& f) { f.players.insert(2u); }, true},
        {"a player gone", [](StoreFields& f) { f.players.erase(2u); }, true},
        {"a new name", [](StoreFields& f) { f.nicknames[3] = "C"; }, true},
        {"a name rewritten", [](StoreFields& f) { f.nicknames.at(3) = ""; }, true},
        {"a name rewritten in a walk", [](StoreFields& f) {
             for (auto&& [id, name] : f.nicknames) name += "x";
         }, true},
        {"a name dropped", [](StoreFields& f) { f.nicknames.erase(3u); }, true},
        {"facts forgotten", [](StoreFields& f) { f.forget(1, kFlagPlayer | kFlagDead); }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const uint64_t before = s.entities.roster_edits();
        step.change(s);
        EXPECT_EQ(s.entities.roster_edits() != before, step.moves);
    }

    std::vector<uint64_t> seen{s.entities.roster_edits()};
    EntityTable copy = s.entities;
    seen.push_back(copy.roster_edits());
    EntityTable moved = std::move(copy);
    seen.push_back(moved.roster_edits());
    s.entities = moved;
    seen.push_back(s.entities.roster_edits());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(*s.nicknames.get(1), "Ax");
}

// The facts a hit reads once answer for its actor and target only while no
// flag of any entity changed: after each kind of change they must match the
// table's. A stamp that missed one change would answer the old facts.
TEST(EntityTable, HitFactsFollowEveryFlagChange) {
    EntityFacts s;
    static constexpr uint32_t kActor = 5, kTarget = 9, kOther = 12;
    s.players.insert(kActor);
    struct Step {
        const char* what;
        std::function<void(EntityFacts&)> change;
    } steps[] = {
        {"nothing", [](EntityFacts&) {}},
        {"the actor's fact set", [](EntityFacts& f) { f.dead.insert(kActor); }},
        {"the target's first fact", [](EntityFacts& f) { f.bosses.insert(kTarget); }},
        {"a fact cleared", [](EntityFacts& f) { f.players.erase(kActor); }},
        {"an owner", [](EntityFacts& f) { f.summon_owner[kTarget] = kOther; }},
        {"a name", [](EntityFacts& f) { f.nicknames[kActor] = "A"; }},
        {"an alias", [](EntityFacts& f) { f.self_aliases[kActor] = kOther; }},
        {"a value erased", [](EntityFacts& f) { f.summon_owner.erase(kTarget); }},
        {"facts forgotten", [](EntityFacts& f) { f.forget(kActor, kFlagDead | kHasNickname | kHasAlias); }},
        {"every record's fact cleared", [](EntityFacts& f) { f.bosses.clear(); }},
        {"another entity only", [](EntityFacts& f) { f.players.insert(kOther); }},
        {"the table replaced", [](EntityFacts& f) {
             EntityFacts other;
             other.live_party.insert(kActor);
             other.hostile_targets.insert(kTarget);
             f.entities = other.entities;
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        s.note_hit(kActor, kTarget);
        step.change(s);
        for (uint32_t id : {kActor, kTarget, kOther}) EXPECT_EQ(s.hit_facts(id), s.facts(id)) << id;
    }
    // A copy reads its own table's facts, not the ones its source noted.
    s.note_hit(kActor, kTarget);
    EntityFacts copy = s;
    copy.players.insert(kTarget);
    EXPECT_EQ(copy.hit_facts(kTarget), copy.facts(kTarget));
    EXPECT_EQ(s.hit_facts(kTarget), s.facts(kTarget));
}

// The values of a record behave as maps that hold their entries apart: a
// value keeps its record alive without any flag, references to values stay
// valid while many records are made, a name's place is reused once dropped,
// and every answer matches a plain map's through churn.
TEST(EntityTable, ValuesAreMapsOverTheRecords) {
    StoreFields s;
    s.summon_owner[40] = 7;
    std::string& name = s.nicknames[7];
    name = "Alder";
    const uint32_t& owner = s.summon_owner.at(40u);
    for (uint32_t id = 1000; id < 3000; ++id) s.mob_codes[id] = id + 1;  // the records grow by blocks
    EXPECT_EQ(owner, 7u);
    EXPECT_EQ(name, "Alder");
    EXPECT_EQ(s.entities.live_records(), 2002u);
    EXPECT_TRUE(s.summon_owner.get(7) == nullptr);
    EXPECT_EQ(*s.summon_owner.get(40), 7u);

    s.players.insert(7u);
    EXPECT_EQ(s.nicknames.erase(7u), 1u);
    EXPECT_FALSE(s.nicknames.contains(7u));
    EXPECT_TRUE(s.players.contains(7u));
    s.nicknames[8] = "Birch";  // takes the dropped name's place, without the old text
    EXPECT_EQ(s.nicknames.at(8u), "Birch");
    EXPECT_TRUE(s.nicknames.try_emplace(9u).second);
    EXPECT_EQ(s.nicknames.at(9u), "");

    auto taken = s.summon_owner.extract(40u);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken.mapped(), 7u);
    EXPECT_TRUE(s.entities.find(40) == nullptr);  // its last value gone, the record goes
    EXPECT_FALSE(s.summon_owner.extract(40u));

    IdMap<uint32_t> plain;
    for (uint32_t id = 1000; id < 3000; ++id) plain[id] = id + 1;
    for (uint32_t round = 0; round < 10; ++round) {
        for (uint32_t i = 0; i < 400; ++i) {
            const uint32_t id = (i * 2654435761u + round * 31) % 2500 + 1000;
            if ((i + round) % 4 == 0) {
                EXPECT_EQ(s.mob_codes.erase(id), plain.erase(id));
            } else {
                EXPECT_EQ(s.mob_codes.insert_or_assign(id, round).second, plain.insert_or_assign(id, round).second);
            }
        }
        ASSERT_EQ(s.mob_codes.size(), plain.size());
    }
    EXPECT_TRUE(s.mob_codes == plain);
    EXPECT_TRUE(static_cast<IdMap<uint32_t>>(s.mob_codes) == plain);
    const size_t low = erase_if(plain, [](const auto& entry) { return entry.second < 100; });
    EXPECT_EQ(erase_if(s.mob_codes, [](const auto& entry) { return entry.second < 100; }), low);
    EXPECT_TRUE(s.mob_codes == plain);

    EntityFacts copy(s);
    copy.nicknames[8] = "Cedar";
    EXPECT_EQ(s.nicknames.at(8u), "Birch");
    s.nicknames = {{1, "One"}};
    EXPECT_EQ(s.nicknames.size(), 1u);
    EXPECT_EQ(copy.nicknames.size(), 2u);
}

}  // namespace
}  // namespace store
