/*
 * Serves each target's cut fight from a table while its input stamp is unchanged, and cuts it
 * again otherwise. Each lookup tags its entry with the current pass, and `end_pass` drops the
 * entries left with an older tag.
 */
#include "analysis/world_boss_windows.h"

#include <utility>

#include "store/hits.h"
#include "store/target_windows.h"

namespace analysis {

const store::TargetFight* WorldBossWindows::window(store::StoreLock& store, store::EntityId target, int64_t start_ms) {
    // Read before the window is made: a change in between makes the kept
    // inputs older than the rows, and the next pass makes them again.
    const uint64_t inputs = store::target_window_inputs(store, start_ms, target);
    if (inputs != 0) {
        auto kept = windows_.find(target);
        if (kept != windows_.end() && kept->second.inputs == inputs) {
            kept->second.pass = pass_;
            // If making the fight drew 3 seeds, reuse skips 3, so later draws stay in step with a
            // rebuild.
            store::skip_hash_seeds(kept->second.seeds);
            return kept->second.fight ? &*kept->second.fight : nullptr;
        }
    }
    const uint64_t before = store::hash_seeds_drawn();
    auto limited = store::target_damage_since(store, start_ms, true, target);
    const uint64_t seeds = store::hash_seeds_drawn() - before;
    std::optional<store::TargetFight> fight;
    if (auto it = limited.find(target); it != limited.end()) fight = std::move(it->second);
    if (inputs == 0) {
        windows_.erase(target);
        unkept_ = std::move(fight);
        return unkept_ ? &*unkept_ : nullptr;
    }
    // Inserting other targets does not move this entry, so pointers handed out earlier stay valid.
    Window& kept = windows_[target];
    kept.inputs = inputs;
    kept.seeds = seeds;
    kept.pass = pass_;
    kept.fight = std::move(fight);
    return kept.fight ? &*kept.fight : nullptr;
}

void WorldBossWindows::end_pass() {
    std::erase_if(windows_, [&](const auto& entry) { return entry.second.pass != pass_; });
    unkept_.reset();
    // Advances only after the erase; earlier, every window would look unused.
    ++pass_;
}

}  // namespace analysis
