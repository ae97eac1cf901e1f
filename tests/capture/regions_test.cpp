/*
 * Checks that region text is reduced to a known code, and that a server id is accepted only
 * together with a region it belongs to.
 */
#include "capture/regions.h"

#include <gtest/gtest.h>

namespace capture {
namespace {

TEST(Regions, CanonicalCode) {
    struct Case {
        const char* text;
        std::optional<std::string_view> expected;
    };
    // Surrounding white space is trimmed and letter case ignored, but the rest must match a whole
    // code: inner spaces, longer names and the bare "NA" give nullopt.
    const Case cases[] = {
        {" naw ", "NAW"}, {"Eu", "EU"}, {"\teu\n", "EU"}, {"tw", "TW"}, {"LA", "LA"},
        {"NA", std::nullopt}, {"EUR", std::nullopt}, {"Europe", std::nullopt}, {"", std::nullopt},
        {"E U", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_region_code(c.text), c.expected) << c.text;
}

TEST(Regions, ServerScope) {
    struct Case {
        const char* region;
        uint16_t id;
        std::optional<ServerScope> expected;
    };
    // The same id can be valid in one region and not in another: 1207 passes for NAW but not EU,
    // 1001 for TW but not NAE. Accepted scopes carry the canonical code, so "naw" returns "NAW".
    const Case cases[] = {
        {"naw", 1207, ServerScope{"NAW", 1207}},
        {"EU", 1207, std::nullopt},
        {"KR", 2018, ServerScope{"KR", 2018}},
        {"TW", 1001, ServerScope{"TW", 1001}},
        {"TW", 1019, std::nullopt},
        {"EU", 1351, std::nullopt},  // last two digits past 50
        {"EU", 1301, ServerScope{"EU", 1301}},
        {"EU", 2350, ServerScope{"EU", 2350}},
        {"AS", 2501, ServerScope{"AS", 2501}},
        {"NAE", 1100, std::nullopt},
        {"NAE", 1001, std::nullopt},
        {"Europe", 1301, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_server_scope(c.region, c.id), c.expected) << c.region << " " << c.id;
    }
}

}  // namespace
}  // namespace capture
