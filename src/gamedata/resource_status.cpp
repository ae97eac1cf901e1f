/*
 * Turns the compiled-in ticket document into a map keyed by ticket id. The parser rejects the
 * document at the first bad row, and the accessor caches its result for the rest of the run,
 * replacing a failure with an empty map.
 */
#include "gamedata/resource_status.h"

#include "common/embedded.h"
#include "common/json.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

constexpr const char* kResourceStatusLog = "gamedata::resource_status";
constexpr const char* kEntryTicketsDocument = "data/entry_tickets.json";

}  // namespace

Result<TicketCatalogue> parse_ticket_catalogue(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("the ticket document is not an object");
    const auto rows = document->find("tickets");
    if (rows == document->end() || !rows->is_array()) return fail("\"tickets\" is missing or not an array");
    TicketCatalogue catalogue;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        common::json::ObjectReader reader((*rows)[i], "ticket " + std::to_string(i));
        Ticket ticket;
        ticket.id = reader.required<uint64_t>("id");
        // A missing cap becomes 0, whereas a missing subscriber cap or label stays empty, so
        // callers can tell those two apart from a given value.
        ticket.cap = reader.optional<uint32_t>("cap").value_or(0);
        ticket.cap_subscribed = reader.optional<uint32_t>("capSubscribed");
        ticket.shows = reader.optional<std::string>("shows");
        // Must come before the insert: the reader reports missing or mistyped fields here.
        if (auto status = reader.finish(); !status) return fail(status.error());
        catalogue.insert_or_assign(ticket.id, std::move(ticket));
    }
    return catalogue;
}

const TicketCatalogue& ticket_catalogue() {
    // Parsed once, even with concurrent first calls; a failure is also kept, so the warning
    // appears once.
    static const TicketCatalogue catalogue = [] {
        const auto text = common::embedded_file(kEntryTicketsDocument);
        auto parsed = text ? parse_ticket_catalogue(*text) : Result<TicketCatalogue>(fail("not compiled in"));
        if (!parsed) {
            LOG_WARN(kResourceStatusLog, "[RESOURCE] ticket catalogue unreadable ({}) — counters disabled",
                     parsed.error());
            return TicketCatalogue{};
        }
        return std::move(*parsed);
    }();
    return catalogue;
}

}  // namespace gamedata
