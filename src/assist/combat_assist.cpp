#include "assist/combat_assist.h"

#include <mutex>

namespace assist {

SharedCombatAssist& combat_assist_state() {
    static SharedCombatAssist state;
    return state;
}

void clear_assist_tracking_tables(SharedCombatAssist& assist) {
    std::unique_lock lock(assist.mutex);
    assist.value.cooldowns.clear();
    assist.value.boss_casts.clear();
}

}  // namespace assist
