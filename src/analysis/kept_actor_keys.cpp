/*
 * Remembers, per fight, the credited key and damage of each actor row, and keeps a running damage
 * total per key, so a pass can fold an unchanged fight in without reading its rows. A pass opens
 * with start_pass, which drops all of it if any remembered fact about an id has moved. Fights are
 * then asked for one by one: find answers by stamp, and otherwise keep stores fresh keys and lays
 * out their sums. A folding pass calls start_fold first and fold_last after each answer, both
 * working on the fight in last_. The pass closes with end_pass, which evicts fights that were not
 * asked for.
 */
#include "analysis/kept_actor_keys.h"

#include <algorithm>
#include <shared_mutex>

#include "analysis/dps_calculator.h"
#include "analysis/skill_codes.h"
#include "store/registry.h"

namespace analysis {

using store::EntityId;

// The second part of a skill's key marks damage over time; a row without skills gives false.
bool has_own_code(const store::ActorRow& row) {
    return std::any_of(row.skills.begin(), row.skills.end(), [](const auto& skill) { return !skill.first.second; });
}

namespace {

RowSums kept_row_sums(const store::ActorRow& row) {
    return RowSums{.damage = row.damage, .class_index = row.class_index, .own_code = has_own_code(row)};
}

}  // namespace

// The caller holds the store's lock. An entry that is missing stays an empty optional, so a name
// or code that appears or vanishes makes the facts unequal just as a changed value does.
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

// Takes the store's lock itself, so the caller must not hold it. The tables are kept as pointers
// and have to outlive the pass.
void KeptActorKeys::start_pass(store::StoreLock& store, const NameTable& names, const OwnerMap& summon_owners,
                               const ClassByName& class_by_name) {
    store_ = &store;
    names_ = &names;
    summon_owners_ = &summon_owners;
    class_by_name_ = &class_by_name;
    ++pass_;
    asked_ = 0;
    std::shared_lock lock(store.mutex);
    for (const auto& [id, facts] : facts_) {
        if (read_facts(store.data, id) == facts) continue;
        // Something moved: every fight is worked out again, and the facts
        // are noted afresh as it is.
        facts_.clear();
        // Clearing facts_ ends the range being looped over, so the return has to follow at once.
        forget_all();
        return;
    }
}

// Places index running_ and met_, and last_ and replayed_ point into fights_, so these are emptied
// together.
void KeptActorKeys::forget_all() {
    fights_.clear();
    places_.clear();
    running_.clear();
    met_.clear();
    counted_ = 0;
    walked_ = 0;
    last_ = nullptr;
    replayed_.clear();
}

// Counting a fight in or out twice changes nothing. It uses the sums as they stand, so a fight
// must be counted out before its sums are replaced or it is erased.
void KeptActorKeys::count(Fight& fight, bool in) {
    if (fight.counted == in) return;
    fight.counted = in;
    for (const FightKeys::KeySum& sum : fight.kept.sums) {
        if (in) {
            // Unsigned arithmetic wraps, so a later subtraction undoes this exactly, even for
            // negative damage or past an overflow.
            running_[sum.place] += static_cast<uint64_t>(sum.damage);
        } else {
            running_[sum.place] -= static_cast<uint64_t>(sum.damage);
        }
    }
    if (in) {
        ++counted_;
    } else {
        --counted_;
    }
}

// Three rows of one key with damage 100, 30 and 20, where just the third has a class and none has
// a skill of its own, give one sum of 150 and two replayed rows: row 0 with 150 and row 2 with 0.
void KeptActorKeys::lay_out_fold(FightKeys& kept) {
    kept.replayed.clear();
    kept.sums.clear();
    kept.bits.clear();
    // A fresh number for each layout makes the marks of earlier fights stale without clearing
    // met_. It starts at 1, so a new entry's zeros never match.
    const uint64_t mark = ++laid_out_;
    for (size_t at = 0; at < kept.keys.size(); ++at) {
        const auto [key, boss] = kept.keys[at];
        // Rows credited to a boss add nothing.
        if (boss) continue;
        const RowSums& row = kept.rows[at];
        // A new key takes the next free place, and running_ and met_ grow by one with it, so a
        // place is a valid index into both.
        auto [found, made] = places_.try_emplace(key, static_cast<uint32_t>(places_.size()));
        const uint32_t place = found->second;
        if (made) {
            running_.push_back(0);
            met_.emplace_back();
        }
        Met& met = met_[place];
        bool adds = false;
        if (met.key != mark) {
            // The key's first row: its damage over all its rows goes here.
            met.key = mark;
            met.sum = static_cast<uint32_t>(kept.sums.size());
            met.replayed = static_cast<uint32_t>(kept.replayed.size());
            kept.sums.push_back({key, place, 0});
            adds = true;
        }
        FightKeys::KeySum& sum = kept.sums[met.sum];
        sum.damage = static_cast<int64_t>(static_cast<uint64_t>(sum.damage) + static_cast<uint64_t>(row.damage));
        if (row.class_index != kNoClass && met.with_class != mark) {
            met.with_class = mark;
            adds = true;
        }
        if (row.own_code && met.with_own != mark) {
            met.with_own = mark;
            adds = true;
        }
        if (adds) kept.replayed.push_back({static_cast<uint32_t>(at), 0});

        // Place 70, for example, is bit 6 of word 1.
        const uint32_t word = place / 64;
        const uint64_t bit = uint64_t{1} << (place % 64);
        auto bits = std::find_if(kept.bits.begin(), kept.bits.end(), [&](const auto& b) { return b.word == word; });
        if (bits == kept.bits.end()) bits = kept.bits.insert(kept.bits.end(), FightKeys::Bits{.word = word});
        bits->keys |= bit;
        if (row.class_index != kNoClass) bits->classes |= bit;
        if (row.own_code) bits->own |= bit;
    }
    // A key's total is known once all rows are read, so its first replayed row gets the damage
    // here.
    for (const FightKeys::KeySum& sum : kept.sums) kept.replayed[met_[sum.place].replayed].damage = sum.damage;
}

void KeptActorKeys::start_fold() {
    ++fold_pass_;
    walked_ = 0;
    replayed_.clear();
    const size_t words = places_.size() / 64 + 1;
    held_keys_.assign(words, 0);
    held_classes_.assign(words, 0);
    held_own_.assign(words, 0);
}

// To be called once per fight in a fold, after the answer that set last_. The fight joins the
// running sums even when it is to be replayed; add_folded_damage subtracts the replayed ones
// again.
bool KeptActorKeys::fold_last() {
    Fight& fight = *last_;
    count(fight, true);
    fight.walked = fold_pass_;
    ++walked_;
    bool adds = false;
    for (const FightKeys::Bits& bits : fight.kept.bits) {
        // Keys first met after start_fold can have places beyond the words sized there.
        if (bits.word >= held_keys_.size()) {
            held_keys_.resize(bits.word + 1, 0);
            held_classes_.resize(bits.word + 1, 0);
            held_own_.resize(bits.word + 1, 0);
        }
        // With held keys 0011 and the fight's keys 0110, 0100 is left over: a key the tables lack,
        // so the fight must be replayed.
        if ((bits.keys & ~held_keys_[bits.word]) | (bits.classes & ~held_classes_[bits.word]) |
            (bits.own & ~held_own_[bits.word])) {
            adds = true;
        }
    }
    if (!adds) return true;
    // Replayed, the fight leaves all of them in the tables.
    for (const FightKeys::Bits& bits : fight.kept.bits) {
        held_keys_[bits.word] |= bits.keys;
        held_classes_[bits.word] |= bits.classes;
        held_own_[bits.word] |= bits.own;
    }
    replayed_.push_back(&fight);
    return false;
}

void KeptActorKeys::drop_unwalked() {
    // Walked fights are all counted, so equal numbers mean no counted fight was missed and the
    // scan can be skipped.
    if (counted_ == walked_) return;
    for (auto& [target, fight] : fights_) {
        if (fight.counted && fight.walked != fold_pass_) count(fight, false);
    }
}

const FightKeys* KeptActorKeys::find(EntityId target, const store::ActorTable& actors) {
    auto kept = fights_.find(target);
    if (kept == fights_.end() || kept->second.stamp != actors.stamp()) return nullptr;
    // Counts a fight once per pass however often it is asked for; end_pass relies on that.
    if (kept->second.pass != pass_) ++asked_;
    kept->second.pass = pass_;
    store::skip_hash_seeds(kept->second.seeds);
    last_ = &kept->second;
    return &kept->second.kept;
}

void KeptActorKeys::note_actors(const store::ActorTable& actors) {
    auto note = [&](EntityId id) {
        // Facts already noted are left alone: a change since then shows up as a difference at the
        // next start_pass.
        if (!facts_.contains(id)) facts_.emplace(id, read_facts(store_->data, id));
    };
    for (const auto& [actor, row] : actors) {
        note(actor);
        note(store::resolve_owner_chain(actor, *summon_owners_));
    }
}

// The keys must be one per row, in the order of the actors, since rows and keys are matched by
// index.
const FightKeys& KeptActorKeys::keep(EntityId target, const store::ActorTable& actors, ActorKeys keys,
                                     uint64_t seeds) {
    Fight& fight = fights_[target];
    if (fight.pass != pass_) ++asked_;
    // Takes the old sums out of the running totals before lay_out_fold overwrites them.
    count(fight, false);
    // The map keeps its nodes in place, so this pointer survives later insertions.
    last_ = &fight;
    fight.stamp = actors.stamp();
    fight.seeds = seeds;
    fight.pass = pass_;
    fight.kept.keys = std::move(keys);
    fight.kept.events.reset();
    fight.kept.event_ends.clear();
    fight.kept.rows.clear();
    fight.kept.rows.reserve(actors.size());
    for (const auto& [actor, row] : actors) fight.kept.rows.push_back(kept_row_sums(row));
    lay_out_fold(fight.kept);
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
    // Counts the hits first so that the buffer is allocated once.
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
        // A row without hits repeats the end before it: rows of 3, 0 and 2 hits give 3, 3, 5.
        fight.event_ends.push_back(static_cast<uint32_t>(events->size()));
    }
    fight.events = std::move(events);
    return &fight;
}

void KeptActorKeys::end_pass() {
    // Where the pass asked for every kept fight, none is to be forgotten.
    for (auto it = fights_.begin(); asked_ != fights_.size() && it != fights_.end();) {
        if (it->second.pass == pass_) {
            ++it;
            continue;
        }
        count(it->second, false);
        // The iterator moves on before its element is erased, as erasing invalidates it.
        fights_.erase(it++);
    }
    last_ = nullptr;
    replayed_.clear();
    store_ = nullptr;
    names_ = nullptr;
    summon_owners_ = nullptr;
    class_by_name_ = nullptr;
}

// The kept keys live in the calculator and are made at first need. A pass that gets null leaves
// them untouched, and the next start_pass checks them against the store.
KeptActorKeys* kept_actor_keys(DpsCalculator& calc, const PassState& pass, const ClassByName& class_by_name) {
    // A calculator that copies every fight gives the answers to match.
    if (pass.mode != static_cast<uint8_t>(TargetMode::AllTargets) || calc.copy_every_fight) return nullptr;
    if (!calc.kept_actor_keys) calc.kept_actor_keys = std::make_unique<KeptActorKeys>();
    calc.kept_actor_keys->start_pass(*calc.store, pass.names, pass.summon_owners, class_by_name);
    return calc.kept_actor_keys.get();
}

}  // namespace analysis
