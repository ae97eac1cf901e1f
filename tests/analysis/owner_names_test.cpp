/*
 * Checks that the local player's entry in a details map gets its own name back when its nickname
 * is empty or digits only. Each case builds a map of two actors, lets restore_owner_names edit it
 * in place, then compares both entries.
 */
#include "analysis/owner_names.h"

#include <gtest/gtest.h>

namespace analysis {
namespace {

TEST(OwnerNames, RestoreTable) {
    // The restored name must be a key here: "Cora" is not, so that case stays empty.
    const store::HashMap<std::string, store::ClassIndex> roster{{"Aerin", 5}, {"Bryn", 0}};
    struct Case {
        const char* what;
        std::string current;            // the local entry's nickname
        std::optional<int64_t> local;
        std::optional<std::string> own;
        std::string other;              // nickname of another actor
        std::string expected;
    };
    const Case cases[] = {
        {"digits only", "4711", 10, "Aerin", "Bryn", "Aerin"},
        {"empty", "", 10, "Aerin", "Bryn", "Aerin"},
        {"mixed letters and digits", "Ae4711", 10, "Aerin", "Bryn", "Ae4711"},
        {"blank own name", "", 10, "  \t", "Bryn", ""},
        {"no own name", "", 10, std::nullopt, "Bryn", ""},
        {"not in the roster", "", 10, "Cora", "Bryn", ""},
        {"held by another actor", "", 10, "Aerin", "Aerin", ""},
        {"held in another case", "", 10, "Aerin", "aerin", "Aerin"},
        {"local id zero", "", 0, "Aerin", "Bryn", ""},
        {"local id negative", "", -10, "Aerin", "Bryn", ""},
        {"no local id", "", std::nullopt, "Aerin", "Bryn", ""},
        {"local id not in the map", "", 12, "Aerin", "Bryn", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DetailsActorMap actors{{10, {c.current, "치유성"}}, {11, {c.other, ""}}};
        restore_owner_names(actors, c.local, c.own, roster);
        // Comparing the whole entry also proves that the class text survives the restore.
        EXPECT_EQ(actors.at(10), (DetailsActorEntry{c.expected, "치유성"}));
        EXPECT_EQ(actors.at(11).nickname, c.other);
    }

    // An empty roster restores nothing.
    DetailsActorMap actors{{10, {"", ""}}};
    // Id and own name would do for a restore, so only the empty roster prevents it.
    restore_owner_names(actors, 10, "Aerin", {});
    EXPECT_EQ(actors.at(10).nickname, "");

    // The id is taken as its low 32 bits.
    DetailsActorMap wide{{10, {"", ""}}};
    // 4294967296 + 10 keeps 10 in its low half, which finds the entry.
    restore_owner_names(wide, (int64_t{1} << 32) + 10, "Aerin", roster);
    EXPECT_EQ(wide.at(10).nickname, "Aerin");
}

}  // namespace
}  // namespace analysis
