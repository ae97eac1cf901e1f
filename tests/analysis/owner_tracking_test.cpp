/*
 * Checks how the calculator judges that the local player is alone, and the diagnostics written
 * about who that player is. The tests edit the store's data directly, then call the solo test, a
 * full snapshot pass, the nameless labels or the state log line. The log test depends on its order
 * of calls: logging off, logging on, then the throttle wound back.
 */
#include "analysis/owner_tracking.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "logging/logger.h"

namespace analysis {
namespace {

// Override mode 0 leaves the choice of targets automatic, which the solo test requires.
std::unique_ptr<DpsCalculator> auto_mode_calculator() {
    auto calc = new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
    calc->override_mode = 0;
    return calc;
}

// One party holding the given names, stamped at 1'000 so that a case can place a map switch after
// it.
std::optional<store::ForceRoster> roster(std::vector<std::string> names) {
    store::ForceRoster out;
    out.info_at = 1'000;
    store::ForceParty party;
    for (auto& name : names) {
        store::ForceMember member;
        member.name = std::move(name);
        party.members.push_back(std::move(member));
    }
    out.parties.push_back(std::move(party));
    return out;
}

TEST(OwnerTracking, SoloTest) {
    struct Case {
        const char* what;
        void (*setup)(store::DataStorage&);
        bool solo;
    };
    const Case cases[] = {
        {"no local player", [](store::DataStorage& s) { s.local_player_id.reset(); }, false},
        {"alone", [](store::DataStorage&) {}, true},
        {"own name in the party set", [](store::DataStorage& s) { s.bound_party_names.insert("Aerin"); }, true},
        {"another party name", [](store::DataStorage& s) { s.bound_party_names.insert("Bryn"); }, false},
        {"party name without own nickname",
         [](store::DataStorage& s) {
             // Without a nickname for 42, "Aerin" in the party set can't be recognised as the
             // player's own and counts as somebody else.
             s.nicknames.erase(42);
             s.bound_party_names.insert("Aerin");
         },
         false},
        // The own party list counts members the meter has not seen yet.
        {"own party list with an unseen member", [](store::DataStorage& s) { s.force_roster = roster({"Aerin", "Cato"}); },
         false},
        {"own party list of one", [](store::DataStorage& s) { s.force_roster = roster({"Aerin"}); }, true},
        {"party list without the own character",
         [](store::DataStorage& s) { s.force_roster = roster({"Dara", "Cato"}); }, true},
        {"own party list from before the current map",
         [](store::DataStorage& s) {
             // The list dates from 1'000 and the map switch from 2'000, so Cato no longer counts
             // and the player is solo again.
             s.force_roster = roster({"Aerin", "Cato"});
             s.current_map = 7;
             s.map_switch_ms = 2'000;
         },
         true},
    };
    for (const auto& c : cases) {
        auto calc = auto_mode_calculator();
        auto& s = calc->store->data;
        s.local_player_id = 42;
        s.nicknames[42] = "Aerin";
        // Runs after the defaults, so a case can remove the id or nickname set just above.
        c.setup(s);
        EXPECT_EQ(solo_test(*calc), c.solo) << c.what;
    }

    // A user-chosen mode is never solo.
    auto calc = auto_mode_calculator();
    calc->store->data.local_player_id = 42;
    calc->override_mode = 4;
    EXPECT_FALSE(solo_test(*calc));
}

TEST(OwnerTracking, SoloAutoReachesTheSnapshot) {
    auto calc = auto_mode_calculator();
    calc->store->data.local_player_id = 42;
    DpsSnapshot snapshot;
    compute_dps_snapshot(snapshot, *calc);
    EXPECT_TRUE(snapshot.solo_auto);
    calc->store->data.bound_party_names.insert("Bryn");
    // The same snapshot object is filled again, so the flag from the first pass has to be
    // overwritten.
    compute_dps_snapshot(snapshot, *calc);
    EXPECT_FALSE(snapshot.solo_auto);
}

TEST(OwnerTracking, NamelessLabels) {
    auto store = store::new_data_storage();
    auto& s = store->data;
    // Only 6 and 7 should be listed: 5 has a name, 8 a mob code, and 9 is a summon. An empty
    // nickname, as on 6, counts as none.
    s.players = {5, 6, 7, 8, 9};
    s.nicknames[5] = "Named";
    s.nicknames[6] = "";
    s.class_by_entity[6] = 0;
    s.self_auras[6] = {1, 2};
    s.mob_codes[8] = 2000001;
    s.summons.insert(9);
    auto labels = nameless_player_labels(s);
    // Sorted so that the comparison doesn't depend on the order in which the players are visited.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"6(검성,dmg=0,auras=2)", "7(?,dmg=0,auras=0)"}));
}

TEST(OwnerTracking, OwnerStateLineOnlyWithDebugLoggingAndThrottled) {
    auto calc = auto_mode_calculator();
    auto& s = calc->store->data;
    s.local_player_id = 42;
    s.self_aliases[43] = 42;
    // No nickname is bound to 42, so the name in the line comes from this cached one, and its
    // class from the entry for that name below.
    s.cached_own_name = "Aerin";
    s.class_by_name["Aerin"] = 6;
    s.players = {7};

    logging::LogCapture log;
    // With debug logging off this call must not use up the interval either, or the first call
    // after logging starts would write nothing.
    log_owner_state(*calc);
    EXPECT_TRUE(log.matching("[OWNER_STATE]").empty());

    const auto folder = std::filesystem::temp_directory_path() / ("owner_state_" + std::to_string(::getpid()));
    ASSERT_TRUE(logging::start_debug_log_file(true, folder, folder));
    log_owner_state(*calc);
    // Falls within the interval of the call before it, so one line is expected from the two.
    log_owner_state(*calc);
    const auto lines = log.matching("[OWNER_STATE]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[OWNER_STATE] local_player_id=Some(42) dmg=0 promoted=false own_char=None "
                            "name=Some(\"Aerin\") class=Some(\"정령성\") class_matches=Some(0) roster=1 "
                            "alias={43: 42} nameless=[7(?,dmg=0,auras=0)]"),
              std::string::npos)
        << lines[0];

    // Fifteen seconds later it may be written again.
    calc->owner_state_logged_ms = common::current_time_ms() - kOwnerStateIntervalMs;
    log_owner_state(*calc);
    EXPECT_EQ(log.matching("[OWNER_STATE]").size(), 2u);
    (void)logging::start_debug_log_file(false, folder, folder);
    // The folder goes only after the debug log that was given it has been switched off.
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace analysis
