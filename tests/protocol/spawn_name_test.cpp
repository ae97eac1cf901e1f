/*
 * Checks how scan_spawn_name finds a player name in a spawn record and when it binds that name to
 * the record's entity id. The tests build their frames by hand, run the scan from the entity id
 * onwards, then read the store or the captured log lines to see what was decided. The fixture is
 * built anew for each test, so a name bound in one test cannot reach another. What decides a
 * binding is the marker byte, the distance from the id, the class code and the name already held.
 */
#include "protocol/decoders/spawn_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "game_frames.h"
#include "logging/logger.h"
#include "store/classify.h"
#include "store/identities.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// Marker, length, name, then an optional class code.
Bytes name_field(uint8_t marker, std::string_view name, std::optional<uint32_t> class_code) {
    // The length takes a single byte, so a name passed here must stay within 255 bytes.
    Bytes out = join({{marker, static_cast<uint8_t>(name.size())}, text(name)});
    if (class_code) out = join({out, le32(*class_code)});
    return out;
}

struct SpawnName : ::testing::Test {
    DecodeFixture f;

    // `gap` bytes of filler between the entity id and `fields`; two trailing
    // bytes keep the window open to the last field.
    void scan(uint8_t first, uint32_t entity, size_t gap, const Bytes& fields, bool strict) {
        const Bytes frame = framed(join({{first, 0x36}, varint(entity), Bytes(gap, 0xAA), fields, {0xAA, 0xAA}}));
        // The start position skips the length prefix and the two opcode bytes, so the first thing
        // the scan decodes is the entity id.
        scan_spawn_name(*f.processor, view(frame), frame_header_length(view(frame)) + 2, strict);
    }
    std::optional<std::string> name_of(uint32_t entity) { return store::player_name_of(*f.store, entity); }
};

TEST_F(SpawnName, EntityIdsOutsideTheRangeAreIgnoredSilently) {
    logging::LogCapture logs{logging::Level::Trace};
    for (uint32_t id : {0u, 10'000'000u}) {
        scan(0x44, id, 2, name_field(0x17, "Kaiser", 12), false);
        EXPECT_FALSE(name_of(id)) << id;
    }
    EXPECT_TRUE(logs.matching("SPAWN44").empty());
}

TEST_F(SpawnName, MarkerSeventeenWinsOverAnEarlierSeven) {
    scan(0x44, 500, 0, join({name_field(0x07, "Early", 12), name_field(0x17, "Later", 12)}), false);
    EXPECT_EQ(name_of(500), "Later");
}

// Built without scan() so that no filler follows the cut-off field: it declares 30 bytes and has
// two. The overrun may discard only that candidate, not the whole search.
TEST_F(SpawnName, SeventeenRunningPastTheEndStillLetsSevenBeFound) {
    // 17 with a length of 30 and only a few bytes after it.
    const Bytes frame = framed(join({{0x44, 0x36}, varint(501), name_field(0x07, "Second", 12), {0x17, 30, 'x', 'y'}}));
    scan_spawn_name(*f.processor, view(frame), frame_header_length(view(frame)) + 2, false);
    EXPECT_EQ(name_of(501), "Second");
}

// A gap of 24 bytes still counts as near and binds without a class code. At 25 and 30 bytes the
// name needs a code from 5 to 48; the cases try both ends of that range and the values just
// outside, 4 and 49.
TEST_F(SpawnName, FarNamesNeedAClassCodeWhenNotStrict) {
    struct Case {
        size_t distance;
        std::optional<uint32_t> class_code;
        bool bound;
        const char* log;
    };
    const Case cases[] = {
        {24, std::nullopt, true, nullptr},   {25, 4, false, "[SPAWN44_FAR]"},
        {25, 49, false, "[SPAWN44_FAR]"},    {25, 5, true, "[SPAWN44_FAR_BIND]"},
        {30, 48, true, "[SPAWN44_FAR_BIND]"},
    };
    uint32_t entity = 600;
    for (const Case& c : cases) {
        logging::LogCapture logs{logging::Level::Trace};
        // A new id for each case keeps an earlier binding from answering for a later one.
        ++entity;
        scan(0x44, entity, c.distance, name_field(0x17, "Faraway", c.class_code), false);
        EXPECT_EQ(name_of(entity).has_value(), c.bound) << c.distance;
        if (c.log) {
            EXPECT_EQ(logs.matching(c.log).size(), 1u) << c.distance;
        }
    }
}

TEST_F(SpawnName, StrictNearNamesNeedAClassCodeAndAreValidated) {
    scan(0x45, 700, 3, name_field(0x17, "Valid", 48), true);
    EXPECT_EQ(name_of(700), "Valid");
    scan(0x45, 701, 3, name_field(0x17, "NoClass", 200), true);
    EXPECT_FALSE(name_of(701));
}

// The same id, name and class code are refused by the loose 0x44 scan and accepted by the strict
// 0x45 one, because only the latter counts the class as validated and may replace a roster name.
TEST_F(SpawnName, RosterRulesDecideWhetherANameIsReplaced) {
    store::record_class_by_name(*f.store, "Alpha", 0, true);  // a roster name
    store::bind_nickname_locked(*f.store, 800, "Alpha");
    {
        logging::LogCapture logs{logging::Level::Trace};
        scan(0x44, 800, 2, name_field(0x17, "Bravo", 12), false);
        EXPECT_EQ(logs.matching("[SPAWN44_SKIP] actor=800 keep 'Alpha' reject 'Bravo'").size(), 1u);
        EXPECT_EQ(name_of(800), "Alpha");
    }
    {
        logging::LogCapture logs{logging::Level::Info};
        scan(0x45, 800, 2, name_field(0x17, "Bravo", 12), true);
        EXPECT_EQ(logs.matching("class_validated=true").size(), 1u);
        EXPECT_EQ(name_of(800), "Bravo");
    }
    // A non-roster name gives way to a roster one even unvalidated.
    store::bind_nickname_locked(*f.store, 801, "Charlie");
    store::record_class_by_name(*f.store, "Delta", 1, true);
    scan(0x44, 801, 2, name_field(0x17, "Delta", 12), false);
    EXPECT_EQ(name_of(801), "Delta");
}

TEST_F(SpawnName, NoCandidateLogsNothingWhileTheDebugFileIsClosed) {
    logging::LogCapture logs{logging::Level::Trace};
    scan(0x44, 900, 2, Bytes(20, 0x11), false);
    EXPECT_TRUE(logs.matching("SPAWN44").empty());
    EXPECT_FALSE(name_of(900));
}

TEST_F(SpawnName, TruncatedRecordsNeverReadPastTheirEnd) {
    const Bytes whole = framed(join({{0x45, 0x36}, varint(950), name_field(0x17, "Cutoff", 20), {0, 0}}));
    // The class code ends two bytes before the frame does.
    for (size_t cut = 0; cut + 2 < whole.size(); ++cut) {
        // Each cut gets a buffer of its own, so a read past the cut leaves the data instead of
        // finding the missing bytes. Cuts shorter than 3 also place the start position beyond the
        // end.
        const Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
        scan_spawn_name(*f.processor, view(part), 3, true);
    }
    EXPECT_FALSE(name_of(950));
}

}  // namespace
}  // namespace protocol
