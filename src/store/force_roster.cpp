// The own force (an alliance of up to eight parties): its roster as the force
// packets edit it, and what follows from it for the own party's names, the
// party lists it supersedes and the checklist's character id.

#include <set>

#include "store/force_roster.h"
#include "store/internal.h"
#include "store/registry.h"

namespace store {

using namespace internal;

namespace {

// Bounds both the number of parties and a party's own number, which runs from 1 to 8.
constexpr size_t kForcePartyLimit = 8;

// True when the reference time is not before the entry to the current map; with no map visit
// known, everything counts as fresh. Entered at 5000, a time of 4000 is stale and 5000 is fresh.
bool fresh_for(const DataStorage& s, int64_t reference_ms) {
    return !s.map_visit || reference_ms >= s.map_visit->entered_at_ms;
}

template <class Pred>
void remove_members(ForceParty& party, Pred pred) {
    std::erase_if(party.members, pred);
}

// The candidate roster after an incremental event; absent when the event
// changes nothing.
std::optional<ForceRoster> edited(const ForceRoster& old, const ForceEvent& event) {
    // Edits a copy, so the held roster stays whole if the caller's validation refuses the result.
    ForceRoster roster = old;
    bool changed = std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, force_event::AddMember>) {
                auto target = std::find_if(roster.parties.begin(), roster.parties.end(),
                                           [&](const ForceParty& p) { return p.party_id == e.party_id; });
                if (target == roster.parties.end()) return false;
                // The member leaves every party first, the target included; an id left in two
                // places would fail validation. Only the member lists change here, so `target`
                // stays valid.
                for (auto& party : roster.parties) {
                    remove_members(party, [&](const ForceMember& m) { return m.member_id == e.member.member_id; });
                }
                // The newcomer takes the slot: if member 10 holds slot 3 and member 11 is added
                // there, member 10 goes.
                remove_members(*target, [&](const ForceMember& m) { return m.slot == e.member.slot; });
                target->members.push_back(e.member);
                return true;
            } else if constexpr (std::is_same_v<E, force_event::ReconnectMember>) {
                for (auto& party : roster.parties) {
                    for (auto& member : party.members) {
                        if (member.member_id == e.member.member_id) {
                            member = e.member;
                            return true;
                        }
                    }
                }
                return false;
            } else if constexpr (std::is_same_v<E, force_event::AddParty>) {
                // Either match replaces a held party, so one event can drop two: id 7 with number
                // 2 removes both a held id 7 numbered 1 and a held id 5 numbered 2.
                std::erase_if(roster.parties, [&](const ForceParty& p) {
                    return p.party_id == e.party.party_id || p.number == e.party.number;
                });
                roster.parties.push_back(e.party);
                return true;
            } else if constexpr (std::is_same_v<E, force_event::MoveMembers>) {
                // All clashing parties go before any is inserted, so two parties that swap numbers
                // do not erase each other.
                std::erase_if(roster.parties, [&](const ForceParty& p) {
                    return std::any_of(e.parties.begin(), e.parties.end(), [&](const ForceParty& moved) {
                        return p.party_id == moved.party_id || p.number == moved.number;
                    });
                });
                roster.parties.insert(roster.parties.end(), e.parties.begin(), e.parties.end());
                return true;
            } else if constexpr (std::is_same_v<E, force_event::RemoveMember>) {
                for (auto& party : roster.parties) {
                    if (party.party_id != e.party_id) continue;
                    remove_members(party, [&](const ForceMember& m) { return m.member_id == e.member_id; });
                }
                return true;
            } else if constexpr (std::is_same_v<E, force_event::RemoveParty>) {
                std::erase_if(roster.parties, [&](const ForceParty& p) { return p.party_id == e.party_id; });
                return true;
            } else {
                // Info and Leave land here; update_force_membership handles both before it would
                // call this.
                return false;
            }
        },
        event);
    if (!changed) return std::nullopt;
    return roster;
}

// Needs the store's write lock. Both generations rise even if no roster was held.
void drop_roster(DataStorage& s) {
    s.bound_party_names.clear();
    s.live_party.clear();
    s.force_roster.reset();
    s.identity_generation += 1;
    s.force_generation += 1;
}

// The name set directly wins; otherwise it is looked up among the nicknames by the local player's
// id, cut to 32 bits. Absent when neither is known.
std::optional<std::string> own_name_of(const DataStorage& s) {
    if (s.own_char_name) return s.own_char_name;
    if (!s.local_player_id) return std::nullopt;
    return find_copy(s.nicknames, static_cast<EntityId>(static_cast<uint32_t>(*s.local_player_id)));
}

// Carries its own copy of the name, because it is used after the store lock is released.
struct ChecklistBind {
    ServerId server_id = 0;
    std::string name;
    uint64_t member_id = 0;
};

}  // namespace

bool validate_force_roster(const ForceRoster& roster) {
    if (roster.force_id == 0 || roster.parties.size() > kForcePartyLimit) return false;
    size_t total = 0;
    // Party ids, member ids and numbers must be unique across the force, while slots are checked
    // per party, so slot 1 may occur in each.
    std::set<uint64_t> party_ids, member_ids;
    std::set<uint8_t> numbers;
    std::set<EntityId> entities;
    // Keyed by server and name, so namesakes from different servers pass. The views point into
    // `roster`, which outlives the set.
    std::set<std::pair<ServerId, std::string_view>> names;
    for (const auto& party : roster.parties) {
        if (party.party_id == 0 || party.number < 1 || party.number > kForcePartyLimit) return false;
        if (!party_ids.insert(party.party_id).second || !numbers.insert(party.number).second) return false;
        if (party.members.size() > party.max_members) return false;
        total += party.members.size();
        std::set<uint8_t> slots;
        for (const auto& member : party.members) {
            if (!member_ids.insert(member.member_id).second || !slots.insert(member.slot).second) return false;
            // Entity id 0 is exempt, so several members may carry it at once.
            if (member.entity_id != 0 && !entities.insert(member.entity_id).second) return false;
            if (!names.emplace(member.server_id, member.name).second) return false;
        }
    }
    return total <= roster.max_members;
}

uint64_t force_generation(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.force_generation;
}

// Builds a candidate roster under the write lock and stores it only if it validates; a refused
// event leaves the roster and both generations as they were.
void update_force_membership(StoreLock& store, const ForceEvent& event) {
    std::optional<ChecklistBind> bind;
    int64_t now_ms = 0;
    {
        WriteLock lock(store.mutex);
        auto& s = store.data;
        now_ms = store_now_ms();
        // A reference to the stored roster, not a copy: it must not be read as the old one after
        // drop_roster or the final move.
        const std::optional<ForceRoster>& old = s.force_roster;
        const bool is_info = std::holds_alternative<force_event::Info>(event);
        // An edit is only as fresh as the Info its roster came from. With Info at 1000 and the map
        // entered at 2000, a member added at 3000 is still stale.
        const bool fresh = fresh_for(s, is_info || !old ? now_ms : old->info_at);

        if (const auto* leave = std::get_if<force_event::Leave>(&event)) {
            // A leave without an id drops whatever is held; one with an id must match the held
            // force.
            if (!leave->force_id || (old && old->force_id == *leave->force_id)) drop_roster(s);
            return;
        }
        std::optional<ForceRoster> candidate;
        if (const auto* info = std::get_if<force_event::Info>(&event)) {
            candidate = info->roster;
            candidate->info_at = now_ms;
        } else if (old) {
            // Without a held roster there is nothing to edit, so such events are ignored until an
            // Info arrives.
            candidate = edited(*old, event);
        }
        if (!candidate || !validate_force_roster(*candidate)) return;

        const std::optional<std::string> own_name = own_name_of(s);
        if (own_name) {
            bool was_member = false;
            if (old) {
                for (const auto& party : old->parties) {
                    for (const auto& member : party.members) was_member = was_member || member.name == *own_name;
                }
            }
            const ForceParty* own_party = nullptr;
            for (const auto& party : candidate->parties) {
                for (const auto& member : party.members) {
                    // Until the own server is known, the name alone decides.
                    if (member.name == *own_name && (!s.local_server_id || member.server_id == *s.local_server_id)) {
                        own_party = &party;
                        break;
                    }
                }
                if (own_party) break;
            }
            if (own_party) {
                // A stale roster leaves the bound names alone, though the live party below is
                // cleared either way.
                if (fresh) {
                    s.bound_party_names.clear();
                    for (const auto& member : own_party->members) s.bound_party_names.insert(member.name);
                }
                s.live_party.clear();
                HashSet<std::string> listed;
                for (const auto& party : candidate->parties) {
                    for (const auto& member : party.members) listed.insert(member.name);
                }
                // One shared name is enough to drop a party list: a list of A and B goes when the
                // force has only B.
                std::erase_if(s.party_rosters, [&](const PartyRosterEntry& roster) {
                    return std::any_of(roster.nicknames.begin(), roster.nicknames.end(),
                                       [&](const std::string& name) { return listed.contains(name); });
                });
            } else if (was_member) {
                // The own player was listed and no longer is, so the whole force is dropped
                // instead of the candidate being stored.
                drop_roster(s);
                return;
            }
            // Binding needs the server as well as the name, so it waits until both are known.
            if (fresh && s.local_server_id) {
                for (const auto& party : candidate->parties) {
                    for (const auto& member : party.members) {
                        if (!bind && member.name == *own_name && member.server_id == *s.local_server_id) {
                            bind = ChecklistBind{member.server_id, member.name, member.member_id};
                        }
                    }
                }
            }
        }
        // Also reached when the own name is unknown or was never listed: the roster is kept
        // without touching the party data.
        s.force_roster = std::move(candidate);
        s.identity_generation += 1;
        s.force_generation += 1;
    }
    // Runs after the write lock's scope has ended, so the store and checklist mutexes are not held
    // together here.
    if (bind) {
        std::lock_guard checklist(store.data.checklist.mutex);
        bind_checklist_character(store.data.checklist.value, bind->server_id, bind->name, "force", bind->member_id,
                                 now_ms);
    }
}

}  // namespace store
