#pragma once
// The keys of each fight's actors (the owner a summon's damage is credited
// to, or the actor itself, and whether that key is a boss), kept from pass
// to pass. The all-targets mode accumulates every fight of the session on
// every pass, and working the keys out again (the attribution by class) was
// most of its cost; a fight's keys change only with its rows or with what
// the attribution reads of its actors and their owners.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/pass_tables.h"
#include "analysis/summon_attribution.h"
#include "store/data_storage.h"

namespace analysis {

using ActorKeys = std::vector<std::pair<store::EntityId, bool>>;

// What a pass that keeps only the state reads of a row besides its key.
struct RowSums {
    int64_t damage = 0;
    store::ClassIndex class_index = store::kUnknownClass;
    // A skill of its own (not a damage over time) among the row's.
    bool own_code = false;
};

// Whether the row holds a skill of its own (not a damage over time).
bool has_own_code(const store::ActorRow& row);

// A fight's keys and row sums, in the rows' order.
struct FightKeys {
    ActorKeys keys;
    std::vector<RowSums> rows;
    // Each row's hits as the view's timelines take them (skill after skill),
    // one after the other; `event_ends` holds one past each row's last. Made
    // the first time a pass that builds the view asks (`with_events`), and
    // shared with that pass's timelines, which hold runs of it rather than
    // copies: rows whose stamp moves get a buffer of their own, so a
    // timeline never sees its runs change.
    std::shared_ptr<HitEvents> events;
    std::vector<uint32_t> event_ends;
    size_t row_begin(size_t row) const { return row == 0 ? 0 : event_ends[row - 1]; }
    size_t row_end(size_t row) const { return event_ends[row]; }

    // What a pass that keeps only the state takes of the fight, its boss
    // keys' rows left out. The rows that can add an entry to its tables
    // (each key's first, its first with a class, its first with a skill of
    // its own), in the rows' order, each with the damage it adds: the key's
    // damage over all its rows at its first, none at the others. Those
    // rows, replayed, leave the tables and the seeds as all the rows do.
    struct Replayed {
        uint32_t row = 0;
        int64_t damage = 0;
    };
    std::vector<Replayed> replayed;
    // Each key with its damage over its rows and its place in the kept
    // index of keys.
    struct KeySum {
        store::EntityId key = 0;
        uint32_t place = 0;
        int64_t damage = 0;
    };
    std::vector<KeySum> sums;
    // The keys, those with a class and those with a skill of their own, as
    // bits by place, one entry per word of 64 places.
    struct Bits {
        uint32_t word = 0;
        uint64_t keys = 0;
        uint64_t classes = 0;
        uint64_t own = 0;
    };
    std::vector<Bits> bits;
};
using ClassByName = store::HashMap<std::string, store::ClassIndex>;

class KeptActorKeys {
public:
    // At the start of a pass's accumulation: what the attribution reads of
    // every actor and owner met so far is read again, and if any of it moved
    // every kept fight is worked out again.
    void start_pass(store::StoreLock& store, const NameTable& names, const OwnerMap& summon_owners,
                    const ClassByName& class_by_name);
    // Under the caller's read lock of the store.
    // The keys and row sums of a fight: the kept ones while its rows keep
    // their stamp (the hash seeds working the keys out drew are skipped),
    // else `work_out`'s keys, kept. A fight cut to a world boss's engagement
    // is kept as the others, by the stamp of the cut rows. Null for a fight
    // whose rows never changed (none), whose keys the caller works out.
    // Valid until the next call.
    template <class WorkOut>
    const FightKeys* keys_of(store::EntityId target, const store::ActorTable& actors, WorkOut work_out) {
        if (actors.stamp() == 0) return nullptr;
        if (const FightKeys* kept = find(target, actors)) return kept;
        note_actors(actors);
        const uint64_t before = store::hash_seeds_drawn();
        ActorKeys keys = work_out();
        return &keep(target, actors, std::move(keys), store::hash_seeds_drawn() - before);
    }
    // As `keys_of`, for a caller that holds no lock of the store (`work_out`
    // takes its own).
    template <class WorkOut>
    const FightKeys* keys_of_unlocked(store::EntityId target, const store::ActorTable& actors, WorkOut work_out) {
        if (actors.stamp() == 0) return nullptr;
        if (const FightKeys* kept = find(target, actors)) return kept;
        {
            std::shared_lock lock(store_->mutex);
            note_actors(actors);
        }
        const uint64_t before = store::hash_seeds_drawn();
        ActorKeys keys = work_out();
        return &keep(target, actors, std::move(keys), store::hash_seeds_drawn() - before);
    }
    // The kept entry of a fight whose rows have this stamp, with its rows'
    // hit events; null where there is none. Skips no seeds: the pass that
    // took the keys skipped them. `actors` is the pass's copy of the rows.
    const FightKeys* with_events(store::EntityId target, const store::ActorTable& actors);
    // Forgets the fights the pass did not ask for.
    void end_pass();

    // A pass that keeps only the state folds most fights without a look at
    // their rows: a fight whose keys, classes and skills of their own its
    // tables already hold adds only damage, taken from the sums kept over
    // the fights (`add_folded_damage`). From the start of its accumulation:
    void start_fold();
    // Whether the fight `keys_of` answered last is folded so; if not, the
    // caller replays its `replayed` rows now.
    bool fold_last();
    // Adds the folded fights' damage to the pass's damage entries, once
    // every fight was walked.
    template <class Damage>
    void add_folded_damage(Damage& damage) {
        drop_unwalked();
        for (auto& [key, value] : damage) {
            if (auto place = places_.find(key); place != places_.end()) {
                value = static_cast<int64_t>(static_cast<uint64_t>(value) + running_[place->second]);
            }
        }
        for (const Fight* fight : replayed_) {
            for (const FightKeys::KeySum& sum : fight->kept.sums) {
                auto& value = damage.find(sum.key)->second;
                value = static_cast<int64_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(sum.damage));
            }
        }
        replayed_.clear();
    }

    size_t kept() const { return fights_.size(); }
    // The kept fights whose hit events are made.
    size_t kept_events() const {
        return static_cast<size_t>(std::count_if(fights_.begin(), fights_.end(),
                                                 [](const auto& fight) { return fight.second.kept.events != nullptr; }));
    }

private:
    // What the attribution and the boss test read of one id.
    struct Facts {
        store::EntityId root = 0;
        bool summoned = false;
        std::optional<std::string> name;
        std::optional<store::MobCode> mob_code;
        bool boss = false;
        bool validated = false;
        std::optional<store::ClassIndex> class_by_entity;
        std::optional<store::ClassIndex> class_by_name;
        bool operator==(const Facts&) const = default;
    };
    struct Fight {
        uint64_t stamp = 0;
        uint64_t seeds = 0;
        uint64_t pass = 0;
        // Its sums are in `running_`; walked by the fold of pass `walked`.
        bool counted = false;
        uint64_t walked = 0;
        FightKeys kept;
    };
    const FightKeys* find(store::EntityId target, const store::ActorTable& actors);
    // Notes what is read of the actors and their owners before their keys
    // are worked out. Under the caller's read lock.
    void note_actors(const store::ActorTable& actors);
    const FightKeys& keep(store::EntityId target, const store::ActorTable& actors, ActorKeys keys, uint64_t seeds);
    Facts read_facts(const store::DataStorage& s, store::EntityId id) const;
    // The fold's reading of the rows, made when the keys are kept.
    void lay_out_fold(FightKeys& kept);
    void count(Fight& fight, bool in);
    // Takes out of the running sums the fights counted that the fold did
    // not walk.
    void drop_unwalked();
    void forget_all();

    // The pass's inputs, held from `start_pass` to `end_pass`.
    store::StoreLock* store_ = nullptr;
    const NameTable* names_ = nullptr;
    const OwnerMap* summon_owners_ = nullptr;
    const ClassByName* class_by_name_ = nullptr;
    uint64_t pass_ = 0;
    // The kept fights the pass asked for.
    size_t asked_ = 0;
    // Plain tables: they draw no hash seeds.
    std::unordered_map<store::EntityId, Facts> facts_;
    // Of a fixed seed: it draws none, and a look-up probes one array.
    absl::node_hash_map<store::EntityId, Fight, store::FixedSeedHash> fights_;
    // The fold: every key met by its place, the damage per place over the
    // counted fights (wrapping, as the sums of the rows would), the fight
    // `keys_of` answered last, the fights the pass replayed, and what the
    // pass's tables hold, as bits by place.
    std::unordered_map<store::EntityId, uint32_t> places_;
    std::vector<uint64_t> running_;
    size_t counted_ = 0;
    size_t walked_ = 0;
    uint64_t fold_pass_ = 0;
    Fight* last_ = nullptr;
    std::vector<const Fight*> replayed_;
    std::vector<uint64_t> held_keys_, held_classes_, held_own_;
    // Scratch of `lay_out_fold`, per place: the fight that last met it as a
    // key, with a class and with a skill of its own, and where its sum and
    // first row went.
    struct Met {
        uint64_t key = 0;
        uint64_t with_class = 0;
        uint64_t with_own = 0;
        uint32_t sum = 0;
        uint32_t replayed = 0;
    };
    std::vector<Met> met_;
    uint64_t laid_out_ = 0;
};

struct DpsCalculator;
struct PassState;

// The calculator's kept keys, started for this pass, where the pass is in
// the all-targets mode (the one that accumulates every fight); null where
// the keys are worked out afresh. The caller ends the pass.
KeptActorKeys* kept_actor_keys(DpsCalculator& calc, const PassState& pass, const ClassByName& class_by_name);

}  // namespace analysis
