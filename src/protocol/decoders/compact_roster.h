#pragma once
// The short form of a party list (02 97): server id, name and a job byte per
// member, and combat powers behind an AF 0F 04 marker elsewhere in the
// payload. Used when the row scan of the summary finds no member.

#include <cstdint>
#include <set>
#include <string>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

// The names one summary payload yields.
using MemberNames = std::set<std::string>;

// Adds the names it accepts to `names`; classes go to the store by name.
void parse_compact_names(StreamProcessor& processor, ByteView payload, uint32_t group_id, MemberNames& names);

// Combat powers behind the marker, each given to the nearest name before it.
void parse_compact_combat_power(StreamProcessor& processor, ByteView payload, uint32_t group_id);

}  // namespace protocol
