#pragma once
// The fights of world bosses cut to their engagement, kept from pass to
// pass. Every pass cuts each such fight of its scope (in the all-targets
// mode a quarter of a grind's fights), and the cut copied the fight's rows
// anew each time; kept, the cut rows also keep their stamp, so the keys
// worked out of them are kept too.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "store/data_storage.h"

namespace analysis {

class WorldBossWindows {
public:
    // The fight of `target` since `start_ms`, as
    // `store::target_damage_since(store, start_ms, true, target)` gives it
    // (null where that has none): the kept one while all it is made from
    // stands (the hash seeds making it drew are skipped), else made and kept.
    // Valid until the next call for the same target or `end_pass`.
    const store::TargetFight* window(store::StoreLock& store, store::EntityId target, int64_t start_ms);
    // Forgets the windows the pass did not ask for.
    void end_pass();

    size_t kept() const { return windows_.size(); }

private:
    struct Window {
        uint64_t inputs = 0;
        uint64_t seeds = 0;
        uint64_t pass = 0;
        std::optional<store::TargetFight> fight;
    };
    uint64_t pass_ = 1;
    // A plain table: it draws no hash seeds.
    std::unordered_map<store::EntityId, Window> windows_;
    // Made for a window that cannot be kept.
    std::optional<store::TargetFight> unkept_;
};

}  // namespace analysis
