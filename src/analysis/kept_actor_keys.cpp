#include "analysis/kept_actor_keys.h"

#include <algorithm>
#include <shared_mutex>

#include "analysis/dps_calculator.h"
#include "store/registry.h"

namespace analysis {

using store::EntityId;

bool has_own_code(const store::ActorRow& row) {
    return std::any_of(row.skills.begin(), row.skills.end(), [](const auto& skill) { return !skill.first.second; });
}

namespace {

RowSums kept_row_sums(const store::ActorRow& row) {
    return RowSums{.damage = row.damage, .class_index = row.class_index, .own_code = has_own_code(row)};
}

}  // namespace

KeptActorKeys::Facts KeptActorKeys::read_facts(const store::DataStorage& s, EntityId id) const {
    Facts facts;
    facts.root = store::resolve_owner_chain(id, *summon_owners_);
    facts.summoned = summon_owners_->contains(id);
    if (auto name = names_->find(id); name != names_->end()) {
        facts.name = name->second;
        if (auto cls = class_by_name_->find(name->second); cls != class_by_name_->end()) facts.class_by_name = cls->second;
    }
    if (auto code = s.mob_codes.find(id); code != s.mob_codes.end()) facts.mob_code = code->second;
    facts.boss = s.bosses.contains(id);
    facts.validated = s.validated_players.contains(id);
    if (const store::ClassIndex* cls = s.class_by_entity.get(id)) facts.class_by_entity = *cls;
    return facts;
}

void KeptActorKeys::start_pass(store::StoreLock& store, const NameTable& names, const OwnerMap& summon_owners,
                               const ClassByName& class_by_name) {
    store_ = &store;
    names_ = &names;
    summon_owners_ = &summon_owners;
    class_by_name_ = &class_by_name;
    ++pass_;
    std::shared_lock lock(store.mutex);
    for (const auto& [id, facts] : facts_) {
        if (read_facts(store.data, id) == facts) continue;
        // Something moved: every fight is worked out again, and the facts
        // are noted afresh as it is.
        facts_.clear();
        fights_.clear();
        return;
    }
}

const FightKeys* KeptActorKeys::find(EntityId target, const store::ActorTable& actors) {
    auto kept = fights_.find(target);
    if (kept == fights_.end() || kept->second.stamp != actors.stamp()) return nullptr;
    kept->second.pass = pass_;
    store::skip_hash_seeds(kept->second.seeds);
    return &kept->second.kept;
}

void KeptActorKeys::note_actors(const store::ActorTable& actors) {
    auto note = [&](EntityId id) {
        if (!facts_.contains(id)) facts_.emplace(id, read_facts(store_->data, id));
    };
    for (const auto& [actor, row] : actors) {
        note(actor);
        note(store::resolve_owner_chain(actor, *summon_owners_));
    }
}

const FightKeys& KeptActorKeys::keep(EntityId target, const store::ActorTable& actors, ActorKeys keys,
                                     uint64_t seeds) {
    Fight& fight = fights_[target];
    fight.stamp = actors.stamp();
    fight.seeds = seeds;
    fight.pass = pass_;
    fight.kept.keys = std::move(keys);
    fight.kept.events.reset();
    fight.kept.event_ends.clear();
    fight.kept.rows.clear();
    fight.kept.rows.reserve(actors.size());
    for (const auto& [actor, row] : actors) fight.kept.rows.push_back(kept_row_sums(row));
    return fight.kept;
}

const FightKeys* KeptActorKeys::with_events(EntityId target, const store::ActorTable& actors) {
    auto kept = fights_.find(target);
    if (kept == fights_.end() || actors.stamp() == 0 || kept->second.stamp != actors.stamp()) return nullptr;
    FightKeys& fight = kept->second.kept;
    if (fight.events && fight.event_ends.size() == fight.rows.size()) return &fight;
    // A new buffer, not the old one refilled: the last pass's timelines may
    // still hold runs of it.
    auto events = std::make_shared<HitEvents>();
    fight.event_ends.clear();
    size_t count = 0;
    for (const auto& [actor, row] : actors) {
        for (const auto& [code_key, skill] : row.skills) count += skill.hit_samples.items().size();
    }
    events->reserve(count);
    fight.event_ends.reserve(actors.size());
    for (const auto& [actor, row] : actors) {
        for (const auto& [code_key, skill] : row.skills) {
            for (const store::HitSample& sample : skill.hit_samples.items()) {
                events->push_back(HitEvent{sample.at_ms(), sample.amount, static_cast<uint8_t>(sample.crit() ? 1 : 0)});
            }
        }
        fight.event_ends.push_back(static_cast<uint32_t>(events->size()));
    }
    fight.events = std::move(events);
    return &fight;
}

void KeptActorKeys::end_pass() {
    std::erase_if(fights_, [&](const auto& entry) { return entry.second.pass != pass_; });
    store_ = nullptr;
    names_ = nullptr;
    summon_owners_ = nullptr;
    class_by_name_ = nullptr;
}

KeptActorKeys* kept_actor_keys(DpsCalculator& calc, const PassState& pass, const ClassByName& class_by_name) {
    // A calculator that copies every fight gives the answers to match.
    if (pass.mode != static_cast<uint8_t>(TargetMode::AllTargets) || calc.copy_every_fight) return nullptr;
    if (!calc.kept_actor_keys) calc.kept_actor_keys = std::make_unique<KeptActorKeys>();
    calc.kept_actor_keys->start_pass(*calc.store, pass.names, pass.summon_owners, class_by_name);
    return calc.kept_actor_keys.get();
}

}  // namespace analysis
