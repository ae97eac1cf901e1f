#pragma once
// A snapshot of the combat assist state, for the decoders that feed it.

#include <shared_mutex>

#include "assist/combat_assist.h"

namespace protocol::testing {

inline assist::CombatAssistState assist_copy() {
    auto& a = assist::combat_assist_state();
    std::shared_lock lock(a.mutex);
    return a.value;
}

}  // namespace protocol::testing
