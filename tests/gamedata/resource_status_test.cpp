/*
 * Checks the ticket catalogue, a map from ticket id to its cap, an optional cap for subscribers
 * and an optional "shows" text that marks the ticket as tracked. The first test looks at the
 * compiled-in catalogue, the second gives the parser small documents to fix its defaults and its
 * refusals.
 */
#include "gamedata/resource_status.h"

#include <map>

#include <gtest/gtest.h>

namespace gamedata {
namespace {

TEST(TicketCatalogue, FourTrackedTicketsAmongFiftyFour) {
    const TicketCatalogue& catalogue = ticket_catalogue();
    EXPECT_EQ(catalogue.size(), 54u);
    std::map<uint64_t, const Ticket*> tracked;
    // Tracked tickets are kept as pointers into the catalogue, not as copies, so the catalogue
    // must stay in place while the map is used.
    for (const auto& [id, ticket] : catalogue) {
        EXPECT_EQ(ticket.id, id);
        if (ticket.shows) tracked[id] = &ticket;
    }
    ASSERT_EQ(tracked.size(), 4u);
    struct Row {
        uint64_t id;
        uint32_t cap;
        std::optional<uint32_t> cap_subscribed;
        const char* shows;
    };
    const Row rows[] = {
        {1, 7, 14, "shugoEntries"}, {4, 14, std::nullopt, "bossChallenge"},
        {7, 28, 32, "shugoKeys"},   {8, 7, std::nullopt, "invasion"},
    };
    for (const Row& row : rows) {
        // Needed before the lookup below: operator[] on a missing id would insert a null pointer,
        // which is then dereferenced.
        ASSERT_TRUE(tracked.contains(row.id)) << row.id;
        const Ticket& ticket = *tracked[row.id];
        EXPECT_EQ(ticket.cap, row.cap) << row.id;
        EXPECT_EQ(ticket.cap_subscribed, row.cap_subscribed) << row.id;
        EXPECT_EQ(ticket.shows, row.shows) << row.id;
    }
    // These ids exist but have no "shows" text; the catalogue keeps such tickets instead of
    // dropping them.
    for (uint64_t untracked : {10u, 101u, 60000001u, 60015101u, 90000008u}) {
        ASSERT_TRUE(catalogue.contains(untracked)) << untracked;
        EXPECT_FALSE(catalogue.at(untracked).shows) << untracked;
    }
}

TEST(TicketCatalogue, DocumentRules) {
    // Unknown keys such as "perDay" are ignored and a missing cap reads as 0. The last id is the
    // largest 64-bit value. Four rows give three entries because id 6 occurs twice.
    const auto parsed = parse_ticket_catalogue(R"({"_comment": "c", "source": "s", "tickets": [
        {"id": 5, "name": "n", "perDay": 1, "refillAtSeconds": 2},
        {"id": 6, "cap": 3, "shows": "old"},
        {"id": 6, "cap": 4, "capSubscribed": 9, "shows": "new"},
        {"id": 18446744073709551615}]})");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ(parsed->at(5).cap, 0u);
    EXPECT_FALSE(parsed->at(5).cap_subscribed);
    EXPECT_FALSE(parsed->at(5).shows);
    EXPECT_EQ(parsed->at(6).cap, 4u);  // the later row replaces the earlier one
    EXPECT_EQ(parsed->at(6).cap_subscribed, 9u);
    EXPECT_EQ(parsed->at(6).shows, "new");

    // Wrong types and out-of-range numbers are errors and are not clamped: 4294967296 is one more
    // than a 32-bit cap can hold.
    const char* broken[] = {
        R"({"_comment": "c"})",
        R"({"tickets": [{"cap": 3}]})",
        R"({"tickets": [{"id": -1}]})",
        R"({"tickets": [{"id": 1, "cap": 4294967296}]})",
        R"({"tickets": [{"id": 1, "shows": 3}]})",
        R"({"tickets": [{"id": 1, "capSubscribed": "14"}]})",
        R"({"tickets": [1]})",
        R"({"tickets": [)",
    };
    for (const char* text : broken) EXPECT_FALSE(parse_ticket_catalogue(text)) << text;
}

}  // namespace
}  // namespace gamedata
