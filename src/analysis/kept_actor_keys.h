#pragma once
// The keys of each fight's actors (the owner a summon's damage is credited
// to, or the actor itself, and whether that key is a boss), kept from pass
// to pass. The all-targets mode accumulates every fight of the session on
// every pass, and working the keys out again (the attribution by class) was
// most of its cost; a fight's keys change only with its rows or with what
// the attribution reads of its actors and their owners.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/summon_attribution.h"
#include "store/data_storage.h"

namespace analysis {

using ActorKeys = std::vector<std::pair<store::EntityId, bool>>;
using ClassByName = store::HashMap<std::string, store::ClassIndex>;

class KeptActorKeys {
public:
    // At the start of a pass's accumulation: what the attribution reads of
    // every actor and owner met so far is read again, and if any of it moved
    // every kept fight is worked out again.
    void start_pass(store::StoreLock& store, const NameTable& names, const OwnerMap& summon_owners,
                    const ClassByName& class_by_name);
    // The kept keys of a fight's actors, in the rows' order, while its rows
    // keep their stamp; the hash seeds working them out drew are skipped.
    // Null when not kept.
    const ActorKeys* find(store::EntityId target, const store::ActorTable& actors);
    // Before a fight's keys are worked out: notes what is read of its actors
    // and their owners.
    void note_actors(const store::ActorTable& actors);
    // Keeps a fight's keys, worked out with `seeds` hash seeds drawn.
    void keep(store::EntityId target, const store::ActorTable& actors, const ActorKeys& keys, uint64_t seeds);
    // The keys of a fight's actors: the kept ones, else `work_out`'s, kept.
    template <class WorkOut>
    ActorKeys keys_of(store::EntityId target, const store::ActorTable& actors, WorkOut work_out) {
        if (const ActorKeys* kept = find(target, actors)) return *kept;
        note_actors(actors);
        const uint64_t before = store::hash_seeds_drawn();
        ActorKeys keys = work_out();
        keep(target, actors, keys, store::hash_seeds_drawn() - before);
        return keys;
    }
    // Forgets the fights the pass did not ask for.
    void end_pass();

    size_t kept() const { return fights_.size(); }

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
        ActorKeys keys;
    };
    Facts read_facts(const store::DataStorage& s, store::EntityId id) const;

    // The pass's inputs, held from `start_pass` to `end_pass`.
    store::StoreLock* store_ = nullptr;
    const NameTable* names_ = nullptr;
    const OwnerMap* summon_owners_ = nullptr;
    const ClassByName* class_by_name_ = nullptr;
    uint64_t pass_ = 0;
    // Plain tables: they draw no hash seeds.
    std::unordered_map<store::EntityId, Facts> facts_;
    std::unordered_map<store::EntityId, Fight> fights_;
};

struct DpsCalculator;
struct PassState;

// The calculator's kept keys, started for this pass, where the pass is in
// the all-targets mode (the one that accumulates every fight); null where
// the keys are worked out afresh. The caller ends the pass.
KeptActorKeys* kept_actor_keys(DpsCalculator& calc, const PassState& pass, const ClassByName& class_by_name);

}  // namespace analysis
