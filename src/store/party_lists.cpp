/*
 * Works out the local player's own name from the party lists that arrive, and keeps the names
 * listed alongside that player. A list holding the known own nickname first adds its names to the
 * party sets. Every list then adds to running scores and group numbers per name, and these may
 * settle the inferred own name, which is set here only while it is still empty.
 */
#include "store/party_lists.h"

#include <algorithm>
#include <optional>

#include "logging/logger.h"
#include "store/internal.h"

namespace store {

using internal::kTarget;
using internal::ReadLock;
using internal::WriteLock;

namespace {

constexpr int32_t kSingleNameWeight = 5;
constexpr int32_t kLeadNeeded = 3;

std::optional<std::string> local_nickname(const DataStorage& s) {
    if (!s.local_player_id) return std::nullopt;
    const std::string* name = s.nicknames.get(static_cast<EntityId>(static_cast<int32_t>(*s.local_player_id)));
    if (!name) return std::nullopt;
    return *name;
}

bool carried_by_a_player(const DataStorage& s, const std::string& name) {
    return std::any_of(s.nicknames.begin(), s.nicknames.end(), [&](const auto& entry) { return entry.second == name; });
}

}  // namespace

void record_party_list(StoreLock& store, uint32_t group_id, const std::vector<std::string>& names) {
    std::optional<std::string> own;
    {
        // The nickname is copied out, so it stays usable once this read lock ends and the write
        // locks below are taken.
        ReadLock lock(store.mutex);
        own = local_nickname(store.data);
    }
    if (own && std::find(names.begin(), names.end(), *own) != names.end()) {
        for (const auto& name : names) {
            if (name.size() < 2) continue;
            WriteLock lock(store.mutex);
            auto& s = store.data;
            s.party_list_names.insert(name);
            if (carried_by_a_player(s, name)) s.bound_party_names.insert(name);
        }
    }

    WriteLock lock(store.mutex);
    auto& s = store.data;
    // The weight follows the full list size, counting names too short to be scored. A first list
    // with one usable name scores 5 against 0 and settles at once.
    const int32_t weight = names.size() == 1 ? kSingleNameWeight : 1;
    std::optional<std::string> candidate;
    for (const auto& name : names) {
        if (name.size() < 2) continue;
        s.party_name_scores[name] += weight;
        if (group_id != 0) {
            auto& groups = s.party_member_numbers[name];
            groups.insert(group_id);
            // A name seen under two different non-zero group ids wins without regard to score; the
            // earliest such name in the list is taken.
            if (!candidate && groups.size() >= 2) candidate = name;
        }
    }
    if (!candidate) {
        int32_t best = 0, second = 0;
        const std::string* leader = nullptr;
        for (const auto& [name, score] : s.party_name_scores) {
            if (score > best) {
                leader = &name;
                second = best;
                best = score;
            } else if (score > second) {
                second = score;
            }
        }
        // With lists A B, A C, A D, the lead is 3 - 1 = 2, not enough; a fourth, A E, makes it 4 -
        // 1 = 3. A tie gives a lead of 0.
        if (leader && best >= kLeadNeeded && best - second >= kLeadNeeded) candidate = *leader;
    }
    if (!candidate || s.inferred_self_name) return;
    // A known character name is not overridden by a different candidate.
    if (!s.own_char_name || *s.own_char_name == *candidate) {
        s.inferred_self_name = *candidate;
        LOG_INFO(kTarget, "[SELF_INFER] local player identified as '{}'", internal::log_text(*candidate));
    } else {
        LOG_INFO(kTarget, "[SELF_INFER] skipped '{}' — own_char already '{}'", internal::log_text(*candidate),
                 internal::log_text(*s.own_char_name));
    }
}

}  // namespace store
