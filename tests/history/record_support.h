#pragma once
// Pieces of saved fight records for the tests.

#include <cstdint>
#include <string>

#include "analysis/target_details.h"

namespace history::fixture {

// An actor row with only its id and nickname set.
inline analysis::DetailsActorSummary actor(int32_t id, std::string nickname) {
    analysis::DetailsActorSummary a;
    a.actor_id = id;
    a.nickname = std::move(nickname);
    return a;
}

}  // namespace history::fixture
