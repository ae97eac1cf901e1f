/*
 * Checks how skill codes are mapped to classes, numbered 0 to 8 with 9 for no class. A strict and
 * a plain lookup classify single codes, the list form asks for agreement between codes, and the
 * summon form also takes short codes and the mob code into account. Most tables here sit on the
 * edges of numeric ranges, so a bound moved by one shows up. The last tests tie the class numbers
 * to names and job ids.
 */
#include "gamedata/skill_codes.h"

#include <vector>

#include <tuple>

#include <gtest/gtest.h>

namespace gamedata {
namespace {

// One code with the class expected from class_of_skill_code (strict) and from class_by_prefix
// (plain).
struct ClassCase {
    uint32_t code;
    uint8_t strict;
    uint8_t plain;
};

TEST(SkillCodes, ClassOfSkillCodeStrictAndPlain) {
    // The two leading digits of an eight-digit code usually name the class: 14010000 gives 2.
    // 17400000 to 17400099 are excepted and 17400100 is class 5 again. The lookups differ for
    // codes such as 16810000, where the plain one is content with the 16 and gives 6, while the
    // strict one also checks the next two digits and gives 9.
    const ClassCase cases[] = {
        {11340000, 9, 9}, {17400000, 9, 9}, {17400050, 9, 9}, {17400099, 9, 9}, {17400100, 5, 5},
        {100510, 6, 6},   {103500, 6, 6},   {103501, 9, 9},   {109300, 6, 6},   {109362, 6, 6},
        {109363, 9, 9},   {100509, 9, 9},   {16001200, 6, 6}, {16001100, 6, 6}, {16001399, 6, 6},
        {16001400, 9, 9}, {16000500, 9, 9}, {16002000, 9, 9}, {11000000, 9, 9}, {13001000, 9, 9},
        {16010000, 6, 6}, {16700000, 6, 6}, {16800000, 6, 6}, {16810000, 9, 6}, {16090000, 9, 6},
        {16120000, 9, 6}, {16990000, 9, 6}, {13010000, 3, 3}, {14010000, 2, 2}, {11010000, 0, 0},
        {12010000, 1, 1}, {15010000, 4, 4}, {17010000, 5, 5}, {18010000, 7, 7}, {19010000, 8, 8},
        {10500000, 9, 9}, {20000000, 9, 9}, {9999999, 9, 9},  {0, 9, 9},        {0xFFFFFFFFu, 9, 9},
        {0x80000000u, 9, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(class_of_skill_code(c.code), c.strict) << c.code;
        EXPECT_EQ(class_by_prefix(c.code), c.plain) << c.code;
    }
}

TEST(SkillCodes, ElementalistFamiliesOfTheStrictForm) {
    // The third and fourth digits that the strict lookup accepts after 16. A family added to the
    // lookup must be added here too, since the loop also checks that each unlisted one gives 9.
    const std::vector<uint32_t> families = {1, 2, 3, 4, 5, 6, 7, 8, 14, 15, 17, 19, 21, 22, 23, 24, 25, 26,
                                            30, 31, 32, 34, 35, 36, 37, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80};
    for (uint32_t family = 1; family < 100; ++family) {
        const bool listed = std::find(families.begin(), families.end(), family) != families.end();
        // Family 7 gives 16070123. The trailing 123 shows that the lower digits don't disturb the
        // family test.
        EXPECT_EQ(class_of_skill_code(16000000 + family * 10000 + 123), listed ? 6 : 9) << family;
    }
}

TEST(SkillCodes, ListAgreesOnOneClass) {
    const std::vector<uint32_t> ranger = {14171000, 14181000};
    const std::vector<uint32_t> mixed = {14171000, 15201000};
    const std::vector<uint32_t> classless_later = {11010000, 11340000};
    // 17400050 starts with 17 but has no class. Together with the list above, this shows that a
    // classless code spoils the result whether it comes first or last.
    const std::vector<uint32_t> classless_first = {17400050, 17010000};
    EXPECT_EQ(class_of_skill_codes(ranger), 2);
    EXPECT_EQ(class_of_skill_codes(mixed), 9);
    EXPECT_EQ(class_of_skill_codes(classless_later), 9);
    EXPECT_EQ(class_of_skill_codes(classless_first), 9);
    EXPECT_EQ(class_of_skill_codes({}), 9);
}

TEST(SkillCodes, SummonSkillRangeEnds) {
    // Most rows come in pairs around a bound: 1009 is in and 1010 is out, 16001099 is out and
    // 16001100 is in. 16120000 counts as a summon skill although the strict class lookup gives 9
    // for it.
    const std::pair<uint32_t, bool> cases[] = {
        {999, false},     {1000, true},      {1009, true},      {1010, false},     {160010, false},
        {160011, true},   {160019, true},    {161510, false},   {161511, true},    {161514, true},
        {161515, false},  {161550, false},   {161551, true},    {161552, false},   {169899, false},
        {169900, true},   {169999, true},    {16001099, false}, {16001100, true},  {16001999, true},
        {16120000, true}, {16151099, false}, {16151100, true},  {16154999, true},  {16155000, false},
        {16155199, true}, {16155200, false}, {16250999, true},  {16251000, false}, {16989999, false},
        {16990000, true}, {16999999, true},  {17000000, false}, {0xFFFFFFFFu, false},
    };
    for (const auto& [code, summon] : cases) EXPECT_EQ(is_summon_skill_code(code), summon) << code;
}

TEST(SkillCodes, PlayerInstalledShortAndSpiritCodes) {
    EXPECT_TRUE(is_player_skill_code(3000000));
    EXPECT_TRUE(is_player_skill_code(3999999));
    EXPECT_FALSE(is_player_skill_code(4000000));
    EXPECT_FALSE(is_player_skill_code(10999999));
    EXPECT_TRUE(is_player_skill_code(11000000));
    EXPECT_TRUE(is_player_skill_code(19999999));
    EXPECT_FALSE(is_player_skill_code(150000));

    EXPECT_TRUE(is_installed_effect_skill(14175000));
    EXPECT_TRUE(is_installed_effect_skill(17159999));
    EXPECT_FALSE(is_installed_effect_skill(14190000));

    // The short form lacks the last two digits, so expanding multiplies by 100: 141750 becomes
    // 14175000. Codes that are not short forms come back unchanged, as 150000 does.
    EXPECT_EQ(expand_short_skill_code(141750), 14175000u);
    EXPECT_EQ(expand_short_skill_code(141805), 14180500u);
    EXPECT_EQ(expand_short_skill_code(150000), 150000u);
    EXPECT_EQ(expand_short_skill_code(2500000), 2500000u);
    // Codes of 2^31 and above are not short forms (and never overflow).
    EXPECT_EQ(expand_short_skill_code(0x80000000u), 0x80000000u);
    EXPECT_EQ(expand_short_skill_code(0xFFFFFFFFu), 0xFFFFFFFFu);

    // The spirit codes form several separate ranges, so 2920115 is in, 2920116 is out and 2920130
    // is in again.
    const std::pair<uint32_t, bool> spirits[] = {
        {2920100, false}, {2920101, true}, {2920115, true}, {2920116, false}, {2920130, true},
        {2920195, true},  {2920196, false}, {2920565, true}, {2920568, true}, {2920569, false},
        {2920704, true},  {2920707, true},  {2920708, false},
    };
    for (const auto& [code, spirit] : spirits) EXPECT_EQ(is_spirit_mob_code(code), spirit) << code;
}

TEST(SkillCodes, SummonClassOfActor) {
    struct Case {
        std::vector<uint32_t> skills;
        std::optional<uint32_t> mob;
        uint8_t expected;
    };
    // A spirit mob code decides even against the skills: 11010000 with mob 2920130 gives 6. A mob
    // code that is not a spirit adds nothing. Short codes are expanded first, so 141805 counts as
    // 14180500 and agrees with 14171000 on class 2. Skills of two classes give 9.
    const Case cases[] = {
        {{11010000}, 2920130, 6},
        {{16990001, 150000}, std::nullopt, 6},
        {{16990001, 11010000}, std::nullopt, 9},
        {{14171000, 141805}, std::nullopt, 2},
        {{14171000, 15201000}, std::nullopt, 9},
        {{150000}, std::nullopt, 9},
        {{}, std::nullopt, 9},
        {{}, 2920130, 6},
        {{}, 2920116, 9},
        {{141750}, std::nullopt, 2},
        {{17151000, 0xFFFFFFFFu}, std::nullopt, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summon_class_of(c.skills, c.mob), c.expected)
            << (c.skills.empty() ? 0 : c.skills.front()) << " mob " << c.mob.value_or(0);
    }
}

TEST(SkillCodes, JobNames) {
    EXPECT_EQ(class_job_name(0), "검성");
    EXPECT_EQ(class_job_name(6), "정령성");
    EXPECT_EQ(class_job_name(8), "격투성");
    EXPECT_EQ(class_job_name(9), "");
    // Numbers past the last class give an empty name and don't read outside the name table.
    EXPECT_EQ(class_job_name(200), "");
    EXPECT_EQ(class_english_name(2), "Ranger");
}

TEST(SkillCodes, ClassVocabularyRoundTrips) {
    // Index, Korean name, job id: the job-id order differs at 2/3 and 5/6.
    const std::tuple<uint8_t, std::string_view, uint32_t> table[] = {
        {0, "검성", 11},   {1, "수호성", 12}, {2, "궁성", 14},   {3, "살성", 13},   {4, "마도성", 15},
        {5, "치유성", 17}, {6, "정령성", 16}, {7, "호법성", 18}, {8, "격투성", 19}, {9, "", 0},
    };
    for (const auto& [index, name, job] : table) {
        EXPECT_EQ(class_job_name(index), name);
        EXPECT_EQ(class_job_id(index), job);
        // Index 9 is left out because it has neither a name nor a job id to build a skill code
        // from.
        if (index < 9) {
            EXPECT_EQ(match_korean_class_name(name), index);
            // A skill code of the class's family names the class.
            EXPECT_EQ(class_of_skill_code(job * 1'000'000 + 10'000), index) << job;
        }
    }
    // The match is exact: no trimming, no partial names, no English names.
    for (std::string_view text : {"격투", "격투성 ", " 격투성", "", "Gladiator", "검성검성"}) {
        EXPECT_EQ(match_korean_class_name(text), 9) << text;
    }
}

}  // namespace
}  // namespace gamedata
