#include "analysis/rdps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/actor_rows.h"
#include "analysis/arith_util.h"
#include "logging/logger.h"
#include "store/classify.h"
#include "store/registry.h"

namespace analysis {
namespace {

using store::EntityId;

constexpr std::string_view kRdpsLog = "movrix_dps_lib::combat::rdps";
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

int64_t window_end(int64_t end_ms) { return end_ms <= 0 ? std::numeric_limits<int64_t>::max() : end_ms; }

// The attacker's credit row during its sweep: found at its first credit (so
// rows appear in the table as they did hit by hit), its reduction summed
// here in the same order and written back when the sweep ends.
struct AttackerRow {
    RdpsCredit* row = nullptr;
    double reduced = 0;
    void flush() {
        if (row) row->reduced = reduced;
        row = nullptr;
    }
};

// The owner's share of the attacker's hit: taken from the attacker's row
// and added to the owner's. The owner's row is looked up once per selection.
inline void add_cached_credit(CreditTable& table, EntityId attacker, AttackerRow& attacker_row, EntityId owner,
                              RdpsCredit*& owner_row, size_t& missing_rows, double share) {
    if (!attacker_row.row) {
        attacker_row.row = &table[attacker];
        attacker_row.reduced = attacker_row.row->reduced;
    }
    attacker_row.reduced += share;
    if (!owner_row) {
        owner_row = &table[owner];
        --missing_rows;
    }
    owner_row->added += share;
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

// What one set of active windows gives every hit of one attacker on one side
// (critical or not): the windows and their sums are chosen once per change of
// the set, and each hit only splits its own damage. The figures are those
// each hit used to work out anew, taken in the same order, so the credit is
// the same to the last bit.
struct CachedShare {
    EntityId owner = 0;
    double weight = 0;    // party model: log(1 + amount / 100); direct: the owner's percent
    double divisor = 0;   // party model: the group's size (0: no group)
    double total = 0;     // direct model: the bucket's total
    double log_total = 0; // direct model: log1p(total / 100)
    bool bucket = false;  // direct model: the bucket head, before its owners
    bool repeat = false;  // party model: the previous share's weight and divisor, hence its part
};

struct CachedSelection {
    uint64_t version = UINT64_MAX;
    bool none = true;  // the hit credits no one
    double s = 0;
    double factor = 0;  // party model: exp(s); direct: -expm1(-s)
    std::vector<CachedShare> shares;
    // The credit rows of the shares' owners, looked up at a share's first
    // credit (so rows appear as they did hit by hit); the rows keep their
    // place while the table grows.
    std::vector<RdpsCredit*> rows;
    size_t missing_rows = 0;  // owner shares whose row is not looked up yet
    void reset_rows() {
        rows.assign(shares.size(), nullptr);
        missing_rows = static_cast<size_t>(
            std::count_if(shares.begin(), shares.end(), [](const CachedShare& share) { return !share.bucket; }));
    }
};

// Selections by version (one attacker's sweep) or, for attackers that meet
// only the shared windows, by epoch (kept across attackers).
struct SelectionCache {
    CachedSelection sides[2];
    std::vector<CachedSelection> by_epoch;  // [epoch * 2 + critical]
    CachedSelection& side(bool critical, uint64_t version, bool& fresh) {
        CachedSelection& entry = sides[critical ? 1 : 0];
        fresh = entry.version != version;
        if (fresh) {
            entry.version = version;
            entry.none = true;
            entry.shares.clear();
        }
        return entry;
    }
};

// Keeps one window per (owner, identity, attacker filter): the latest start,
// the first met on equal starts.
void deduplicate(const std::vector<const AmpWindow*>& active, std::vector<const AmpWindow*>& out) {
    out.assign(active.begin(), active.end());
    const auto key = [](const AmpWindow* w) {
        return std::tuple(w->owner, w->identity, w->attacker_filter.has_value(), w->attacker_filter.value_or(0));
    };
    const auto before = [&](const AmpWindow* a, const AmpWindow* b) { return key(a) < key(b); };
    // A handful of windows is the usual case: sorted in place, without the
    // merge sort's buffer (any stable sort gives the same order).
    if (out.size() <= 32) {
        for (size_t i = 1; i < out.size(); ++i) {
            const AmpWindow* moving = out[i];
            size_t j = i;
            for (; j > 0 && before(moving, out[j - 1]); --j) out[j] = out[j - 1];
            out[j] = moving;
        }
    } else {
        std::stable_sort(out.begin(), out.end(), before);
    }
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

// Puts a timeline in time order, equal times in their order: the same as a
// stable sort. A row's timeline is its skills' hits one skill after another,
// each already in time order, so its runs are merged pairwise.
struct SortScratch {
    HitEvents buffer;
    std::vector<size_t> runs;
    std::vector<size_t> merged;
};

// std::merge's order (the second run's hit first only when strictly
// earlier), with the choice made without a branch: the runs interleave
// unpredictably.
HitEvent* merge_by_time(const HitEvent* a, const HitEvent* a_end, const HitEvent* b, const HitEvent* b_end,
                        HitEvent* out) {
    while (a != a_end && b != b_end) {
        const bool second = b->time_ms < a->time_ms;
        *out++ = *(second ? b : a);
        b += second ? 1 : 0;
        a += second ? 0 : 1;
    }
    out = std::copy(a, a_end, out);
    return std::copy(b, b_end, out);
}

void sort_by_time(HitEvents& hits, SortScratch& scratch) {
    HitEvents& buffer = scratch.buffer;
    std::vector<size_t>& runs = scratch.runs;
    std::vector<size_t>& merged = scratch.merged;
    runs.assign(1, 0);
    for (size_t i = 1; i < hits.size(); ++i) {
        if (hits[i].time_ms < hits[i - 1].time_ms) runs.push_back(i);
    }
    runs.push_back(hits.size());
    while (runs.size() > 2) {
        buffer.resize(hits.size());
        merged.assign(1, 0);
        for (size_t k = 0; k + 1 < runs.size(); k += 2) {
            const HitEvent* first = hits.data() + runs[k];
            const HitEvent* middle = hits.data() + runs[k + 1];
            HitEvent* out = buffer.data() + runs[k];
            if (k + 2 < runs.size()) {
                merge_by_time(first, middle, middle, hits.data() + runs[k + 2], out);
                merged.push_back(runs[k + 2]);
            } else {
                std::copy(first, middle, out);
                merged.push_back(runs[k + 1]);
            }
        }
        hits.swap(buffer);
        runs.swap(merged);
    }
}

// Walks one attacker's hits with the windows active at each; `on_hit` gets
// the active list of every hit with positive damage and the set's version,
// which changes (across attackers too) whenever a window comes or goes.
template <class OnHit>
void sweep_attacker(HitEvents& hits, const std::vector<AmpWindow>* own, const std::vector<AmpWindow>& shared,
                    std::vector<const AmpWindow*>& candidates, std::vector<const AmpWindow*>& active,
                    SortScratch& sorting, uint64_t& version, OnHit&& on_hit) {
    sort_by_time(hits, sorting);
    candidates.clear();
    if (own) {
        for (const AmpWindow& w : *own) candidates.push_back(&w);
    }
    for (const AmpWindow& w : shared) candidates.push_back(&w);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const AmpWindow* a, const AmpWindow* b) { return a->start < b->start; });
    active.clear();
    ++version;
    size_t cursor = 0;
    int64_t next_end = std::numeric_limits<int64_t>::max();  // the earliest end of an active window
    for (const HitEvent& hit : hits) {
        const size_t before = active.size();
        while (cursor < candidates.size() && candidates[cursor]->start <= hit.time_ms) {
            next_end = std::min(next_end, candidates[cursor]->end);
            active.push_back(candidates[cursor++]);
        }
        const bool added = active.size() != before;
        size_t erased = 0;
        if (next_end <= hit.time_ms) {
            erased = std::erase_if(active, [&](const AmpWindow* w) { return w->end <= hit.time_ms; });
            next_end = std::numeric_limits<int64_t>::max();
            for (const AmpWindow* w : active) next_end = std::min(next_end, w->end);
        }
        if (added || erased != 0) ++version;
        if (hit.value <= 0) continue;
        on_hit(hit, active, version);
    }
}

// An attacker with no windows of its own, while no shared window names an
// attacker, meets at time t exactly the shared windows started by t and not
// ended by it: the count of those starts and ends not after t (its epoch)
// names that set, for every such attacker. The shared windows are kept in
// start order (a stable sort, as in the per-attacker sweep), their starts
// and ends in one sorted list.
struct SharedEpochs {
    std::vector<const AmpWindow*> by_start;
    std::vector<int64_t> edges;
};

// The sweep of an attacker that meets only the shared windows: the epoch
// of each hit picks its selection, and the active windows are listed only
// for an epoch met for the first time (those started by the hit and not
// ended by it, in start order: the list the per-attacker sweep keeps).
template <class Select, class Apply>
void sweep_by_epoch(EntityId attacker, HitEvents& hits, const SharedEpochs& epochs, SelectionCache& cache,
                    std::vector<const AmpWindow*>& active, HitScratch& scratch, SortScratch& sorting,
                    CreditTable& credit, const Select& select, const Apply& apply) {
    sort_by_time(hits, sorting);
    AttackerRow attacker_row;
    const int64_t* edges = epochs.edges.data();
    const size_t edge_count = epochs.edges.size();
    size_t edge = 0;
    for (const HitEvent& hit : hits) {
        while (edge < edge_count && edges[edge] <= hit.time_ms) ++edge;
        if (hit.value <= 0) continue;
        const bool critical = hit.kind != 0;
        CachedSelection& chosen = cache.by_epoch[edge * 2 + (critical ? 1 : 0)];
        if (chosen.version != 0) {
            chosen.version = 0;
            chosen.none = true;
            chosen.shares.clear();
            active.clear();
            for (const AmpWindow* w : epochs.by_start) {
                if (w->start > hit.time_ms) break;
                if (w->end > hit.time_ms) active.push_back(w);
            }
            select(attacker, critical, hit.time_ms, active, scratch, chosen);
            chosen.reset_rows();
        }
        if (chosen.none) continue;
        apply(attacker, hit.value, chosen, attacker_row, credit);
    }
    attacker_row.flush();
}

// Party-buff model: selection and split of one hit.
void select_party_windows(EntityId attacker, bool critical, int64_t time_ms,
                          const std::vector<const AmpWindow*>& active, HitScratch& scratch, CachedSelection& out) {
    scratch.clear();
    auto& sources = scratch.sources;
    deduplicate(active, scratch.dedup);
    for (const AmpWindow* w : scratch.dedup) {
        if (!(w->start <= time_ms && time_ms < w->end)) continue;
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
    out.none = false;
    out.s = s;
    out.factor = std::exp(s);
    for (const auto& [owner, amount] : sources) out.shares.push_back({.owner = owner, .weight = std::log(1 + amount / 100)});
    for (size_t i = 0; i < scratch.groups_used; ++i) {
        const GroupEntry& group = scratch.groups[i];
        const double weight = std::log(1 + group.best / 100);
        const auto divisor = static_cast<double>(group.members.size());
        for (const AmpWindow* member : group.members) {
            out.shares.push_back({.owner = member->owner, .weight = weight, .divisor = divisor});
        }
    }
    // The members of a group get the same part of a hit: worked out once.
    for (size_t i = 1; i < out.shares.size(); ++i) {
        out.shares[i].repeat =
            out.shares[i].weight == out.shares[i - 1].weight && out.shares[i].divisor == out.shares[i - 1].divisor;
    }
}

// Party-buff model: the split of one hit by its selection.
[[gnu::always_inline]] inline void apply_party_hit(EntityId attacker, int64_t value, CachedSelection& chosen, AttackerRow& attacker_row,
                            CreditTable& credit) {
    const double damage = static_cast<double>(value);
    const double amplified = damage - damage / chosen.factor;
    if (!(std::isfinite(amplified) && amplified > 0)) return;
    const double s = chosen.s;
    const CachedShare* shares = chosen.shares.data();
    RdpsCredit** rows = chosen.rows.data();
    const size_t count = chosen.shares.size();
    if (chosen.missing_rows == 0 && attacker_row.row) {
        // Every row is known: sums only, in the same order.
        double reduced = attacker_row.reduced;
        double part = 0;
        for (size_t i = 0; i < count; ++i) {
            const CachedShare& share = shares[i];
            if (!share.repeat) {
                part = share.weight * amplified / s;
                if (share.divisor != 0) part /= share.divisor;
            }
            if (share.owner == attacker) continue;
            reduced += part;
            rows[i]->added += part;
        }
        attacker_row.reduced = reduced;
        return;
    }
    double part = 0;
    for (size_t i = 0; i < count; ++i) {
        const CachedShare& share = shares[i];
        if (!share.repeat) {
            part = share.weight * amplified / s;
            if (share.divisor != 0) part /= share.divisor;
        }
        if (share.owner == attacker) continue;
        add_cached_credit(credit, attacker, attacker_row, share.owner, rows[i], chosen.missing_rows, part);
    }
}

// Direct-effect model: selection, bucket sums and split of one hit.
void select_direct_windows(EntityId attacker, bool critical, const std::vector<const AmpWindow*>& active,
                           HitScratch& scratch, CachedSelection& out) {
    scratch.clear();
    deduplicate(active, scratch.dedup);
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
    out.none = false;
    out.s = s;
    out.factor = -std::expm1(-s);
    for (const auto& [bucket, owners] : sums.buckets) {
        double total = 0;
        for (const auto& [owner, value] : owners) total += value;
        if (!(total > 0)) continue;
        out.shares.push_back({.total = total, .log_total = std::log1p(total / 100), .bucket = true});
        for (const auto& [owner, value] : owners) out.shares.push_back({.owner = owner, .weight = value});
    }
}

// Direct-effect model: the split of one hit by its selection.
[[gnu::always_inline]] inline void apply_direct_hit(EntityId attacker, int64_t value, CachedSelection& chosen, AttackerRow& attacker_row,
                             CreditTable& credit) {
    const double amplified = chosen.factor * static_cast<double>(value);
    const double s = chosen.s;
    const CachedShare* shares = chosen.shares.data();
    RdpsCredit** rows = chosen.rows.data();
    const size_t count = chosen.shares.size();
    double total = 0;
    double bucket_share = 0;
    if (chosen.missing_rows == 0 && attacker_row.row) {
        // Every row is known: sums only, in the same order.
        double reduced = attacker_row.reduced;
        for (size_t i = 0; i < count; ++i) {
            const CachedShare& share = shares[i];
            if (share.bucket) {
                total = share.total;
                bucket_share = share.log_total * amplified / s;
                continue;
            }
            if (share.owner == attacker) continue;
            const double part = share.weight * bucket_share / total;
            reduced += part;
            rows[i]->added += part;
        }
        attacker_row.reduced = reduced;
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const CachedShare& share = shares[i];
        if (share.bucket) {
            total = share.total;
            bucket_share = share.log_total * amplified / s;
            continue;
        }
        if (share.owner == attacker) continue;
        add_cached_credit(credit, attacker, attacker_row, share.owner, rows[i], chosen.missing_rows,
                          share.weight * bucket_share / total);
    }
}

// Resolves the caster of a record to its owner id, or logs the skip.
std::optional<EntityId> window_owner(const store::BuffRecord& record, CanonicalIds& canonical) {
    if (positive(record.caster_id)) {
        const EntityId owner = canonical(record.caster_id);
        if (positive(owner)) return owner;
    }
    LOG_TRACE(kRdpsLog, "[RDPS] skip window skill={} (no caster)",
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
            if (!positive(beneficiary)) continue;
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
            if (static_cast<EntityId>(record.entity_id) != target) continue;
            lists.shared.push_back(window);
        } else {
            if (static_cast<EntityId>(record.entity_id) == target) continue;
            const EntityId beneficiary = canonical(record.entity_id);
            if (!positive(beneficiary)) continue;
            window.attacker_filter = beneficiary;
            lists.beneficiary[beneficiary].push_back(window);
        }
    }
    return lists;
}

template <class Select, class Apply>
void credit_attackers(TimelineMap& attackers, WindowLists& lists, CreditTable& credit, const Select& select,
                      const Apply& apply) {
    std::vector<const AmpWindow*> candidates;
    std::vector<const AmpWindow*> active;
    HitScratch scratch;
    SelectionCache cache;
    SortScratch sorting;
    uint64_t version = 0;
    SharedEpochs epochs;
    const bool shared_by_epoch = std::none_of(lists.shared.begin(), lists.shared.end(),
                                              [](const AmpWindow& w) { return w.attacker_filter.has_value(); });
    if (shared_by_epoch) {
        for (const AmpWindow& w : lists.shared) {
            epochs.by_start.push_back(&w);
            epochs.edges.push_back(w.start);
            epochs.edges.push_back(w.end);
        }
        std::stable_sort(epochs.by_start.begin(), epochs.by_start.end(),
                         [](const AmpWindow* a, const AmpWindow* b) { return a->start < b->start; });
        std::sort(epochs.edges.begin(), epochs.edges.end());
        cache.by_epoch.resize(2 * (epochs.edges.size() + 1));
    }
    for (auto& [attacker, timeline] : attackers) {
        // The hits in one piece, the room itself where the timeline alone
        // holds them.
        HitEvents hits = std::move(timeline).take();
        const auto own = lists.beneficiary.find(attacker);
        const std::vector<AmpWindow>* own_windows = own == lists.beneficiary.end() ? nullptr : &own->second;
        if (shared_by_epoch && !own_windows) {
            sweep_by_epoch(attacker, hits, epochs, cache, active, scratch, sorting, credit, select, apply);
            continue;
        }
        AttackerRow attacker_row;
        sweep_attacker(hits, own_windows, lists.shared, candidates, active, sorting, version,
                       [&, attacker = attacker](const HitEvent& hit, const std::vector<const AmpWindow*>& now,
                                                uint64_t key) {
                           const bool critical = hit.kind != 0;
                           bool fresh = false;
                           CachedSelection& chosen = cache.side(critical, key, fresh);
                           if (fresh) {
                               select(attacker, critical, hit.time_ms, now, scratch, chosen);
                               chosen.reset_rows();
                           }
                           if (!chosen.none) apply(attacker, hit.value, chosen, attacker_row, credit);
                       });
        attacker_row.flush();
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
    if (!positive(root)) return 0;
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
        if (into.empty()) {
            into = std::move(hits);
        } else {
            into.append(std::move(hits));
        }
    }
    in.row_hits.clear();

    const bool party_empty = !catalogs.party || catalogs.party->empty();
    CanonicalIds canonical(identity);
    if (!identity.rdps_flag) {
        if (party_empty || rdps_hits.empty()) return result;
        WindowLists lists = party_windows(in, *catalogs.party, canonical);
        if (lists.empty()) return result;
        credit_attackers(rdps_hits, lists, result.credit, select_party_windows, apply_party_hit);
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
            into.append(std::move(hits));
        }
        if (party_empty || attackers.empty()) continue;
        WindowLists lists = direct_windows(in, target, global, canonical);
        if (lists.empty()) continue;
        CreditTable target_credit;
        credit_attackers(
            attackers, lists, target_credit,
            [](EntityId attacker, bool critical, int64_t, const std::vector<const AmpWindow*>& active,
               HitScratch& scratch, CachedSelection& out) { select_direct_windows(attacker, critical, active, scratch, out); },
            apply_direct_hit);
        for (const auto& [id, entry] : target_credit) {
            result.credit[id].added += entry.added;
            result.credit[id].reduced += entry.reduced;
        }
    }
    in.target_hits.clear();
    return result;
}

}  // namespace analysis
