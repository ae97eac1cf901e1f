#pragma once
// The details actor map and the restore of the local player's nickname from
// the own-character cache when the details show the local player's entity
// without a name (or with its id as a placeholder).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/containers.h"
#include "store/ids.h"

namespace analysis {

struct DetailsActorEntry {
    std::string nickname;
    std::string job;  // class name, may be empty
    bool operator==(const DetailsActorEntry&) const = default;
};

using DetailsActorMap = store::HashMap<store::EntityId, DetailsActorEntry>;

// Some entry other than `entity`'s carries exactly `name`.
bool name_held_by_other_actor(const DetailsActorMap& actors, store::EntityId entity, std::string_view name);

// Gives the local player's entry the own-character name when its nickname is
// empty or digits only, the name is not blank, the roster lists the name
// and no other actor of the map carries it. Changes at most one nickname.
void restore_owner_names(DetailsActorMap& actors, std::optional<int64_t> local_player_id,
                         std::optional<std::string> own_character_name,
                         const store::HashMap<std::string, store::ClassIndex>& roster);

}  // namespace analysis
