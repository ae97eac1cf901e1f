#pragma once
// Account resources reported by the game: the entry-ticket catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace gamedata {

struct Ticket {
    uint64_t id = 0;
    uint32_t cap = 0;
    std::optional<uint32_t> cap_subscribed;
    // The label the ticket is tracked under; untracked without one.
    std::optional<std::string> shows;
};

using TicketCatalogue = std::unordered_map<uint64_t, Ticket>;

// Reads the document ("tickets": [{id, cap?, capSubscribed?, shows?}]); a later
// row with the same id replaces an earlier one.
Result<TicketCatalogue> parse_ticket_catalogue(std::string_view json_text);

// The compiled-in catalogue, read on first use; empty (no ticket is ever
// counted) when it cannot be read.
const TicketCatalogue& ticket_catalogue();

}  // namespace gamedata
