/*
 * Pins which submitted boss names are accepted. The first test covers the form of a single key;
 * the other two pass whole JSON texts to submittable_boss_names() and compare the resulting map,
 * in which unusable entries are missing and values are already trimmed and shortened.
 */
#include "world/boss_name_submission.h"

#include <gtest/gtest.h>

namespace world {
namespace {

// Appended piecewise: g++ 12 misreports the chained form (-Warray-bounds).
std::string repeated(std::size_t count, std::string_view tail) {
    std::string text(count, 'a');
    text.append(tail);
    return text;
}

TEST(BossNameSubmission, MoveKeys) {
    struct Case {
        std::string key;
        bool kept;
    };
    // A kept key has 1 to 64 bytes before its one slash and one to three ASCII digits after it.
    const Case cases[] = {
        {repeated(64, "/123"), true},
        {"fire_boss_2/1", true},
        {"a/1", true},
        {"no_slash", false},
        {"/1", false},                            // nothing before the slash
        {repeated(65, "/1"), false},    // 65 bytes before it
        {"fire-boss/1", false},
        {"f\xC3\xA9u/1", false},                  // a non-ASCII letter
        {"boss/1234", false},
        {"boss/", false},
        {"boss/1/2", false},
        {"boss/1a", false},
        {"boss/\xD9\xA1", false},                 // an Arabic-Indic digit
    };
    for (const Case& c : cases) EXPECT_EQ(is_submittable_move_key(c.key), c.kept) << c.key;
}

TEST(BossNameSubmission, ValuesAreTrimmedAndCut) {
    const std::string fifty_ascii(50, 'x');
    std::string fifty_wide;
    for (int i = 0; i < 50; ++i) fifty_wide += "\xE7\x81\xAB";  // 火
    const std::string text = R"({"a/1":"  Flame Wave \u3000","a/2":"   ","a/3":5,"a/4":null,"a/5":")" +
                             fifty_ascii + R"(","a/6":")" + fifty_wide + R"(","bad":"kept?","a/7":"\u00a0ok"})";
    auto names = submittable_boss_names(text);
    // The cut counts characters, not bytes: of 50 three-byte characters 40 remain, which is 120
    // bytes.
    std::map<std::string, std::string> expected{
        {"a/1", "Flame Wave"},
        {"a/5", std::string(40, 'x')},
        {"a/6", fifty_wide.substr(0, 40 * 3)},
        {"a/7", "ok"},
    };
    EXPECT_EQ(names, expected);
}

TEST(BossNameSubmission, TextThatIsNoObjectGivesNothing) {
    // The last text repeats a key, which discards the whole object, not just the second value.
    for (const char* text : {"", "[]", "\"a/1\"", "{", "null", R"({"a/1":"x","a/1":"y"})"}) {
        EXPECT_TRUE(submittable_boss_names(text).empty()) << text;
    }
}

}  // namespace
}  // namespace world
