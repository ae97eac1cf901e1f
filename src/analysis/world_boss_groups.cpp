/*
 * Turns the party lists and the own force into groups of row ids, working on copies so that no
 * lock is held while matching. Listed parties are gathered first, then each force party displaces
 * the entries that overlap it. Force members are looked up by name and server, listed members by
 * name alone, and a party without a matching row yields no group.
 */
#include "analysis/world_boss_groups.h"

#include <algorithm>
#include <shared_mutex>

#include "store/classify.h"

namespace analysis {
namespace {

using ReadLock = std::shared_lock<store::StoreMutex>;
using Rows = std::unordered_map<uint32_t, DpsRow>;

struct PartyEntry {
    int64_t key = 0;
    std::vector<std::string> nicknames;
};

// The only row matching, or none when no row or several rows match.
template <class Match>
std::optional<int32_t> only_row(const Rows& rows, Match match) {
    std::optional<int32_t> found;
    for (const auto& [id, row] : rows) {
        if (!match(id, row)) continue;
        if (found) return std::nullopt;
        found = static_cast<int32_t>(id);
    }
    return found;
}

// A row whose server is still 0 counts only when its id is the member's entity id. For a member
// with server 5 and entity 40, row 40 with server 0 matches and row 41 with server 0 does not; if
// row 41 has server 5, both match and the result is none.
std::optional<int32_t> match_force_member(const Rows& rows, const store::ForceMember& member) {
    return only_row(rows, [&](uint32_t id, const DpsRow& row) {
        return row.nickname == member.name &&
               (row.server_id == member.server_id || (row.server_id == 0 && id == member.entity_id));
    });
}

std::optional<int32_t> match_nickname(const Rows& rows, const std::string& nickname) {
    return only_row(rows, [&](uint32_t, const DpsRow& row) { return row.nickname == nickname; });
}

}  // namespace

std::vector<WorldBossGroup> build_world_boss_groups(store::StoreLock& store, const Rows& rows) {
    std::optional<store::ForceRoster> force;
    {
        ReadLock lock(store.mutex);
        force = store::own_force_roster(store.data);
    }
    std::vector<PartyEntry> parties;
    {
        // Names are copied because the entries may change once this lock is released.
        ReadLock lock(store.mutex);
        for (const auto& entry : store.data.party_rosters) {
            parties.push_back({static_cast<int64_t>(entry.key), entry.nicknames});
        }
    }
    uint64_t force_members = 0;
    if (force) {
        for (const store::ForceParty& party : force->parties) {
            PartyEntry merged{static_cast<int64_t>(party.party_id), {}};
            for (const auto& member : party.members) merged.nicknames.push_back(member.name);
            // One shared name is enough to displace an entry. Force party 12 with Ann and Bo
            // removes listed party 12 and also listed party 30 with Bo and Cy, so Bo is not
            // grouped twice.
            std::erase_if(parties, [&](const PartyEntry& entry) {
                if (entry.key == merged.key) return true;
                return std::any_of(entry.nicknames.begin(), entry.nicknames.end(), [&](const std::string& name) {
                    return std::find(merged.nicknames.begin(), merged.nicknames.end(), name) != merged.nicknames.end();
                });
            });
            parties.push_back(std::move(merged));
            force_members += party.members.size();
        }
    }

    std::vector<WorldBossGroup> groups;
    for (const PartyEntry& entry : parties) {
        WorldBossGroup group;
        // Points into `force`, which outlives the loop; it stays null for a party known from the
        // lists alone.
        const store::ForceParty* force_party = nullptr;
        if (force) {
            auto it = std::find_if(force->parties.begin(), force->parties.end(), [&](const store::ForceParty& p) {
                return static_cast<int64_t>(p.party_id) == entry.key;
            });
            if (it != force->parties.end()) force_party = &*it;
        }
        if (force_party) {
            for (const auto& member : force_party->members) {
                if (auto id = match_force_member(rows, member)) group.members.push_back(*id);
            }
        } else {
            for (const auto& nickname : entry.nicknames) {
                if (auto id = match_nickname(rows, nickname)) group.members.push_back(*id);
            }
        }
        if (group.members.empty()) continue;
        group.key = std::to_string(entry.key);
        // Counts names, not matched rows: four names with three rows give three members and a
        // count of 4.
        group.member_count = entry.nicknames.size();
        if (force_party) {
            group.force_key = std::to_string(static_cast<int64_t>(force->force_id));
            group.force_member_count = force_members;
            group.party_number = force_party->number;
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace analysis
