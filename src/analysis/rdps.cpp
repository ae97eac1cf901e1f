#include "analysis/rdps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/actor_rows.h"
#include "logging/logger.h"
#include "store/classify.h"
#include "store/registry.h"

namespace analysis {
namespace {

using store::EntityId;

constexpr std::string_view kTarget = "movrix_dps_lib::combat::rdps";
constexpr int kMaxChainSteps = 17;
constexpr double kTie = 0.0001;

struct AmpWindow {
    std::optional<uint64_t> exclusive_group;
    std::optional<double> critical_amount;
    std::optional<EntityId> attacker_filter;
    int64_t start = 0;
    int64_t end = 0;
    double normal_amount = 0;
    const gamedata::GlobalAmp* buckets = nullptr;
    EntityId owner = 0;
    uint32_t identity = 0;
    bool critical_only = false;
};

struct WindowLists {
    std::vector<AmpWindow> shared;
    store::HashMap<EntityId, std::vector<AmpWindow>> beneficiary;
    bool empty() const { return shared.empty() && beneficiary.empty(); }
};

bool positive_id(EntityId id) { return static_cast<int32_t>(id) > 0; }

int64_t window_end(int64_t end_ms) { return end_ms <= 0 ? std::numeric_limits<int64_t>::max() : end_ms; }

void add_credit(CreditTable& table, EntityId attacker, EntityId owner, double share) {
    table[attacker].reduced += share;
    table[owner].added += share;
}

// Canonical ids, asked once per entity within one step.
class CanonicalIds {
public:
    explicit CanonicalIds(const RdpsIdentity& identity) : identity_(identity) {}
    EntityId operator()(EntityId entity) {
        if (const auto it = cache_.find(entity); it != cache_.end()) return it->second;
        const EntityId id = canonical_actor_id(identity_, entity);
        cache_.emplace(entity, id);
        return id;
    }

private:
    const RdpsIdentity& identity_;
    store::HashMap<EntityId, EntityId> cache_;
};

// One exclusive group on one hit.
struct GroupEntry {
    uint64_t id = 0;
    double best = 0;
    std::vector<const AmpWindow*> members;
};

// Working sets reused from hit to hit.
struct HitScratch {
    std::vector<const AmpWindow*> dedup;
    std::vector<const AmpWindow*> ungrouped;
    std::vector<std::pair<EntityId, double>> sources;
    std::vector<GroupEntry> groups;
    size_t groups_used = 0;
    gamedata::RdpsCreditMap sums;

    GroupEntry& group(uint64_t id, double initial_best) {
        for (size_t i = 0; i < groups_used; ++i) {
            if (groups[i].id == id) return groups[i];
        }
        if (groups_used == groups.size()) groups.emplace_back();
        GroupEntry& entry = groups[groups_used++];
        entry.id = id;
        entry.best = initial_best;
        entry.members.clear();
        return entry;
    }
    void clear() {
        ungrouped.clear();
        sources.clear();
        groups_used = 0;
    }
};

// Keeps one window per (owner, identity, attacker filter): the latest start,
// the first met on equal starts.
void deduplicate(const std::vector<const AmpWindow*>& active, std::vector<const AmpWindow*>& out) {
    out.assign(active.begin(), active.end());
    const auto key = [](const AmpWindow* w) {
        return std::tuple(w->owner, w->identity, w->attacker_filter.has_value(), w->attacker_filter.value_or(0));
    };
    std::stable_sort(out.begin(), out.end(), [&](const AmpWindow* a, const AmpWindow* b) { return key(a) < key(b); });
    size_t kept = 0;
    for (size_t i = 0; i < out.size();) {
        size_t j = i;
        const AmpWindow* best = out[i];
        while (j < out.size() && key(out[j]) == key(out[i])) {
            if (out[j]->start > best->start) best = out[j];
            ++j;
        }
        out[kept++] = best;
        i = j;
    }
    out.resize(kept);
}

// Walks one attacker's hits with the windows active at each; `on_hit` gets
// the active list of every hit with positive damage.
template <class OnHit>
void sweep_attacker(HitTimeline& hits, const std::vector<AmpWindow>* own, const std::vector<AmpWindow>& shared,
                    std::vector<const AmpWindow*>& candidates, std::vector<const AmpWindow*>& active, OnHit&& on_hit) {
    std::stable_sort(hits.begin(), hits.end(), [](const HitEvent& a, const HitEvent& b) { return a.time_ms < b.time_ms; });
    candidates.clear();
    if (own) {
        for (const AmpWindow& w : *own) candidates.push_back(&w);
    }
    for (const AmpWindow& w : shared) candidates.push_back(&w);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const AmpWindow* a, const AmpWindow* b) { return a->start < b->start; });
    active.clear();
    size_t cursor = 0;
    for (const HitEvent& hit : hits) {
        while (cursor < candidates.size() && candidates[cursor]->start <= hit.time_ms) active.push_back(candidates[cursor++]);
        std::erase_if(active, [&](const AmpWindow* w) { return w->end <= hit.time_ms; });
        if (hit.value <= 0) continue;
        on_hit(hit, active);
    }
}

// Party-buff model: selection and split of one hit.
void credit_party_hit(EntityId attacker, const HitEvent& hit, const std::vector<const AmpWindow*>& active,
                      HitScratch& scratch, CreditTable& credit) {
    scratch.clear();
    auto& sources = scratch.sources;
    deduplicate(active, scratch.dedup);
    const bool critical = hit.kind != 0;
    for (const AmpWindow* w : scratch.dedup) {
        if (!(w->start <= hit.time_ms && hit.time_ms < w->end)) continue;
        if (w->critical_only && !critical) continue;
        const double amount = w->critical_amount && critical ? *w->critical_amount : w->normal_amount;
        if (amount <= 0) continue;
        if (w->attacker_filter && *w->attacker_filter != attacker) continue;
        if (!w->exclusive_group) {
            sources.emplace_back(w->owner, amount);
            continue;
        }
        GroupEntry& group = scratch.group(*w->exclusive_group, 0);
        if (amount > group.best + kTie) {
            group.best = amount;
            group.members.assign(1, w);
        } else if (std::abs(amount - group.best) <= kTie) {
            const bool present = std::any_of(group.members.begin(), group.members.end(),
                                             [&](const AmpWindow* m) { return m->owner == w->owner; });
            if (!present) group.members.push_back(w);
        }
    }
    if (sources.empty() && scratch.groups_used == 0) return;
    double s = 0;
    for (const auto& [owner, amount] : sources) s += std::log(1 + amount / 100);
    for (size_t i = 0; i < scratch.groups_used; ++i) s += std::log(1 + scratch.groups[i].best / 100);
    if (!(std::isfinite(s) && s > 0)) return;
    const double damage = static_cast<double>(hit.value);
    const double amplified = damage - damage / std::exp(s);
    if (!(std::isfinite(amplified) && amplified > 0)) return;
    for (const auto& [owner, amount] : sources) {
        if (owner == attacker) continue;
        add_credit(credit, attacker, owner, std::log(1 + amount / 100) * amplified / s);
    }
    for (size_t i = 0; i < scratch.groups_used; ++i) {
        const GroupEntry& group = scratch.groups[i];
        const double share =
            std::log(1 + group.best / 100) * amplified / s / static_cast<double>(group.members.size());
        for (const AmpWindow* member : group.members) {
            if (member->owner != attacker) add_credit(credit, attacker, member->owner, share);
        }
    }
}

// Direct-effect model: selection, bucket sums and split of one hit.
void credit_direct_hit(EntityId attacker, const HitEvent& hit, const std::vector<const AmpWindow*>& active,
                       HitScratch& scratch, CreditTable& credit) {
    scratch.clear();
    deduplicate(active, scratch.dedup);
    const bool critical = hit.kind != 0;
    for (const AmpWindow* w : scratch.dedup) {
        if (w->attacker_filter && *w->attacker_filter != attacker) continue;
        const double amount = critical ? w->critical_amount.value_or(0) : w->normal_amount;
        if (amount <= 0) continue;
        if (!w->exclusive_group) {
            scratch.ungrouped.push_back(w);
            continue;
        }
        GroupEntry& group = scratch.group(*w->exclusive_group, amount);
        if (amount > group.best + kTie) {
            group.best = amount;
            group.members.clear();
        }
        if (std::abs(amount - group.best) <= kTie) {
            const bool present = std::any_of(group.members.begin(), group.members.end(),
                                             [&](const AmpWindow* m) { return m->owner == w->owner; });
            if (!present) group.members.push_back(w);
        }
    }
    gamedata::RdpsCreditMap& sums = scratch.sums;
    gamedata::drop_rdps_credit_map(sums);
    for (const AmpWindow* w : scratch.ungrouped) gamedata::credit_rdps_share(critical, sums, w->buckets, w->owner, 1.0);
    for (size_t i = 0; i < scratch.groups_used; ++i) {
        const GroupEntry& group = scratch.groups[i];
        const double weight = 1.0 / static_cast<double>(group.members.size());
        for (const AmpWindow* w : group.members) gamedata::credit_rdps_share(critical, sums, w->buckets, w->owner, weight);
    }
    double s = 0;
    for (const auto& [bucket, owners] : sums.buckets) {
        double total = 0;
        for (const auto& [owner, value] : owners) total += value;
        s += std::log1p(total / 100);
    }
    if (!(std::isfinite(s) && s > 0)) return;
    const double amplified = -std::expm1(-s) * static_cast<double>(hit.value);
    for (const auto& [bucket, owners] : sums.buckets) {
        double total = 0;
        for (const auto& [owner, value] : owners) total += value;
        if (!(total > 0)) continue;
        const double bucket_share = std::log1p(total / 100) * amplified / s;
        for (const auto& [owner, value] : owners) {
            if (owner != attacker) add_credit(credit, attacker, owner, value * bucket_share / total);
        }
    }
}

// Resolves the caster of a record to its owner id, or logs the skip.
std::optional<EntityId> window_owner(const store::BuffRecord& record, CanonicalIds& canonical) {
    if (positive_id(record.caster_id)) {
        const EntityId owner = canonical(record.caster_id);
        if (positive_id(owner)) return owner;
    }
    LOG_TRACE(kTarget, "[RDPS] skip window skill={} (no caster)",
              gamedata::base_skill_code(static_cast<int32_t>(record.skill_code)));
    return std::nullopt;
}

WindowLists party_windows(const RdpsInputs& in, const gamedata::PartyBuffCatalog& party, CanonicalIds& canonical) {
    WindowLists lists;
    for (const store::BuffRecord& record : in.buffs) {
        if (record.is_toggle) continue;
        const auto code = static_cast<int32_t>(record.skill_code);
        const auto entry_it = party.find(gamedata::base_skill_code(code));
        if (entry_it == party.end()) continue;
        const gamedata::CatalogBuff& entry = entry_it->second;
        const double amount = gamedata::amp_at_level(entry, gamedata::skill_level_of(code));
        if (!(amount > 0)) continue;
        const auto owner = window_owner(record, canonical);
        if (!owner) continue;

        AmpWindow window;
        if (entry.exclusive_group) window.exclusive_group = *entry.exclusive_group;
        window.start = record.start_ms;
        window.end = window_end(record.end_ms);
        window.normal_amount = amount;
        window.owner = *owner;
        window.identity = record.abnormal_id.value_or(record.skill_code);
        window.critical_only = entry.crit_damage_taken;
        const std::optional<EntityId> owner_filter = entry.owner_only ? std::optional(*owner) : std::nullopt;

        const bool on_target = !in.selected_targets.empty() && in.selected_targets.contains(record.entity_id);
        if (on_target) {
            if (entry.party_amp) continue;
            window.attacker_filter = owner_filter;
            lists.shared.push_back(window);
        } else if (entry.party_amp) {
            const EntityId beneficiary = canonical(record.entity_id);
            if (!positive_id(beneficiary)) continue;
            window.attacker_filter = beneficiary;
            lists.beneficiary[beneficiary].push_back(window);
        } else {
            if (canonical(record.entity_id) != *owner) continue;
            window.attacker_filter = owner_filter;
            lists.shared.push_back(window);
        }
    }
    return lists;
}

WindowLists direct_windows(const RdpsInputs& in, EntityId target, const gamedata::GlobalEffectCatalog& global,
                           CanonicalIds& canonical) {
    WindowLists lists;
    for (const store::BuffRecord& record : in.buffs) {
        if (record.is_toggle || !record.abnormal_id) continue;
        const auto effect_it = global.find(*record.abnormal_id);
        if (effect_it == global.end()) continue;
        const gamedata::GlobalAmp* level = gamedata::amp_of_level(effect_it->second, record.effect_level);
        if (!level) continue;
        if (!(level->normal > 0) && !(level->critical > 0)) continue;
        const auto owner = window_owner(record, canonical);
        if (!owner) continue;

        AmpWindow window;
        window.exclusive_group = gamedata::parse_effect_group(effect_it->second.group);
        window.critical_amount = level->critical;
        window.normal_amount = level->normal;
        window.start = record.start_ms;
        window.end = window_end(record.end_ms);
        window.buckets = level;
        window.owner = *owner;
        window.identity = *record.abnormal_id;
        if (effect_it->second.target_debuff) {
            if (record.entity_id != target) continue;
            lists.shared.push_back(window);
        } else {
            if (record.entity_id == target) continue;
            const EntityId beneficiary = canonical(record.entity_id);
            if (!positive_id(beneficiary)) continue;
            window.attacker_filter = beneficiary;
            lists.beneficiary[beneficiary].push_back(window);
        }
    }
    return lists;
}

template <class CreditHit>
void credit_attackers(TimelineMap& attackers, WindowLists& lists, CreditTable& credit, CreditHit credit_hit) {
    std::vector<const AmpWindow*> candidates;
    std::vector<const AmpWindow*> active;
    HitScratch scratch;
    for (auto& [attacker, hits] : attackers) {
        const auto own = lists.beneficiary.find(attacker);
        const std::vector<AmpWindow>* own_windows = own == lists.beneficiary.end() ? nullptr : &own->second;
        sweep_attacker(hits, own_windows, lists.shared, candidates, active,
                       [&, attacker = attacker](const HitEvent& hit, const std::vector<const AmpWindow*>& now) {
                           credit_hit(attacker, hit, now, scratch, credit);
                       });
    }
}

}  // namespace

EntityId follow_phantom_chain(const store::HashMap<EntityId, EntityId>& merge, EntityId id) {
    for (int step = 0; step < kMaxChainSteps && !merge.empty(); ++step) {
        const auto it = merge.find(id);
        if (it == merge.end() || it->second == id) break;
        id = it->second;
    }
    return id;
}

EntityId canonical_actor_id(const RdpsIdentity& identity, EntityId entity) {
    static const store::HashMap<EntityId, EntityId> kNoOwners;
    static const store::HashMap<EntityId, std::string> kNoNames;
    const auto& owners = identity.summon_owners ? *identity.summon_owners : kNoOwners;
    const auto& names = identity.names ? *identity.names : kNoNames;
    const EntityId root = store::resolve_owner_chain(entity, owners);
    if (!positive_id(root)) return 0;
    if (identity.rdps_flag && identity.store) {
        if (!store::is_player(*identity.store, root) || store::has_mob_code(*identity.store, root)) return 0;
    }
    EntityId id = root;
    if (identity.name_groups && !identity.name_groups->empty()) {
        const auto it = identity.name_groups->find(actor_identity_entry(root, names, owners));
        if (it != identity.name_groups->end()) id = it->second;
    }
    return identity.phantom_merge ? follow_phantom_chain(*identity.phantom_merge, id) : id;
}

bool is_catalogued_rdps_buff(const store::BuffRecord& record, bool global_region) {
    if (global_region) return record.abnormal_id && gamedata::find_global_effect(*record.abnormal_id) != nullptr;
    return gamedata::find_party_buff(static_cast<int32_t>(record.skill_code)) != nullptr;
}

RdpsCatalogs loaded_rdps_catalogs() {
    return {&gamedata::load_party_buff_catalog(), &gamedata::load_global_effect_catalog()};
}

RdpsResult compute_rdps_credit(RdpsInputs in, const RdpsIdentity& identity, const RdpsCatalogs& catalogs) {
    RdpsResult result;
    result.buff_records = in.buffs.size();
    static const store::HashMap<EntityId, EntityId> kNoMerge;
    const auto& merge = identity.phantom_merge ? *identity.phantom_merge : kNoMerge;

    // Phantom fold: hits of merged rows move under the surviving row.
    TimelineMap rdps_hits;
    for (auto& [row, hits] : in.row_hits) {
        auto& into = rdps_hits[follow_phantom_chain(merge, row)];
        into.insert(into.end(), hits.begin(), hits.end());
    }
    in.row_hits.clear();

    const bool party_empty = !catalogs.party || catalogs.party->empty();
    CanonicalIds canonical(identity);
    if (!identity.rdps_flag) {
        if (party_empty || rdps_hits.empty()) return result;
        WindowLists lists = party_windows(in, *catalogs.party, canonical);
        if (lists.empty()) return result;
        credit_attackers(rdps_hits, lists, result.credit, credit_party_hit);
        return result;
    }

    static const gamedata::GlobalEffectCatalog kNoEffects;
    const auto& global = catalogs.global ? *catalogs.global : kNoEffects;
    for (auto& [target, actors] : in.target_hits) {
        TimelineMap attackers;
        for (auto& [actor, hits] : actors) {
            const EntityId id = canonical(actor);
            if (rdps_hits.empty() || !rdps_hits.contains(id)) continue;
            auto& into = attackers[id];
            into.insert(into.end(), hits.begin(), hits.end());
        }
        if (party_empty || attackers.empty()) continue;
        WindowLists lists = direct_windows(in, target, global, canonical);
        if (lists.empty()) continue;
        CreditTable target_credit;
        credit_attackers(attackers, lists, target_credit, credit_direct_hit);
        for (const auto& [id, entry] : target_credit) {
            result.credit[id].added += entry.added;
            result.credit[id].reduced += entry.reduced;
        }
    }
    in.target_hits.clear();
    return result;
}

}  // namespace analysis
