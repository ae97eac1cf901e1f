/*
 * Checks force rosters on two levels: validate_force_roster on hand-built rosters, then
 * update_force_membership on a fresh store. The tests start from one small roster with members 1
 * and 2 in party 11 and members 3 and 4 in party 12. An Info event puts a roster into the store,
 * later events edit it, and the tests read back the parties together with the state that follows
 * from them: bound party names, live party, party lists, checklist ids and the identity
 * generation. The edits need a stored roster to act on, so Info is sent first.
 */
#include <gtest/gtest.h>

#include "common/clock.h"
#include "epoch_support.h"
#include "store/force_roster.h"
#include "store/registry.h"

namespace store {
namespace {

// Entity 0 stands for no entity here: the members built with this default share it and their
// roster still passes validation.
ForceMember member(std::string name, uint64_t id, uint8_t slot, ServerId server = 1001, EntityId entity = 0) {
    ForceMember m;
    m.name = std::move(name);
    m.member_id = id;
    m.slot = slot;
    m.server_id = server;
    m.entity_id = entity;
    return m;
}

ForceParty party(uint64_t id, uint8_t number, std::vector<ForceMember> members, uint32_t capacity = 6) {
    return ForceParty{std::move(members), id, capacity, number};
}

ForceRoster roster(std::vector<ForceParty> parties, uint32_t capacity = 48) {
    ForceRoster r;
    r.parties = std::move(parties);
    r.force_id = 900;
    r.max_members = capacity;
    return r;
}

// Slots 0 and 1 occur in both parties, so a slot has to be unique within its party, not within the
// force.
ForceRoster two_parties() {
    return roster({party(11, 1, {member("Me", 1, 0), member("Ally", 2, 1)}),
                   party(12, 2, {member("Far", 3, 0), member("Away", 4, 1)})});
}

TEST(ForceRosterCheck, RejectsBrokenRosters) {
    EXPECT_TRUE(validate_force_roster(two_parties()));
    struct Case {
        const char* what;
        std::function<void(ForceRoster&)> edit;
    };
    const Case cases[] = {
        {"no force id", [](ForceRoster& r) { r.force_id = 0; }},
        {"nine parties", [](ForceRoster& r) {
             // Ids and numbers are distinct and the parties are empty, so no duplicate or capacity
             // rule is involved.
             r.parties.clear();
             for (uint8_t i = 1; i <= 9; ++i) r.parties.push_back(party(i, i, {}));
         }},
        {"party number 0", [](ForceRoster& r) { r.parties[0].number = 0; }},
        {"party number 9", [](ForceRoster& r) { r.parties[0].number = 9; }},
        {"shared number", [](ForceRoster& r) { r.parties[1].number = 1; }},
        {"shared party id", [](ForceRoster& r) { r.parties[1].party_id = 11; }},
        {"party id 0", [](ForceRoster& r) { r.parties[0].party_id = 0; }},
        {"over party capacity", [](ForceRoster& r) { r.parties[0].max_members = 1; }},
        {"over force capacity", [](ForceRoster& r) { r.max_members = 3; }},
        {"same member id", [](ForceRoster& r) { r.parties[1].members[0].member_id = 1; }},
        {"same slot", [](ForceRoster& r) { r.parties[0].members[1].slot = 0; }},
        {"same entity", [](ForceRoster& r) {
             // The shared id has to be non-zero, because the unedited roster already repeats
             // entity 0 and is valid.
             r.parties[0].members[0].entity_id = 5;
             r.parties[1].members[0].entity_id = 5;
         }},
        {"same name and server", [](ForceRoster& r) { r.parties[1].members[0].name = "Me"; }},
    };
    for (const auto& c : cases) {
        // Each edit gets a new valid roster, so a rejection comes from that edit and not from an
        // earlier one.
        ForceRoster r = two_parties();
        c.edit(r);
        EXPECT_FALSE(validate_force_roster(r)) << c.what;
    }
    // A name identifies a member together with its server: "Me" on 1001 and "Me" on 2001 may stand
    // in one force.
    ForceRoster other_server = two_parties();
    other_server.parties[1].members[0].name = "Me";
    other_server.parties[1].members[0].server_id = 2001;
    EXPECT_TRUE(validate_force_roster(other_server));
}

class ForceTest : public testing::Test {
protected:
    // The handle is declared first because the two references below point into what it holds.
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    common::NowOverride clock{kT0};

    void SetUp() override {
        s.own_char_name = "Me";
        s.local_server_id = 1001;
    }
    void send(const ForceEvent& e) { update_force_membership(store, e); }
    std::vector<std::string> names(size_t party_index) {
        std::vector<std::string> out;
        for (const auto& m : s.force_roster->parties.at(party_index).members) out.push_back(m.name);
        return out;
    }
};

TEST_F(ForceTest, InfoBindsOwnPartyAndDropsSupersededLists) {
    // "Away" is in the new force roster, so this whole list goes, "Stranger" included. The list
    // with key 2 shares no name with the roster and stays.
    s.party_rosters.push_back(PartyRosterEntry{kT0, 1, {"Away", "Stranger"}});
    s.party_rosters.push_back(PartyRosterEntry{kT0, 2, {"Other"}});
    s.live_party.insert(77);
    send(force_event::Info{two_parties()});

    ASSERT_TRUE(s.force_roster);
    EXPECT_EQ(s.force_roster->info_at, kT0);
    // Only the party holding the own character is bound; "Far" and "Away" of party 12 are left
    // out.
    EXPECT_EQ(s.bound_party_names, (HashSet<std::string>{"Me", "Ally"}));
    EXPECT_TRUE(s.live_party.empty());
    ASSERT_EQ(s.party_rosters.size(), 1u);
    EXPECT_EQ(s.party_rosters[0].key, 2u);
    EXPECT_EQ(s.identity_generation, 1u);

    ForceRoster broken = two_parties();
    // Number 9 fails validation, and a roster that fails is dropped whole instead of being merged
    // in part.
    broken.parties[0].number = 9;
    send(force_event::Info{broken});
    EXPECT_EQ(s.force_roster->parties[0].number, 1);  // the old roster stays
}

TEST_F(ForceTest, MemberEditsMoveReplaceAndReconnect) {
    send(force_event::Info{two_parties()});
    send(force_event::AddMember{member("Ally", 2, 0), 12});  // moves, replacing slot 0 of party 12
    EXPECT_EQ(names(0), std::vector<std::string>{"Me"});
    // The moved member is appended, so list order is not slot order: "Away" has slot 1 and "Ally"
    // slot 0.
    EXPECT_EQ(names(1), (std::vector<std::string>{"Away", "Ally"}));

    send(force_event::AddMember{member("Ghost", 9, 3), 99});  // unknown party
    EXPECT_EQ(names(1).size(), 2u);

    // The event names no party; the member is found by id 2 and takes the new name in its old
    // place.
    ForceMember back = member("Ally2", 2, 0);
    send(force_event::ReconnectMember{back});
    EXPECT_EQ(names(1), (std::vector<std::string>{"Away", "Ally2"}));

    send(force_event::RemoveMember{12, 4});
    EXPECT_EQ(names(1), std::vector<std::string>{"Ally2"});
    send(force_event::AddParty{party(13, 2, {member("New", 7, 0)})});  // replaces number 2
    ASSERT_EQ(s.force_roster->parties.size(), 2u);
    EXPECT_EQ(s.force_roster->parties[1].party_id, 13u);
    // Party 11 is replaced and 14 is new. The replaced party loses its place at the front, which
    // leaves 13 first.
    send(force_event::MoveMembers{{party(11, 1, {member("Me", 1, 1)}), party(14, 3, {})}});
    ASSERT_EQ(s.force_roster->parties.size(), 3u);
    EXPECT_EQ(s.force_roster->parties[0].party_id, 13u);
    send(force_event::RemoveParty{14});
    EXPECT_EQ(s.force_roster->parties.size(), 2u);
}

TEST_F(ForceTest, LeavingTheForceRemovesTheRoster) {
    send(force_event::Info{two_parties()});
    // The stored force has id 900, so leaving 555 does not touch it.
    send(force_event::Leave{uint64_t{555}});  // another force
    EXPECT_TRUE(s.force_roster);
    send(force_event::RemoveMember{11, 1});  // the own character no longer listed
    EXPECT_FALSE(s.force_roster);
    EXPECT_TRUE(s.bound_party_names.empty());

    // Disband without any roster still clears the party sets.
    s.bound_party_names.insert("X");
    s.live_party.insert(3);
    const uint64_t generation = s.identity_generation;
    // Without a force id the event matches whatever is there, and the generation rises by one even
    // with no roster to remove.
    send(force_event::Leave{});
    EXPECT_TRUE(s.bound_party_names.empty());
    EXPECT_TRUE(s.live_party.empty());
    EXPECT_EQ(s.identity_generation, generation + 1);

    send(force_event::RemoveParty{11});  // no roster: ignored
    EXPECT_EQ(s.identity_generation, generation + 1);
}

TEST_F(ForceTest, StaleRosterEditsNeitherBindNamesNorChecklist) {
    {
        // The active character has the own name and server, which lets Info tie it to member id 1
        // as "force:1".
        auto& checklist = s.checklist.value;
        ChecklistCharacter me;
        me.nickname = "Me";
        me.server_id = 1001;
        me.seen_at_ms = kT0;
        checklist.characters["k"] = me;
        checklist.active_key = "k";
    }
    send(force_event::Info{two_parties()});
    EXPECT_EQ(s.checklist.value.characters["k"].persistent_ids, std::vector<std::string>{"force:1"});

    // The map visit is 10 ms newer than the roster, so the roster counts as stale: an edit still
    // changes its members but no longer rewrites the bound names.
    s.map_visit = MapVisit{1010, kT0 + 10};  // entered a map after the force-info
    s.bound_party_names = {"Kept"};
    send(force_event::AddMember{member("Late", 8, 2), 11});
    EXPECT_EQ(s.bound_party_names, HashSet<std::string>{"Kept"});
    EXPECT_EQ(names(0).size(), 3u);

    // Without a local server the own party is found by name, but no checklist bind.
    s.local_server_id.reset();
    s.checklist.value.characters["k"].persistent_ids.clear();
    // At kT0 + 20 the next Info is newer than the map visit at kT0 + 10, so names are bound again.
    common::NowOverride later{kT0 + 20};
    send(force_event::Info{two_parties()});
    EXPECT_EQ(s.bound_party_names, (HashSet<std::string>{"Me", "Ally"}));
    EXPECT_TRUE(s.checklist.value.characters["k"].persistent_ids.empty());
}

}  // namespace
}  // namespace store
