#pragma once
// The pages' answers about the characters played: the checklist with its
// readings, the account's resources and the party room. Each is built from
// copies taken under the matching lock, and written after it is released.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "store/account_resources.h"
#include "store/checklist.h"
#include "store/data_storage.h"
#include "store/identities.h"

namespace character {

// What the checklist answer needs, copied under the checklist lock.
struct ChecklistCopy {
    std::map<std::string, store::ChecklistCharacter> characters;
    std::map<std::string, store::Readings> shared;
    std::optional<std::string> active_key;
    std::optional<std::string> storage_error;
};

// Gives the checklist its unforced save at `now_ms`, then copies it. The
// caller holds the checklist lock.
ChecklistCopy copy_checklist(store::ChecklistState& checklist, int64_t now_ms);

// {"characters":[...],"shared":{...},"activeKey":..,"nowMs":..,"storageError":..,
// "odyleRefillSeconds":..,"odyleRefillAmount":..,"catalog":..}
std::string character_checklist_answer(const ChecklistCopy& copy, int64_t now_ms);

// {"wallet":..,"odyle":..,"tickets":{..}}
std::string account_resources_answer(const store::AccountResourcesSnapshot& snapshot);

// {"actorId":..,"nickname":..,"serverId":..,"stored":..}
std::string own_character_answer(const store::OwnCharacter& own);

}  // namespace character

namespace character {

// The party room with each member's gear score and combat power filled from
// the readings held by (home server, name) when the room carries none.
// Absent when no room was seen. Takes the store's read lock.
std::optional<store::PartyRoom> copy_party_room(store::StoreLock& store);

// The room as the pages read it: keys sorted, the 64-bit keys as decimal
// text, the dungeon's readable name and each member's server name.
std::string party_room_answer(const std::optional<store::PartyRoom>& room);

}  // namespace character
