/*
 * Creates a calculator on the heap and moves the four shared pointers into it. It shares ownership
 * of them with their other holders, and the caller becomes the sole owner of the calculator
 * itself.
 */
#include "combat/dps_calculator.h"

namespace combat {

std::unique_ptr<DpsCalculator> new_dps_calculator(std::shared_ptr<StoreLock> store,
                                                  std::shared_ptr<i18n::NameTables> language_tables,
                                                  std::shared_ptr<NpcNameTable> npc_names,
                                                  std::shared_ptr<PingTracker> ping) {
    auto calculator = std::make_unique<DpsCalculator>();
    calculator->store = std::move(store);
    calculator->language_tables = std::move(language_tables);
    calculator->npc_names = std::move(npc_names);
    calculator->ping = std::move(ping);
    return calculator;
}

}  // namespace combat
