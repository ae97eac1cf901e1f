#include "analysis/dps_calculator.h"

namespace analysis {

std::unique_ptr<DpsCalculator> new_dps_calculator(std::shared_ptr<store::StoreLock> store,
                                                  std::shared_ptr<i18n::NameTables> language_tables,
                                                  std::shared_ptr<store::NpcNameTable> npc_names,
                                                  std::shared_ptr<capture::PingTracker> ping) {
    auto calculator = std::make_unique<DpsCalculator>();
    calculator->store = std::move(store);
    calculator->language_tables = std::move(language_tables);
    calculator->npc_names = std::move(npc_names);
    calculator->ping = std::move(ping);
    return calculator;
}

}  // namespace analysis
