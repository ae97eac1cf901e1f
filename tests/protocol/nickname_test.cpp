/*
 * Pins down the text and byte rules that decide what counts as a player name. normalize_nickname
 * trims and vets text, server_tag_of extracts a bracketed prefix, read_name_record parses one
 * binary record, and is_valid_server_id checks an id against fixed ranges. The tests are mostly
 * tables of input and expected result, with each row's label or id printed on failure.
 */
#include "protocol/nickname.h"

#include <gtest/gtest.h>

#include <vector>

#include "gamedata/game_servers.h"

namespace protocol {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(NormalizeNickname, TrimsAndRejectsInvisibleOrControlText) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    // Texts with inner or trailing nuls are built with an explicit size, since a plain literal
    // would end at the first nul. Some literals are split because a hex escape takes in all hex
    // digits after it: the A of Alpha would otherwise join the escape. A joiner is accepted
    // between visible letters, but not when nothing visible remains.
    const Case cases[] = {
        {"plain", "Alpha", "Alpha"},
        {"trailing nuls dropped", std::string("Alpha\0\0\0", 8), "Alpha"},
        {"inner nul is a control", std::string("Al\0pha", 6), std::nullopt},
        {"spaces trimmed", "  Alpha  ", "Alpha"},
        {"inner space kept", "Al pha", "Al pha"},
        {"unknown tag stays", "[XYZ]Alpha", "[XYZ]Alpha"},
        {"ideographic space and joiner only", "\xE3\x80\x80\xE2\x80\x8D", std::nullopt},
        {"zero-width space", "Al\xE2\x80\x8Bpha", std::nullopt},
        {"bidi override", "\xE2\x80\xAE" "Alpha", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" "Alpha", std::nullopt},
        {"replacement character", "Alph\xEF\xBF\xBD", std::nullopt},
        {"C1 control", "Al\xC2\x85pha", std::nullopt},  // U+0085 is also white space, but inside the name
        {"delete", "Alpha\x7F", std::nullopt},
        {"variation selector alone", "\xEF\xB8\x8F", std::nullopt},
        {"joiner inside a name", "A\xE2\x80\x8D" "B", "A\xE2\x80\x8D" "B"},
        {"ill-formed bytes", "Al\xFFpha", std::nullopt},
        {"empty", "", std::nullopt},
        {"punctuation is visible", "!", "!"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_nickname(c.text), c.expected) << c.name;
}

TEST(NormalizeNickname, DropsTheTagOfAKnownServer) {
    // A tag is dropped only if its code is in the server table, as the kept [XYZ] above shows, so
    // without a code for SIE these expectations could not hold.
    if (!gamedata::first_server_id_by_code("SIE")) GTEST_SKIP() << "the server table holds no codes yet";
    EXPECT_EQ(normalize_nickname("  [SIE]Alpha  "), "Alpha");
    // The space behind the tag must go too, so trimming has to cover what is left once the tag is
    // removed. A tag with no name after it yields no nickname.
    EXPECT_EQ(normalize_nickname("[SIE] Alpha"), "Alpha");
    EXPECT_EQ(normalize_nickname("[SIE]"), std::nullopt);
}

TEST(ServerTagOf, AcceptsOneToEightAsciiLettersOrDigits) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string_view> expected;
    };
    // Only the form of the tag counts here. Text is read up to the first nul, so the nul inside
    // the last bracketed tag leaves "[SI" with no closing bracket, while a nul after the bracket
    // does no harm.
    const Case cases[] = {
        {"tag", "[SIE]Alpha", "SIE"},
        {"case kept", " [sIe1] Alpha", "sIe1"},
        {"eight characters", "[ABCDEFGH]Name", "ABCDEFGH"},
        {"nine characters", "[ABCDEFGHI]Name", std::nullopt},
        {"hyphen", "[A-B]Name", std::nullopt},
        {"empty tag", "[]Name", std::nullopt},
        {"no closing bracket", "[SIE Alpha", std::nullopt},
        {"not at the start", "Alpha[SIE]", std::nullopt},
        {"only before the first nul", std::string("[SIE]\0Alpha", 11), "SIE"},
        {"nul inside the tag", std::string("[SI\0E]Alpha", 11), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(server_tag_of(c.text), c.expected) << c.name;
}

// Lays out the id, four filler bytes, the flag, the length and the name. Passing length overrides
// the true size, so a record can claim more text than it holds.
Bytes nickname_record(Bytes id, uint8_t flag, std::string name, std::optional<uint8_t> length = std::nullopt) {
    Bytes out = id;
    out.insert(out.end(), {0xAA, 0xBB, 0xCC, 0xDD, flag, length.value_or(static_cast<uint8_t>(name.size()))});
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

TEST(ReadNameRecord, ReadsIdFlagAndNameWithinTheBytes) {
    {
        Bytes data = nickname_record({0xAC, 0x02}, 0x03, "Alpha");
        // Appended before parsing because the record's name points into data, and a later
        // push_back could reallocate the buffer and leave it dangling.
        data.push_back(0x99);  // what follows the record is not its business
        auto record = read_name_record(data);
        ASSERT_TRUE(record);
        // The varint AC 02 gives 44 + 2 * 128 = 300.
        EXPECT_EQ(record->entity_id, 300u);
        EXPECT_EQ(record->name, "Alpha");
        // Two id bytes, six for filler, flag and length, and five of name make 13; the trailing
        // 0x99 is not counted. The name starts at offset 2 + 6 = 8.
        EXPECT_EQ(record->length, 2 + 6 + 5);
        EXPECT_EQ(record->name.data(), reinterpret_cast<const char*>(data.data() + 8));
    }
    struct Case {
        const char* name;
        Bytes data;
    };
    // In the fifth id byte, 0x10 would set bit 32 and overflow, and 0x08 sets bit 31, which is
    // negative as a signed value. The flag needs its lowest bit: 0x03 passed above, 0x02 fails. C0
    // 80 is an overlong encoding, which UTF-8 forbids.
    const Case rejected[] = {
        {"fifth id byte 16", nickname_record({0x80, 0x80, 0x80, 0x80, 0x10}, 0x01, "Alpha")},
        {"id zero", nickname_record({0x00}, 0x01, "Alpha")},
        {"id negative as 32-bit", nickname_record({0x80, 0x80, 0x80, 0x80, 0x08}, 0x01, "Alpha")},
        {"flag bit clear", nickname_record({0x05}, 0x02, "Alpha")},
        {"empty name", nickname_record({0x05}, 0x01, "")},
        {"name past the end", nickname_record({0x05}, 0x01, "Alpha", 6)},
        {"name not UTF-8", nickname_record({0x05}, 0x01, "Al\xC0\x80")},
        {"truncated before the flag", {0x05, 0xAA, 0xBB, 0xCC, 0xDD}},
        {"truncated id", {0x85}},
        {"empty", {}},
    };
    for (const auto& c : rejected) EXPECT_FALSE(read_name_record(c.data)) << c.name;
}

TEST(IsValidServerId, HomeAndGlobalServiceRanges) {
    struct Case {
        uint16_t id;
        bool valid;
    };
    // Ids on both sides of an edge catch an off-by-one: 1018 is in and 1019 out, 1150 is in and
    // 1151 out, 2550 is in and 2551 out.
    const Case cases[] = {{1001, true},  {1018, true},  {1019, false}, {1000, false}, {2001, true},
                          {2018, true},  {1100, false}, {1101, true},  {1150, true},  {1151, false},
                          {1599, false}, {1550, true},  {1600, false}, {2550, true},  {2551, false},
                          {3001, false}, {0, false}};
    for (const auto& c : cases) EXPECT_EQ(is_valid_server_id(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace protocol
