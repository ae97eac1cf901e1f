#pragma once
// Cuts a fight's replay out of the store's replay recorder, states how
// complete it and the capture behind it are, and fills each actor's damage
// received from the recorded hits.

#include <chrono>

#include "history/fight_record.h"
#include "store/data_storage.h"

namespace history {

inline constexpr int32_t kReceivedSkillLow = 1'000'000;
inline constexpr int32_t kReceivedSkillHigh = 9'999'999;

// Nothing happens while the recorder is switched off or the record has no
// replay window. Only copies are made under the store's read lock; the
// sorting, the capture verdict and the sums run after its release.
void export_capture_coverage(store::StoreLock& store, FightRecord& record);
// The same, reporting how long the copies held the read lock.
void export_capture_coverage(store::StoreLock& store, FightRecord& record, std::chrono::nanoseconds& locked);

}  // namespace history
