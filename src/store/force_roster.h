#pragma once
// The own force (an alliance of up to eight parties) as the force packets
// edit it.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "store/data_storage.h"

namespace store {

namespace force_event {
struct Info { ForceRoster roster; };
struct AddMember { ForceMember member; uint64_t party_id = 0; };
struct ReconnectMember { ForceMember member; };
struct AddParty { ForceParty party; };
struct MoveMembers { std::vector<ForceParty> parties; };
struct RemoveMember { uint64_t party_id = 0; uint64_t member_id = 0; };
struct RemoveParty { uint64_t party_id = 0; };
struct Leave { std::optional<uint64_t> force_id; };
}  // namespace force_event

using ForceEvent = std::variant<force_event::Info, force_event::AddMember, force_event::ReconnectMember,
                                force_event::AddParty, force_event::MoveMembers, force_event::RemoveMember,
                                force_event::RemoveParty, force_event::Leave>;

void update_force_membership(StoreLock& store, const ForceEvent& event);
// Raised on every change of the legion or alliance membership.
uint64_t force_generation(StoreLock& store);
bool validate_force_roster(const ForceRoster& roster);

}  // namespace store
