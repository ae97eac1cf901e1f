#pragma once
// The parties the store knows: the roster lists, the own force and the party
// room.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/ids.h"

namespace store {

inline constexpr size_t kPartyRosterLimit = 32;

struct PartyRosterEntry {
    int64_t at_ms = 0;
    uint64_t key = 0;
    std::vector<std::string> nicknames;
};

struct ForceMember {
    std::string name;
    uint64_t member_id = 0;
    int64_t current_hp = 0;
    int64_t max_hp = 0;
    uint32_t gear_score = 0;
    uint64_t second_statistic = 0;
    EntityId entity_id = 0;
    uint32_t job_code = 0;
    ServerId server_id = 0;
    uint8_t slot = 0;
};

struct ForceParty {
    std::vector<ForceMember> members;
    uint64_t party_id = 0;
    uint32_t max_members = 0;
    uint8_t number = 0;
};

struct ForceRoster {
    int64_t info_at = 0;
    std::vector<ForceParty> parties;
    uint64_t force_id = 0;
    uint32_t max_members = 0;
};

struct PartyRoomMember {
    std::string name;
    uint64_t member_id = 0;  // the character key; its top 16 bits repeat the home server
    std::optional<ServerId> home_server;
    uint8_t slot = 0;
    bool online = false;  // readiness: flag 0x02 of the row, then 16 97
    int64_t combat_power = 0;
    std::optional<ServerId> current_server;
    uint32_t class_code = 0;
    uint32_t level = 0;
    uint32_t gear_score = 0;
    uint8_t flags = 0;
    uint8_t presence = 0;  // the row's own online byte
    uint8_t status = 0;
};

struct PartyRoom {
    std::string title;
    std::vector<PartyRoomMember> members;
    uint64_t room_id = 0;
    uint32_t dungeon_id = 0;
    uint32_t mode = 0;
    uint64_t leader_key = 0;
    uint8_t max_members = 0;
    uint8_t state = 0;
};

// Readings that the party-room packets give for a (server, nickname).
struct RoomMemberStats {
    std::optional<uint32_t> gear_score;
    std::optional<int64_t> combat_power;
};

}  // namespace store
