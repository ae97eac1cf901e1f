#include "analysis/phantom_rows.h"

#include <algorithm>
#include <functional>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "actor_ids_support.h"
#include "logging/logger.h"
#include "store/buffs.h"
#include "store/registry.h"

namespace analysis {
namespace {

using store::EntityId;

const std::string kCleric = "치유성";
const std::string kRanger = "궁성";

class PhantomRows : public ::testing::Test {
protected:
    PhantomRows() {
        calc = new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        data().local_player_id = kLocal;
    }
    store::DataStorage& data() { return calc->store->data; }
    DpsRow& row(EntityId id, std::string job, double amount, std::vector<uint32_t> own = {}) {
        DpsRow& r = pass.rows.rows[id] = new_dps_row(static_cast<int32_t>(id), std::to_string(id), std::move(job));
        r.amount = amount;
        pass.rows.total_damage += amount;
        if (!own.empty()) {
            pass.rows.own_codes[id].insert(own.begin(), own.end());
            pass.rows.all_codes[id].insert(own.begin(), own.end());
            pass.rows.min_own_codes[id] = own.size();
        }
        return r;
    }
    void named(EntityId id, std::string name) {
        pass.names[id] = name;
        pass.rows.rows.at(id).nickname = std::move(name);
    }

    std::unique_ptr<DpsCalculator> calc;
    PassState pass;
};

TEST_F(PhantomRows, RosterReconciliationNamesTheOnlyCandidate) {
    data().class_by_name = {{"Healer", 5}};
    row(50, "", 100, {17010000, 17020000});
    pass.tables.npc_damage = {50};
    pass.tables.damage = {{50, 100}};
    logging::LogCapture log;
    reconcile_roster(*calc, pass);
    EXPECT_EQ(pass.rows.rows.at(50).nickname, "Healer");
    EXPECT_EQ(pass.names.at(50), "Healer");
    EXPECT_EQ(pass.rows.rows.at(50).job, "");
    const auto lines = log.matching("[ROSTER_RECONCILE]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("class=" + kCleric + " unnamed_entity=50 -> 'Healer' (base_codes=2 summoner=false "
                            "npc_dmg=true)"),
              std::string::npos)
        << lines[0];
}

TEST_F(PhantomRows, RosterReconciliationNeedsOneNameAndOneRow) {
    struct Case {
        std::vector<std::string> roster;
        std::vector<EntityId> rows;
        std::vector<uint32_t> codes;
        bool npc;
        bool summoner;
        bool reconciled;
    };
    const std::vector<uint32_t> two = {17010000, 17020000};
    const Case cases[] = {
        {{"H1", "H2"}, {50}, two, true, false, false},  // two names missing
        {{"H1"}, {50, 51}, two, true, false, false},    // two rows of the class
        {{"H1"}, {50}, {17010000}, true, false, false}, // one player code
        {{"H1"}, {50}, {17010000}, true, true, true},   // ... but owns a summon
        {{"H1"}, {50}, two, false, false, false},       // only players hit
        {{}, {50}, two, true, false, false},            // no roster
    };
    for (const Case& c : cases) {
        pass = PassState{};
        data().class_by_name.clear();
        for (const auto& name : c.roster) data().class_by_name[name] = 5;
        for (EntityId id : c.rows) {
            row(id, "", 10, c.codes);
            if (c.npc) pass.tables.npc_damage.insert(id);
            if (c.summoner) pass.summon_owners[900 + id] = id;
        }
        reconcile_roster(*calc, pass);
        const bool renamed = std::any_of(pass.rows.rows.begin(), pass.rows.rows.end(),
                                         [](const auto& e) { return e.second.nickname.starts_with("H"); });
        EXPECT_EQ(renamed, c.reconciled) << c.roster.size() << "/" << c.rows.size() << "/" << c.codes.size();
    }
}

TEST_F(PhantomRows, DecisionPairsByClassOverlapAndAmount) {
    // One confirmed player of the class: paired without a shared code.
    row(1, kCleric, 500, {17010000, 17020000});
    named(1, "Priest");
    row(2, kCleric, 50, {17990000});
    auto pairs = decide_phantom_merges(*calc, pass);
    EXPECT_EQ(pairs, (MergePairs{{2, 1}}));

    // Two confirmed players: the unique best overlap, else the largest amount.
    row(3, kCleric, 900, {17010000, 17030000});
    named(3, "Priest2");
    pass.rows.all_codes[2] = {17010000, 17030000};
    EXPECT_EQ(decide_phantom_merges(*calc, pass), (MergePairs{{2, 3}}));
    pass.rows.all_codes[2] = {17010000};
    EXPECT_EQ(decide_phantom_merges(*calc, pass), (MergePairs{{2, 3}}));  // tie: by amount
    // ... but not when it carries a catalogued buff.
    store::BuffRecord buff;
    buff.caster_id = 2;
    buff.skill_code = 17070040;
    pass.buff_records = {buff};
    EXPECT_TRUE(decide_phantom_merges(*calc, pass).empty());
    pass.buff_records.clear();
    // ... nor in a world-boss view.
    pass.world_boss = true;
    EXPECT_TRUE(decide_phantom_merges(*calc, pass).empty());
    pass.world_boss = false;

    // Spirit skills are never paired; a plain live party member is no candidate.
    pass.rows.own_codes[2] = {1001};
    pass.rows.all_codes[2] = {1001, 160012};
    EXPECT_TRUE(decide_phantom_merges(*calc, pass).empty());
    pass.rows.own_codes[2] = {17990000};
    pass.rows.all_codes[2] = {17990000};
    data().live_party.insert(2);
    EXPECT_TRUE(decide_phantom_merges(*calc, pass).empty());
}

TEST_F(PhantomRows, MergesFoldPhantomsAndUnnamedRowsOfOneClass) {
    calc->class_name_cache["-3"] = kRanger;
    DpsRow& phantom = row(7, "", 40);
    phantom.self_healing = 99;
    phantom.details[5] = DetailEntry{5, "x", 0, {1, 2}};
    const EntityId negative = 4294967293u;
    apply_phantom_merges(*calc, pass, {{7, negative}, {8, 1}});
    ASSERT_TRUE(pass.rows.rows.contains(negative));
    const DpsRow& made = pass.rows.rows.at(negative);
    EXPECT_EQ(made.nickname, "-3");
    EXPECT_EQ(made.job, kRanger);
    EXPECT_EQ(made.amount, 40);
    EXPECT_EQ(made.self_healing, 0);  // the phantom's healing is dropped
    EXPECT_EQ(made.details.at(5).value, 5u);
    EXPECT_EQ(pass.rows.phantom_merges.at(8), 1u);
    EXPECT_FALSE(pass.rows.rows.contains(8));

    // Unnamed rows of one job: the first of the largest keeps the sum.
    pass = PassState{};
    row(20, kRanger, 100);
    row(21, kRanger, 300);
    row(22, kRanger, 300);
    row(23, kRanger, 500, {14010000, 14020000});  // a player of its own
    row(24, kRanger, 1000);
    named(24, "Named");
    apply_phantom_merges(*calc, pass, {});
    EXPECT_EQ(pass.rows.rows.size(), 3u);
    const EntityId keeper = pass.rows.rows.contains(21) ? 21 : 22;
    EXPECT_EQ(pass.rows.rows.at(keeper).amount, 700);
    EXPECT_EQ(pass.rows.phantom_merges.at(20), keeper);
    EXPECT_TRUE(pass.rows.rows.contains(23));
}

TEST_F(PhantomRows, PruningKeepsWhatIsShownAndShrinksTheTotal) {
    data().summons.clear();
    row(kLocal, "", 100);              // own: stays without a job
    row(30, "", 100);                  // no job
    row(31, kCleric, 100);             // named
    named(31, "Named");
    row(32, kCleric, 100, {17010000, 17020000});  // two player codes
    row(33, kCleric, 100, {17010000});             // one code, holds a catalogued buff
    row(34, kCleric, 100, {17010000});             // one code, nothing else
    row(35, kCleric, 100, {1001});                 // spirit skill
    store::BuffRecord buff;
    buff.entity_id = 33;
    buff.skill_code = 17070010;
    pass.buff_records = {buff};

    PassState shown = pass;
    prune_rows(*calc, shown);
    std::vector<EntityId> kept;
    for (const auto& [id, r] : shown.rows.rows) kept.push_back(id);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<EntityId>{kLocal, 31, 32, 33}));
    EXPECT_EQ(shown.rows.total_damage, 400);

    calc->show_phantom_entities = 1;
    PassState all = pass;
    prune_rows(*calc, all);
    EXPECT_EQ(all.rows.rows.size(), 6u);  // only the jobless stranger goes

    // PvP keeps the own side only; the scope member set applies after.
    calc->show_phantom_entities = 0;
    PassState pvp = pass;
    pvp.mode = static_cast<uint8_t>(TargetMode::PvpTargets);
    prune_rows(*calc, pvp);
    EXPECT_EQ(pvp.rows.rows.size(), 1u);
    PassState members = pass;
    members.tables.scope_members = IdSet{31};
    prune_rows(*calc, members);
    EXPECT_EQ(members.rows.rows.size(), 1u);
    EXPECT_EQ(members.rows.total_damage, 100);
}

// A row the creation message named as an NPC goes even when it carries a
// catalogued buff; the same id once bound to a player nickname is no NPC.
TEST_F(PhantomRows, PruningDropsNpcEntitiesTheCreationMessageNamed) {
    data().summons.clear();
    row(33, kCleric, 100, {17010000});
    store::BuffRecord buff;
    buff.entity_id = 33;
    buff.skill_code = 17070010;
    pass.buff_records = {buff};
    store::set_entity_name(*calc->store, 33, "Gate Keeper");

    PassState npc = pass;
    prune_rows(*calc, npc);
    EXPECT_TRUE(npc.rows.rows.empty());
    EXPECT_EQ(npc.rows.total_damage, 0);

    data().nicknames[33] = "Reused";
    PassState player = pass;
    prune_rows(*calc, player);
    EXPECT_TRUE(player.rows.rows.contains(33));
}

// The pass asks the store only about the entities holding records; what it
// reads must be what the whole request read: the timeline actors, the rows,
// the selected targets and every name the session saw (a buffer who dealt no
// damage in this fight still takes rDPS credit, and the phantom decisions
// read the records a row cast on anyone asked for). Each way runs on a
// thread of its own from the same seed, so that the orders compare.
TEST(PassBuffRecords, ReadsWhatTheWholeRequestRead) {
    auto calc = new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
    store::StoreLock& store = *calc->store;
    store::DataStorage& s = store.data;
    for (EntityId id = 100; id < 160; ++id) s.nicknames[id] = "Member" + std::to_string(id);
    KeptNames kept;
    const std::vector<EntityId> timeline_actors = {7, 101};
    constexpr EntityId kRow = 8;
    constexpr EntityId kTarget = 900;

    struct Read {
        std::vector<store::BuffRecord> records;
        uint64_t seeds = 0;
        bool operator==(const Read&) const = default;
    };
    const auto read = [&](bool whole) {
        Read out;
        std::thread([&] {
            const uint64_t before = store::hash_seeds_drawn();
            PassState pass;
            {
                std::shared_lock lock(store.mutex);
                pass.names.take(kept, s);
            }
            pass.rows.timelines[kRow].push_back(HitEvent{1, 10, 0});
            pass.rows.timelines[101].push_back(HitEvent{1, 10, 0});
            pass.selection.target_ids = {kTarget};
            if (whole) {
                std::vector<EntityId> ids = timeline_actors;
                for (const auto& [id, timeline] : pass.rows.timelines) ids.push_back(id);
                ids.insert(ids.end(), pass.selection.target_ids.begin(), pass.selection.target_ids.end());
                pass.names.walk([&](EntityId id, const std::string&) { ids.push_back(id); });
                out.records = store::buff_records_for(store, ids);
            } else {
                collect_pass_buff_records(*calc, pass, timeline_actors);
                out.records = pass.buff_records;
            }
            out.seeds = store::hash_seeds_drawn() - before;
        }).join();
        return out;
    };
    const auto ended = [&](EntityId entity, EntityId caster, uint32_t slot) {
        store::apply_effect(store, entity, slot, 17070000 + slot, caster, 1000 + slot, 10'000);
        store::remove_effects(store, entity, {slot}, 2000 + slot);
    };
    const auto running = [&](EntityId entity, EntityId caster, uint32_t slot) {
        store::apply_effect(store, entity, slot, 17080000 + slot, caster, 3000, 1'000'000'000'000'000);
    };

    struct Case {
        const char* what;
        std::function<void()> add;
        size_t records;  // the pass's, all told
    };
    const Case cases[] = {
        {"no records", [] {}, 0},
        {"a buffer outside the fight, its ended buff", [&] { ended(150, 150, 1); }, 1},
        {"an unnamed entity outside the fight", [&] { ended(600, 150, 2); }, 1},
        {"an unnamed timeline actor, cast by the buffer", [&] { ended(7, 150, 3); }, 2},
        {"an unnamed row", [&] { ended(kRow, 7, 4); }, 3},
        {"a debuff on the target, running", [&] { running(kTarget, 150, 1); }, 4},
        {"a buffer's own running buff", [&] { running(150, 150, 2); }, 5},
        {"running buffs on many names", [&] {
             for (EntityId id = 100; id < 160; id += 5) running(id, 150, 3);
         }, 17},
        {"a name bound since", [&] { s.nicknames[600] = "Late"; }, 18},
    };
    for (const Case& c : cases) {
        c.add();
        const Read whole = read(true);
        EXPECT_EQ(read(false), whole) << c.what;
        EXPECT_EQ(whole.records.size(), c.records) << c.what;
    }
}

}  // namespace
}  // namespace analysis
